// chat_stream: what a long streamed reply costs the terminal chat. Prints ratios
// against reference runs made in the same process; nothing is asserted.
//   chat_stream [--runs N] [--only 1|2|3]
//
// The reply is deterministic Markdown as a model writes it: paragraphs on one
// long line each, bullet lists and fenced code, with a few non-ASCII characters.
//
// 1. stream: a 1 MiB reply as 20,000 text events, posted to the chat's events
//    queue through the sink the agent posts with while a request runs (the model
//    on a provider that waits to be cancelled), through Update and tui::Program
//    (its own loop, frames and input) onto a pseudo-terminal of 120×40 whose
//    master a thread drains. Timed from the first event until the reply's last
//    line is on the terminal. Reference: the same 20,000 pieces written one by one
//    to the slave of such a terminal, until the last is drained. Target: <= 3×.
// 2. view: the chat's View plus tui::LayoutFrame at 120×40 with 1 MiB of the
//    turn's prose against the same with 10 KiB. Target: <= 1.5×. Once for the
//    reply above, once for the same reply on one line (its line feeds as blanks),
//    the live area's worst case.
// 3. memory: a 20 MiB reply streamed as in 1, then cancelled (printed rendered)
//    so that the chat is idle again: the growth of the resident set from before
//    the chat opened, against the reply's size (the chat keeps the text for
//    /copy). Target: <= 3×. Once, not a median.
//
// Each figure is the median of --runs runs (default 5).
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/chan.h"
#include "base/context.h"
#include "bench_util.h"
#include "chat/chat_model.h"
#include "display/background.h"
#include "display/style.h"
#include "engine/types.h"
#include "tui/frame.h"
#include "tui/program.h"

namespace {

using kest::bench::Clock;
using kest::bench::median;
using kest::bench::msSince;
namespace chat = kest::chat;
namespace tui = kest::tui;

constexpr int kWidth = 120, kHeight = 40;
constexpr std::size_t kReplyBytes = 1 << 20;
constexpr std::size_t kSmallReplyBytes = 10 << 10;
constexpr std::size_t kPieces = 20000;
// The reply's last line, looked for on the terminal.
constexpr std::string_view kSentinel = "reply-ends-here-7c1f";
// Frames laid out per timed view run.
constexpr int kViewFrames = 200;

// ---- the reply ----------------------------------------------------------------

const char* const kWords[] = {"the",   "parser", "reads",  "each",    "header",  "before", "it",    "checks",
                              "bounds", "and",   "returns", "an",     "error",   "when",   "buffer", "is",
                              "short",  "so",    "callers", "retry",  "with",    "more",   "data",  "from",
                              "stream", "—",     "naïve",   "offset", "…",       "queue"};

std::string words(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    const char* w = kWords[rng() % std::size(kWords)];
    switch (rng() % 14) {
      case 0: s += "**" + std::string(w) + "**"; break;
      case 1: s += "`" + std::string(w) + "()`"; break;
      default: s += w;
    }
  }
  return s;
}

// About size bytes of Markdown (at least size), ending with the sentinel line.
std::string reply(std::size_t size) {
  std::mt19937 rng(7);
  std::string md;
  for (int section = 1; md.size() + kSentinel.size() + 1 < size; ++section) {
    md += "## Step " + std::to_string(section) + ": " + words(rng, 4) + "\n\n";
    md += words(rng, 30 + static_cast<int>(rng() % 90)) + ".\n\n";
    for (int i = 0; i < 4; ++i) md += "- " + words(rng, 6 + static_cast<int>(rng() % 14)) + "\n";
    md += "\n" + words(rng, 20 + static_cast<int>(rng() % 60)) + ".\n\n";
    if (section % 3 == 0) {
      md += "```go\n";
      for (int i = 0; i < 12; ++i) {
        md += "\tif len(b) < " + std::to_string(i) + " {\n\t\treturn 0, errShort // " + words(rng, 3) + "\n\t}\n";
      }
      md += "```\n\n";
    }
  }
  return md + std::string(kSentinel) + "\n";
}

// text in count pieces of nearly equal size, each cut on a character boundary.
std::vector<std::string> pieces(const std::string& text, std::size_t count) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t i = 1; i <= count; ++i) {
    std::size_t to = text.size() * i / count;
    while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) ++to;
    out.push_back(text.substr(from, to - from));
    from = to;
  }
  return out;
}

// ---- the terminal -------------------------------------------------------------

struct Pty {
  int master = -1, slave = -1;
  std::string slaveName;

  Pty() {
    char name[256];
    winsize ws{static_cast<unsigned short>(kHeight), static_cast<unsigned short>(kWidth), 0, 0};
    if (::openpty(&master, &slave, name, nullptr, &ws) != 0) {
      std::perror("openpty");
      std::exit(1);
    }
    slaveName = name;
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
};

// Reads everything the terminal's master gives, on its own thread, keeping it so
// that the bench can wait for a text to arrive.
class Drain {
 public:
  explicit Drain(int master) : master_(master) {
    if (::pipe(stop_) != 0) std::exit(1);
    thread_ = std::thread([this] { loop(); });
  }
  ~Drain() {
    [[maybe_unused]] ssize_t n = ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Waits until needle has arrived at or after offset from; gives the offset
  // just past it. A terminal that closes first ends the benchmark.
  std::size_t waitFor(std::string_view needle, std::size_t from) {
    std::unique_lock lk(mu_);
    std::size_t scan = from;
    for (;;) {
      const std::size_t at = out_.find(needle, scan);
      if (at != std::string::npos) return at + needle.size();
      if (out_.size() >= needle.size()) scan = std::max(scan, out_.size() - needle.size() + 1);
      if (closed_) {
        std::fprintf(stderr, "the terminal closed before \"%.*s\" arrived\n", static_cast<int>(needle.size()),
                     needle.data());
        std::exit(1);
      }
      cv_.wait(lk);
    }
  }

  std::size_t bytes() {
    std::lock_guard lk(mu_);
    return out_.size();
  }

 private:
  void loop() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const ssize_t n = ::read(master_, buf.data(), buf.size());
      std::lock_guard lk(mu_);
      if (n <= 0) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      out_.append(buf.data(), static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }

  int master_;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool closed_ = false;
  std::thread thread_;
};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::perror("write");
      std::exit(1);
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- 1. the stream ------------------------------------------------------------

// A model that answers nothing until the request is cancelled, so that the chat
// shows a running request while the bench posts the reply itself.
class WaitingProvider : public kest::engine::Provider {
 public:
  std::string Name() const override { return "bench:waiting"; }
  kest::engine::EventQueue Stream(const kest::Context& ctx, kest::engine::Request) override {
    auto queue = std::make_shared<kest::Chan<kest::engine::Event>>(kest::engine::kEventQueueCapacity);
    std::thread([queue, ctx] {
      kest::engine::Event last;
      last.Type = kest::engine::kEventError;
      last.Err = ctx.Wait();
      queue->Send(std::move(last));
      queue->Close();
    }).detach();
    return queue;
  }
};

// The chat's settings for a bench run: agent and its event queue, no project.
chat::chatSetup benchSetup(std::shared_ptr<kest::agent::Agent> agent, std::shared_ptr<chat::eventQueue> events,
                           std::string engineName) {
  chat::chatSetup setup;
  setup.agent = std::move(agent);
  setup.events = std::move(events);
  setup.version = "bench";
  setup.engineName = std::move(engineName);
  setup.projectDir = "/bench";
  setup.permission = kest::agent::PermissionFullAuto;
  return setup;
}

// The reference: the pieces written straight to the terminal, in ms.
double rawRun(const std::vector<std::string>& parts) {
  Pty pty;
  Drain drain(pty.master);
  const auto start = Clock::now();
  for (const std::string& p : parts) writeAll(pty.slave, p);
  drain.waitFor(kSentinel, 0);
  return msSince(start);
}

// The chat streaming the pieces, in ms; sets screenBytes to what the terminal got
// meanwhile. idle, when set, is called once the cancelled request has ended and
// before the chat does.
double chatRun(const std::vector<std::string>& parts, std::size_t* screenBytes,
               const std::function<void()>& idle = nullptr) {
  Pty pty;
  Drain drain(pty.master);

  auto events = std::make_shared<chat::eventQueue>(chat::kEventQueueCapacity);
  auto agent = std::make_shared<kest::agent::Agent>();
  agent->Provider = std::make_shared<WaitingProvider>();
  agent->EventSink = chat::queueSink(events);
  chat::chatModel model(benchSetup(agent, events, "bench:waiting"));

  tui::ProgramOptions options;
  options.tty = pty.slaveName;
  options.output = pty.slave;
  tui::Program program(model, options);
  kest::Status status;
  std::thread ui([&] { status = program.Run(); });

  std::size_t at = drain.waitFor("Enter to send", 0);
  writeAll(pty.master, "go");
  writeAll(pty.master, "\r");
  at = drain.waitFor("thinking", at);

  const std::size_t before = drain.bytes();
  const auto start = Clock::now();
  std::thread producer([&] {
    for (const std::string& p : parts) {
      kest::agent::Event ev;
      ev.Kind = kest::agent::kEventText;
      ev.Text = p;
      agent->EventSink(ev);
    }
  });
  at = drain.waitFor(kSentinel, at);
  const double ms = msSince(start);
  *screenBytes = drain.bytes() - before;
  producer.join();

  // Ctrl+C cancels the request (the reply is printed rendered), then ends the chat.
  writeAll(pty.master, "\x03");
  drain.waitFor("cancelled", at);
  if (idle) idle();
  writeAll(pty.master, "\x03");
  ui.join();
  if (!status) {
    std::fprintf(stderr, "the chat failed: %s\n", status.error().message().c_str());
    std::exit(1);
  }
  return ms;
}

void streamFigure(int runs) {
  const std::string text = reply(kReplyBytes);
  const std::vector<std::string> parts = pieces(text, kPieces);
  std::vector<double> chatMs, rawMs;
  std::size_t screen = 0;
  chatRun(parts, &screen);  // warm-up
  for (int i = 0; i < runs; ++i) {
    rawMs.push_back(rawRun(parts));
    chatMs.push_back(chatRun(parts, &screen));
  }
  const double c = median(chatMs), r = median(rawMs);
  std::printf("stream  %zu bytes in %zu events: chat %.1f ms (%zu bytes to the terminal), raw writes %.1f ms, "
              "ratio %.2f  target <= 3x\n",
              text.size(), parts.size(), c, screen, r, c / r);
}

// ---- 2. the view --------------------------------------------------------------

// The median time of kViewFrames frames of a chat holding text as the turn's
// prose, in ms.
double viewRun(const std::string& text, int runs) {
  auto events = std::make_shared<chat::eventQueue>(chat::kEventQueueCapacity);
  chat::chatModel model(benchSetup(std::make_shared<kest::agent::Agent>(), events, "bench:none"));
  tui::Commands out;
  model.Update(tui::WindowSizeMsg{kWidth, kHeight}, out);
  chat::eventBatchMsg batch;
  for (std::string& p : pieces(text, std::max<std::size_t>(1, text.size() / 52))) {
    kest::agent::Event ev;
    ev.Kind = kest::agent::kEventText;
    ev.Text = std::move(p);
    batch.events.push_back(chat::agentEvMsg{std::move(ev)});
  }
  model.Update(batch, out);
  if (model.Transcript().activeProse.size() != text.size()) {
    std::fprintf(stderr, "the chat holds %zu bytes of prose, not %zu\n", model.Transcript().activeProse.size(),
                 text.size());
    std::exit(1);
  }
  std::size_t rows = 0;
  return kest::bench::medianMs(runs, [&] {
    for (int i = 0; i < kViewFrames; ++i) rows += tui::LayoutFrame(model.View(), kWidth, kHeight).size();
  });
}

// text with its line feeds as blanks.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

void viewFigure(int runs) {
  for (const bool lines : {true, false}) {
    std::string big = reply(kReplyBytes), small = reply(kSmallReplyBytes);
    if (!lines) {
      big = oneLine(std::move(big));
      small = oneLine(std::move(small));
    }
    const double b = viewRun(big, runs), s = viewRun(small, runs);
    std::printf("view    %-10s View + LayoutFrame, %d frames: %zu bytes of prose %.2f ms, %zu bytes %.2f ms, "
                "ratio %.2f  target <= 1.5x\n",
                lines ? "(lines)" : "(one line)", kViewFrames, big.size(), b, small.size(), s, b / s);
  }
}

// ---- 3. memory ---------------------------------------------------------------

// This process's resident set in KiB.
long residentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(f);
  return kib;
}

void memoryFigure() {
  constexpr std::size_t kBigReply = 20 << 20;
  std::vector<std::string> parts = pieces(reply(kBigReply), kBigReply / (16 << 10));
  std::size_t bytes = 0;
  for (const std::string& p : parts) bytes += p.size();
  const long before = residentKiB();
  long idle = 0;
  std::size_t screen = 0;
  chatRun(parts, &screen, [&] {
    // The release follows the prints of the update that ended the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    idle = residentKiB();
  });
  const double grown = static_cast<double>(idle - before) / 1024;
  const double replyMiB = static_cast<double>(bytes) / (1 << 20);
  std::printf("memory  resident growth once idle after a %.1f MiB reply: %.1f MiB, ratio %.2f  target <= 3x\n",
              replyMiB, grown, grown / replyMiB);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, only = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: chat_stream [--runs N] [--only 1|2|3]\n");
      return 2;
    }
  }
  kest::display::SetColorEnabled(true);
  kest::display::SetTerminalBackground(kest::display::Background::Dark);
  if (only == 0 || only == 1) streamFigure(runs);
  if (only == 0 || only == 2) viewFigure(runs);
  if (only == 0 || only == 3) memoryFigure();
  return 0;
}
