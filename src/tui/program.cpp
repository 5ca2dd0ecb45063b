#include "tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/signals.h"
#include "display/background.h"
#include "tui/foreground.h"
#include "tui/frame.h"
#include "tui/pool.h"

namespace kest::tui {

// ---- Commands -----------------------------------------------------------------

void Commands::Run(Cmd cmd) {
  if (cmd) effects_.push_back({Effect::RunCmd, {}, std::move(cmd)});
}
void Commands::Print(std::string text) { effects_.push_back({Effect::Print, std::move(text), {}}); }
void Commands::ClearScreen() { effects_.push_back({Effect::ClearScreen, {}, {}}); }
void Commands::Quit() { effects_.push_back({Effect::Quit, {}, {}}); }
void Commands::EnableBracketedPaste() { effects_.push_back({Effect::PasteOn, {}, {}}); }
void Commands::DisableBracketedPaste() { effects_.push_back({Effect::PasteOff, {}, {}}); }
void Commands::WriteControl(std::string sequence) { effects_.push_back({Effect::Control, std::move(sequence), {}}); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFrameInterval = std::chrono::milliseconds(16);
// How long the terminal's size must stay the same before the live area is drawn
// at it: a window dragged or a storm of resizes is drawn once, at its end.
constexpr auto kResizeSettle = std::chrono::milliseconds(60);
// How often a program in the background looks whether the terminal is its own
// again: a shell's fg hands a running job the terminal without a signal.
constexpr auto kForegroundPoll = std::chrono::milliseconds(100);
constexpr auto kBackgroundQueryLimit = std::chrono::milliseconds(100);
constexpr int kDefaultWidth = 80, kDefaultHeight = 24;

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";

// ---- events -------------------------------------------------------------------

struct Event {
  enum Kind { Message, Resize, Stop, InputEnded, Suspend, Continued } kind;
  Msg msg;
};

}  // namespace

// The queue every thread posts to and the loop takes from. It outlives Run when
// commands still hold it; what they post after the end is dropped.
struct EventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;
  bool open = false;

  // False when the program has ended and the event is dropped.
  bool post(Event e) {
    std::lock_guard lk(mu);
    if (!open) return false;
    events.push_back(std::move(e));
    cv.notify_one();
    return true;
  }
  // The next event, or none when the deadline passed first.
  std::optional<Event> take(std::optional<Clock::time_point> deadline) {
    std::unique_lock lk(mu);
    auto ready = [&] { return !events.empty(); };
    if (deadline) {
      if (!cv.wait_until(lk, *deadline, ready)) return std::nullopt;
    } else {
      cv.wait(lk, ready);
    }
    Event e = std::move(events.front());
    events.pop_front();
    return e;
  }
  // Drops the events of one kind waiting in the queue.
  void drop(Event::Kind kind) {
    std::lock_guard lk(mu);
    std::erase_if(events, [kind](const Event& e) { return e.kind == kind; });
  }
};

namespace {

using SharedPtr = std::shared_ptr<EventQueue>;

// ---- low-level terminal helpers -----------------------------------------------

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

WindowSizeMsg terminalSize(int tty) {
  winsize ws{};
  if (::ioctl(tty, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    return {kDefaultWidth, kDefaultHeight};
  }
  return {ws.ws_col, ws.ws_row};
}

// The event a signal stands for.
Event::Kind signalEvent(int sig) {
  switch (sig) {
    case SIGWINCH: return Event::Resize;
    case SIGTSTP: return Event::Suspend;
    case SIGCONT: return Event::Continued;
    default: return Event::Stop;
  }
}

// Ctrl+Z, which the terminal would have turned into SIGTSTP outside raw mode.
bool isSuspendKey(const Key& k) { return k.code == KeyCode::Rune && k.mods == ModCtrl && k.text == "z"; }

// Everything that must be undone when Run ends, undone in its destructor.
class Session {
 public:
  ~Session() { restore(); }

  Status open(const std::string& path) {
    tty = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return Fail(OSError("open", path, errno).Wrap("no terminal"));
    if (::tcgetattr(tty, &saved) != 0) return Fail(OSError("tcgetattr", path, errno).Wrap("no terminal"));
    return {};
  }

  Status start() {
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(OSError("pipe", "", errno));
    if (!makeRaw()) return Fail(OSError("tcsetattr", "", errno));
    // A closed output must end the program through its normal path, not kill it
    // with the terminal still raw.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, &oldPipe);
    pipeIgnored = true;
    return {};
  }

  // Raw mode on (again, after a stop), while the terminal is ours.
  bool makeRaw() {
    if (!InForeground(tty)) return false;
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(tty, TCSANOW, &raw) != 0) return false;
    rawSet = true;
    return true;
  }

  // Drops what was typed and not read yet, as the terminal does for a Ctrl+Z
  // typed into a cooked program, and what the decoder holds of it (a paste cut
  // by the stop would otherwise never see its end marker).
  void dropInput() {
    std::lock_guard lk(inputMu);
    if (InForeground(tty)) ::tcflush(tty, TCIFLUSH);
    decoder.Reset();
  }

  // The modes as they were before Run (for a stop, or the end). In the background
  // the modes are the foreground's: ours went back at the stop, or the shell that
  // took the terminal from a stopped kest set its own.
  void restoreModes() {
    if (!rawSet) return;
    rawSet = false;
    if (InForeground(tty)) ::tcsetattr(tty, TCSANOW, &saved);
  }

  void restore() {
    if (pipeIgnored) {
      ::sigaction(SIGPIPE, &oldPipe, nullptr);
      pipeIgnored = false;
    }
    restoreModes();
    for (int& fd : wakePipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (tty >= 0) ::close(tty);
    tty = -1;
  }

  int tty = -1;
  int wakePipe[2] = {-1, -1};
  // The input thread's decoder. The thread holds inputMu from a read to the
  // decoding of its bytes, so that no byte read before dropInput is decoded after
  // it, nor one read after it before.
  std::mutex inputMu;
  KeyDecoder decoder;

 private:
  termios saved{};
  bool rawSet = false;
  bool pipeIgnored = false;
  struct sigaction oldPipe {};
};

// Reads keys until woken through the wake pipe.
void inputLoop(Session& session, std::string early, SharedPtr events) {
  const int tty = session.tty;
  KeyDecoder& decoder = session.decoder;
  std::vector<Key> keys;
  auto postKeys = [&] {
    const auto now = Clock::now();
    for (Key& k : keys) {
      k.at = now;
      if (isSuspendKey(k)) {
        events->post({Event::Suspend, {}});
      } else {
        events->post({Event::Message, Msg(std::move(k))});
      }
    }
    keys.clear();
  };
  {
    std::lock_guard lk(session.inputMu);
    decoder.Feed(early, keys);
  }
  postKeys();
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{tty, POLLIN, 0}, {session.wakePipe[0], POLLIN, 0}};
    int timeout = -1;
    {
      std::lock_guard lk(session.inputMu);
      if (const KeyDecoder::Wait w = decoder.Waiting(); w != KeyDecoder::Wait::None) {
        timeout = static_cast<int>(KeyDecoder::Duration(w).count());
      }
    }
    const int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      events->post({Event::InputEnded, {}});
      return;
    }
    if (fds[1].revents) return;
    std::unique_lock lk(session.inputMu);
    if (r == 0) {
      decoder.Flush(keys);
      lk.unlock();
      postKeys();
      continue;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // In the background what is typed is the foreground's: it is not read
      // until the terminal is kest's again.
      if (!InForeground(tty)) {
        lk.unlock();
        pollfd wake{session.wakePipe[0], POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(kForegroundPoll.count())) > 0) return;
        continue;
      }
      // The input may have been dropped since the poll: a read now must not wait.
      pollfd again{tty, POLLIN, 0};
      if (::poll(&again, 1, 0) <= 0) continue;
      const ssize_t n = ::read(tty, buf, sizeof buf);
      if (n > 0) {
        decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n)), keys);
        lk.unlock();
        postKeys();
      } else if (n < 0 && errno == EIO && !InForeground(tty)) {
        continue;  // put in the background between the look and the read
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of input or EIO (the terminal went away): the program ends.
        decoder.Flush(keys);
        lk.unlock();
        postKeys();
        events->post({Event::InputEnded, {}});
        return;
      }
    }
  }
}

// Started in the background (kest &): the terminal is the foreground's until
// the shell hands it over. A terminating signal meanwhile goes to whoever took it
// before Run, or ends the process, with nothing of the terminal to undo.
void waitForeground(int tty) {
  while (!InForeground(tty)) std::this_thread::sleep_for(kForegroundPoll);
}

// The OSC 11 question, asked before keys are read; whatever arrives meanwhile is
// returned so that typed keys are kept (the decoder drops the answer itself).
std::string askBackground(int tty) {
  std::string got;
  if (const char* v = std::getenv("COLORFGBG"); v != nullptr && display::BackgroundFromCOLORFGBG(v)) return got;
  if (!writeAll(tty, "\x1b]11;?\x07")) return got;
  const auto deadline = Clock::now() + kBackgroundQueryLimit;
  char buf[1024];
  while (!display::BackgroundFromOSC11Reply(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{tty, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::read(tty, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (auto b = display::BackgroundFromOSC11Reply(got)) display::SetTerminalBackground(*b);
  return got;
}

// ---- the loop -------------------------------------------------------------------

class Loop {
 public:
  Loop(Model& model, int out, Session& session, SharedPtr events)
      : model_(model), out_(out), tty_(session.tty), session_(session), events_(events) {}

  Status run() {
    const WindowSizeMsg size = terminalSize(tty_);
    width_ = size.Width;
    height_ = size.Height;
    write(kHideCursor);
    {
      // The size reaches the model before Init's effects are applied: a print
      // among them draws the first frame, which must have the terminal's width.
      Commands first;
      model_.Init(first);
      model_.Update(Msg(size), first);
      apply(first);
    }
    while (!quit_ && !failed_) {
      std::optional<Clock::time_point> deadline;
      if (!attached_) {
        deadline = Clock::now() + kForegroundPoll;
      } else if (resizing_) {
        deadline = settleAt_;  // no frame before it
      } else if (dirty_) {
        deadline = nextFrame_;
      }
      std::optional<Event> e = events_->take(deadline);
      if (e) handle(*e);
      if (!attached_ && !quit_ && InForeground(tty_)) retake();
      if (resizing_ && Clock::now() >= settleAt_) settle();
      if (!resizing_ && dirty_ && Clock::now() >= nextFrame_) render();
    }
    if (resizing_) resize();
    if (!failed_) {
      dirty_ = true;
      render();
    }
    return failed_ ? Fail(OSError("write", "standard output", writeErrno_)) : Status{};
  }

  // Leaves the cursor below the live area, pastes and cursor as they were. In
  // the background they were given back already, or are the foreground's.
  void finish() {
    if (attached_) {
      std::string s;
      if (!rows_.empty()) s += "\r\n";
      if (pasteOn_) s += kPasteOff;
      s += kShowCursor;
      write(s);
    }
    pool_.Close();
  }

 private:
  void handle(Event& e) {
    switch (e.kind) {
      case Event::Message: update(e.msg); break;
      case Event::Resize: resizeLater(); break;
      case Event::Stop:
      case Event::InputEnded:
        // The model hears of it first, so that the last frame is its closing view.
        if (!quit_) update(Msg(StopMsg{}));
        quit_ = true;
        break;
      case Event::Suspend: suspend(); break;
      case Event::Continued: retake(); break;
    }
  }

  // The terminal goes back to the shell as Run found it, without the live area,
  // and the process stops until it is continued. One stop per burst, as in a
  // cooked program: a second Ctrl+Z typed before the stop (a key read already,
  // or one still unread) does not stop kest again after fg.
  // A stop asked for in the background (kill -TSTP) has nothing to give back.
  void suspend() {
    if (attached_) {
      std::string s = ToFrameTop(rows_.size()) + EraseRows(static_cast<int>(rows_.size()));
      rows_.clear();
      offscreen_.clear();
      if (pasteOn_) s += kPasteOff;
      s += kShowCursor;
      write(s);
      session_.restoreModes();
      session_.dropInput();
      attached_ = false;
    }
    StopProcess();
    events_->drop(Event::Suspend);
    retake();
  }

  // Continued: the terminal is ours again (modes, cursor, paste mode), at the
  // size it has now, with what was printed meanwhile and the live area drawn
  // afresh. Also after a stop that someone else asked for, when nothing was given
  // back. Continued in the background (bg, or a shell's kill, which continues a
  // stopped job after its signal), the terminal stays the foreground's: nothing
  // is drawn until it is handed over.
  void retake() {
    if (!InForeground(tty_)) {
      attached_ = false;
      return;
    }
    session_.makeRaw();
    attached_ = true;
    write(std::string(kHideCursor) + std::string(pasteOn_ ? kPasteOn : ""));
    resize();
    write(ToFrameTop(rows_.size()) + EraseRows(static_cast<int>(rows_.size())) + held_);
    held_.clear();
    rows_.clear();
    update(Msg(ResumedMsg{}));
    render();
  }

  void update(const Msg& msg) {
    Commands out;
    model_.Update(msg, out);
    dirty_ = true;
    apply(out);
  }

  void apply(Commands& c) {
    bool redraw = false;
    for (auto& e : c.Effects()) {
      switch (e.kind) {
        case Commands::Effect::RunCmd:
          pool_.Submit([events = events_, cmd = std::move(e.cmd)] {
            Msg m = cmd();
            if (m.has_value()) events->post({Event::Message, std::move(m)});
          });
          break;
        case Commands::Effect::Print:
          if (!attached_) {
            held_ += PrintBytes(e.text);
            offscreen_.clear();
            break;
          }
          if (resizing_) resize();  // the frame above which it prints is where it was drawn
          write(ToFrameTop(rows_.size()) + EraseRows(static_cast<int>(rows_.size())) + PrintBytes(e.text));
          rows_.clear();
          offscreen_.clear();  // printed lines stand between them and the frame now
          redraw = true;
          break;
        case Commands::Effect::ClearScreen:
          if (!attached_) {
            held_ += "\x1b[2J\x1b[H";
            offscreen_.clear();
            break;
          }
          if (resizing_) resize();
          write("\x1b[2J\x1b[H");
          rows_.clear();
          offscreen_.clear();
          redraw = true;
          break;
        case Commands::Effect::Quit: quit_ = true; break;
        case Commands::Effect::PasteOn:
          if (attached_) write(kPasteOn);
          pasteOn_ = true;
          break;
        case Commands::Effect::PasteOff:
          if (attached_) write(kPasteOff);
          pasteOn_ = false;
          break;
        case Commands::Effect::Control:
          if (attached_) {
            write(e.text);
          } else {
            held_ += e.text;
          }
          break;
      }
    }
    if (redraw) {
      dirty_ = true;
      render();
    }
  }

  // The terminal is being resized: nothing is drawn until its size has settled,
  // so that no frame is drawn at a size the terminal has already left (its bytes
  // would land at another one) and none is pushed into the scrollback by the
  // next shrink.
  void resizeLater() {
    if (!attached_) return;  // the size is read again when the terminal is taken back
    resizing_ = true;
    settleSize_ = terminalSize(tty_);
    settleAt_ = Clock::now() + kResizeSettle;
  }

  void settle() {
    const WindowSizeMsg size = terminalSize(tty_);
    if (size.Width != settleSize_.Width || size.Height != settleSize_.Height) {
      resizeLater();  // still moving
      return;
    }
    resize();
  }

  // A reflowing terminal has re-wrapped the frame to the new width: go to its top
  // as it now stands, erase everything from there and start afresh. Rows that an
  // earlier shrink pushed above the screen's top come back right above the frame
  // when the terminal grows and pulls its scrollback down again: they are erased
  // with it, so that the live area is drawn once whatever heights it passed.
  void resize() {
    resizing_ = false;
    if (!attached_) return;
    const WindowSizeMsg size = terminalSize(tty_);
    if (size.Width == width_ && size.Height == height_) return;
    std::string s;
    const int above = RowsAboveAfterReflow(rows_, width_, size.Width);
    // The frame's rows as re-wrapped, its last row included.
    const int taken = rows_.empty() ? 0 : above + ReflowedRows(rows_.back(), width_, size.Width);
    const int back = size.Height > height_ ? takeBackOffscreen(size.Height - height_, size.Width) : 0;
    // Rows that no longer fit go above the top; the terminal keeps the cursor,
    // on the frame's last row, on screen.
    pushOffscreen(taken - size.Height, size.Width);
    // Going up stops at the screen's top, which is where the frame then starts.
    if (above + back > 0) s += "\x1b[" + std::to_string(above + back) + "A";
    s += EraseRows(taken + back);
    write(s);
    rows_.clear();
    width_ = size.Width;
    height_ = size.Height;
    update(Msg(size));
    render();
  }

  // The screen rows the offscreen rows take at width.
  int offscreenRows(int width) const {
    int n = 0;
    for (const auto& [row, drawnAt] : offscreen_) n += ReflowedRows(row, drawnAt, width);
    return n;
  }

  // The terminal grew by grown rows: as many offscreen rows as that (the newest
  // first) are on screen again, right above the frame. Gives their screen rows.
  int takeBackOffscreen(int grown, int width) {
    const int back = std::min(grown, offscreenRows(width));
    int left = back;
    while (left > 0 && !offscreen_.empty()) {
      left -= ReflowedRows(offscreen_.back().first, offscreen_.back().second, width);
      offscreen_.pop_back();
    }
    return back;
  }

  // The top screen rows of the frame (as re-wrapped to width) went above the
  // screen's top: remembered, with the width they were drawn at, a row partly
  // gone as a whole.
  void pushOffscreen(int screenRows, int width) {
    for (std::size_t i = 0; screenRows > 0 && i < rows_.size(); ++i) {
      offscreen_.emplace_back(rows_[i], width_);
      screenRows -= ReflowedRows(rows_[i], width_, width);
    }
  }

  void render() {
    if (resizing_) return;  // drawn once the size has settled
    if (!attached_) return;  // drawn when the terminal is taken back
    // A resize whose signal has not come yet: a frame drawn now would land at a
    // size the terminal has left.
    if (const WindowSizeMsg size = terminalSize(tty_); size.Width != width_ || size.Height != height_) {
      resizeLater();
      return;
    }
    dirty_ = false;
    nextFrame_ = Clock::now() + kFrameInterval;
    std::vector<std::string> rows = LayoutFrame(model_.View(), width_, height_);
    std::string bytes = DrawFrame(rows_, rows, width_);
    if (bytes.empty()) return;
    write(bytes);
    rows_ = std::move(rows);
  }

  void write(std::string_view s) {
    if (failed_) return;
    if (!writeAll(out_, s)) {
      failed_ = true;
      writeErrno_ = errno;
    }
  }

  Model& model_;
  int out_, tty_;
  Session& session_;
  SharedPtr events_;
  CommandPool pool_;
  std::vector<std::string> rows_;  // the frame on screen
  // Rows of earlier frames that a shrinking terminal pushed above the screen's
  // top, directly above the frame, oldest first, with the width each was drawn
  // at. Forgotten once anything is printed between them and the frame.
  std::vector<std::pair<std::string, int>> offscreen_;
  int width_ = kDefaultWidth, height_ = kDefaultHeight;
  bool dirty_ = true, quit_ = false, pasteOn_ = false, failed_ = false;
  bool resizing_ = false;  // a resize waits for the size to settle
  // The terminal is ours: the process is in its foreground group and has set it
  // up. Otherwise nothing is drawn, and what is printed waits in held_.
  bool attached_ = true;
  std::string held_;
  WindowSizeMsg settleSize_;
  Clock::time_point settleAt_;
  int writeErrno_ = 0;
  Clock::time_point nextFrame_ = Clock::now();
};

}  // namespace

// ---- Program ------------------------------------------------------------------

Program::Program(Model& model, ProgramOptions options)
    : model_(model), options_(std::move(options)), shared_(std::make_shared<EventQueue>()) {}

Program::~Program() = default;

void Program::Send(Msg msg) { shared_->post({Event::Message, std::move(msg)}); }

Status Program::Run() {
  // In this thread and those the program starts.
  TerminalStopsBlocked noStops;
  Session session;
  if (Status s = session.open(options_.tty); !s) return s;
  // A no-op when main took the signals already; else they are blocked from here,
  // in this thread and those the program starts.
  StartSignals();
  waitForeground(session.tty);
  if (Status s = session.start(); !s) return s;

  std::string early;
  if (options_.queryBackground) early = askBackground(session.tty);

  {
    std::lock_guard lk(shared_->mu);
    shared_->events.clear();
    shared_->open = true;
  }
  // Once the program has ended, a signal goes on to whoever took it before.
  SignalHandler signals(std::array{SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGWINCH},
                        [events = shared_](int sig) { return events->post({signalEvent(sig), {}}); });
  std::thread input(inputLoop, std::ref(session), std::move(early), shared_);
  Loop loop(model_, options_.output, session, shared_);

  // Undone on every way out, an exception from the model included.
  struct Stop {
    EventQueue& shared;
    std::thread& input;
    int wake;
    Loop& loop;
    ~Stop() {
      loop.finish();
      [[maybe_unused]] ssize_t n = ::write(wake, "x", 1);
      if (input.joinable()) input.join();
      std::lock_guard lk(shared.mu);
      shared.open = false;
      shared.events.clear();
    }
  } stop{*shared_, input, session.wakePipe[1], loop};

  return loop.run();
}

}  // namespace kest::tui
