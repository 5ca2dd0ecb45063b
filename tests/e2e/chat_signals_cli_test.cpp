// The chat under the signals a real terminal and its user send: a burst of
// terminating signals while commands run (a closed window, an impatient Ctrl+C),
// job control (kill -TSTP, Ctrl+Z, then fg), and every way out while /rollback
// restores a large project.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/test_util.h"
#include "base/text.h"
#include "e2e/chat_fixture.h"
#include "e2e/kest_home.h"
#include "e2e/process.h"
#include "e2e/project_run.h"
#include "e2e/tmux.h"
#include "fakeprovider/fake_provider.h"
#include "snapshot/snapshot.h"

namespace kest::e2e {
namespace {

using namespace std::chrono_literals;
using fakeprovider::Dialect;
using fakeprovider::FakeProvider;
using fakeprovider::Turn;
using kest::testing::readFile;
using kest::testing::TempDir;
using kest::testing::writeFile;

Turn runShell(const std::string& command) {
  Turn t;
  t.AddTool("s1", "run_shell", {WriteJson(JsonValue::Object().Set("command", command))});
  return t.Stop("tool_use").Usage(10, 5);
}

Turn answer(const std::string& text) {
  Turn t;
  t.AddText(text);
  return t.Usage(10, 5);
}

// Whether the terminal is in kest's raw mode (no echo, no line editing).
bool paneIsRaw(const std::string& tty) {
  const int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios t{};
  const bool got = ::tcgetattr(fd, &t) == 0;
  ::close(fd);
  return got && (t.c_lflag & (ICANON | ECHO)) == 0;
}

class ChatSignalsTest : public ChatFixture {
 protected:
  // kest under a job-control shell, as the user's: a stopped job gives it the
  // terminal, and fg continues the job in the foreground. stopped.N holds the
  // terminal's modes at the N-th of two stops; go.N lets the shell continue the
  // job. (Written out flat: a script's loop does not survive a job that stops
  // inside it.)
  void startWithTwoStops() {
    std::string script = "cd \"$1\" || exit 1\nset -m\nsh -c 'echo $$ > kest.pid; exec \"$0\"' \"$2\"\n";
    for (const char* n : {"1", "2"}) {
      script +=
          std::string("stty -a > stopped.") + n + "\nuntil [ -e go." + n + " ]; do sleep 0.05; done\nfg >/dev/null\n";
    }
    start("bash", script + "echo \"status $?\" > \"$3\"\n");
  }

  // Runs script (sh, or bash when it needs job control) with the project folder,
  // kest and the file that receives kest's status as $1, $2 and $3. kest writes
  // its pid to kest.pid in the project.
  void start(const std::string& shell, const std::string& script) {
    writeFile(project_.file("run.sh"), script);
    const std::string command = shell + " " + ShellQuote(project_.file("run.sh")) + " " +
                                ShellQuote(project_.path()) + " " + ShellQuote(KestBinary()) + " " +
                                ShellQuote(project_.file("after.txt"));
    ASSERT_TRUE(tmux_->Start(command, 100, 30,
                             home_.env({"KEST_PROVIDER=anthropic", "KEST_BASE_URL=" + server_->URL(),
                                        "ANTHROPIC_API_KEY=sk-ant-e2e-key", "TERM=xterm-256color"})));
    ASSERT_TRUE(tmux_->WaitForText("Ask Kest anything")) << tmux_->Capture();
    ASSERT_TRUE(Tmux::WaitUntil([&] { return !readFile(project_.file("kest.pid")).empty(); }));
    kest_ = std::stoi(readFile(project_.file("kest.pid")));
  }

  // A tmux server of its own for the next case, on a socket no earlier server
  // (which may still be on its way out) has used.
  void freshTmux() {
    tmux_.reset();
    const std::string dir = sock_.file("case" + std::to_string(++cases_));
    std::filesystem::create_directories(dir);
    tmux_ = std::make_unique<Tmux>(dir);
  }

  // kest typed at the prompt of an interactive bash, as a user runs it, in dir;
  // with background, started with &. Its pid goes to kest.pid.
  void startInBash(const std::string& dir, bool background = false) {
    ASSERT_TRUE(tmux_->Start("exec bash --norc --noprofile -i", 100, 30,
                             home_.env({"KEST_PROVIDER=anthropic", "KEST_BASE_URL=" + server_->URL(),
                                        "ANTHROPIC_API_KEY=sk-ant-e2e-key", "TERM=xterm-256color"})));
    send("cd " + ShellQuote(dir) + " && sh -c 'echo $$ > \"$1\"; exec \"$0\"' " + ShellQuote(KestBinary()) + " " +
         ShellQuote(project_.file("kest.pid")) + (background ? " &" : ""));
    ASSERT_TRUE(Tmux::WaitUntil([&] { return !readFile(project_.file("kest.pid")).empty(); })) << tmux_->Capture();
    kest_ = std::stoi(readFile(project_.file("kest.pid")));
    if (!background) ASSERT_TRUE(tmux_->WaitForText("Ask Kest anything")) << tmux_->Capture();
  }

  // kest's state letter in /proc: T while stopped, ' ' once gone.
  char state() {
    const std::string stat = readFile("/proc/" + std::to_string(kest_) + "/stat");
    const std::size_t close = stat.rfind(") ");
    return close == std::string::npos || close + 2 >= stat.size() ? ' ' : stat[close + 2];
  }

  // Ctrl+Z: kest has stopped and bash has its terminal again.
  void stopWithCtrlZ() {
    tmux_->SendKeys({"C-z"});
    ASSERT_TRUE(Tmux::WaitUntil([&] { return state() == 'T'; })) << tmux_->Capture();
    ASSERT_TRUE(tmux_->WaitForText("Stopped")) << tmux_->Capture();
  }

  std::string pane(const std::string& format) {
    std::string v = tmux_->Command({"display-message", "-p", "-t", "0", format});
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  void send(const std::string& line) {
    tmux_->Type(line);
    tmux_->SendKeys({"Enter"});
  }

  // A test that fails while kest is stopped would leave it stopped for good (a
  // stopped job whose shell is still there gets no hangup), and the script's shell
  // waiting for a go file in a folder that is gone.
  void TearDown() override {
    for (pid_t pid : ProcessesWith(project_.file("run.sh"))) ::kill(pid, SIGKILL);
    if (kest_ > 0 && readFile("/proc/" + std::to_string(kest_) + "/cmdline").starts_with(KestBinary())) {
      ::kill(kest_, SIGKILL);
    }
  }

  pid_t kest_ = -1;
  int cases_ = 0;
};

// SIGHUP, SIGINT and SIGTERM a few milliseconds apart for a second, while a
// request's run_shell and a /sh command run, each with a grandchild in a session
// of its own: kest ends as it does for one signal, the terminal is restored, the
// live area is gone, and nothing of either tree is left.
TEST_F(ChatSignalsTest, SignalBurstLeavesNoProcessAndRestoresTheTerminal) {
  server_->Enqueue(fakeprovider::Stream(Dialect::Anthropic,
                                        runShell("(setsid sleep 302.1 >/dev/null 2>&1 &); exec sleep 302.1")));
  server_->Enqueue(fakeprovider::Stream(Dialect::Anthropic, answer("Done.")));
  start("sh", "cd \"$1\" && sh -c 'echo $$ > kest.pid; exec \"$0\"' \"$2\"\n"
              "echo \"status $?\" > \"$3\"\nstty -a >> \"$3\"\nexec sleep 120\n");

  send("/sh (setsid sleep 302.2 >/dev/null 2>&1 &); exec sleep 302.2");
  ASSERT_TRUE(Tmux::WaitUntil([] { return ProcessesWith("sleep 302.2").size() >= 2; })) << tmux_->Capture();
  send("start it");
  ASSERT_TRUE(Tmux::WaitUntil([] { return ProcessesWith("sleep 302.1").size() >= 2; })) << tmux_->Capture();
  const std::size_t boxes = CountOf(tmux_->Capture(), "╭");

  SignalBurst(kest_);

  // The shell stays on after kest (a dead pane's notice can hide tmux's cursor).
  ASSERT_TRUE(Tmux::WaitUntil([&] { return readFile(project_.file("after.txt")).find("icanon") != std::string::npos; }))
      << tmux_->Capture();
  const std::string after = readFile(project_.file("after.txt"));
  EXPECT_TRUE(after.starts_with("status 0\n")) << after;
  EXPECT_EQ(after.find("-icanon"), std::string::npos) << after;
  EXPECT_EQ(after.find("-echo "), std::string::npos) << after;
  EXPECT_EQ(pane("#{cursor_flag}"), "1");
  // The input box of the live area is not left in the scrollback.
  EXPECT_EQ(CountOf(tmux_->Capture(), "╭"), boxes - 1) << tmux_->Capture();
  for (const char* marker : {"sleep 302.1", "sleep 302.2"}) {
    EXPECT_TRUE(NoneLeft(marker)) << marker << " outlived kest";
    for (pid_t pid : ProcessesWith(marker)) ::kill(pid, SIGKILL);
  }
}

// kill -TSTP, and Ctrl+Z typed into the chat, give the shell its terminal back
// (cooked, cursor shown) and stop kest; fg takes it back (raw, cursor hidden, the
// live area drawn again), and the chat still answers.
TEST_F(ChatSignalsTest, StopAndContinueHandTheTerminalBackAndForth) {
  server_->Enqueue(fakeprovider::Stream(Dialect::Anthropic, answer("Still here.")));
  startWithTwoStops();
  const std::string tty = pane("#{pane_tty}");
  ASSERT_TRUE(paneIsRaw(tty));

  auto stopThenContinue = [&](int n, const std::function<void()>& stop) {
    SCOPED_TRACE("stop " + std::to_string(n));
    const std::string stopped = project_.file("stopped." + std::to_string(n));
    stop();
    ASSERT_TRUE(Tmux::WaitUntil([&] { return readFile(stopped).find("icanon") != std::string::npos; }))
        << tmux_->Capture();
    const std::string modes = readFile(stopped);
    EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-echo "), std::string::npos) << modes;
    EXPECT_EQ(pane("#{cursor_flag}"), "1");
    EXPECT_EQ(CountOf(tmux_->Capture(), "session billed:"), 0u) << "the live area stayed while stopped";

    writeFile(project_.file("go." + std::to_string(n)), "");
    EXPECT_TRUE(tmux_->WaitFor([](const std::string& s) { return CountOf(s, "session billed:") == 1; }))
        << tmux_->Capture();
    EXPECT_TRUE(Tmux::WaitUntil([&] { return paneIsRaw(tty); }));
    EXPECT_EQ(pane("#{cursor_flag}"), "0");
  };
  stopThenContinue(1, [&] { ASSERT_EQ(::kill(kest_, SIGTSTP), 0); });
  stopThenContinue(2, [&] { tmux_->SendKeys({"C-z"}); });

  send("are you there");
  EXPECT_TRUE(tmux_->WaitForText("Still here.")) << tmux_->Capture();
  send("/exit");
  ASSERT_TRUE(Tmux::WaitUntil([&] { return !readFile(project_.file("after.txt")).empty(); })) << tmux_->Capture();
  EXPECT_EQ(readFile(project_.file("after.txt")), "status 0\n");
}

// Ctrl+Z twice in one burst stops kest once, as a cooked program: after fg the
// chat is back and answers, and the shell never sees a second stop.
TEST_F(ChatSignalsTest, CtrlZTwiceInOneBurstStopsOnce) {
  server_->Enqueue(fakeprovider::Stream(Dialect::Anthropic, answer("Still here.")));
  startWithTwoStops();
  const std::string tty = pane("#{pane_tty}");
  ASSERT_TRUE(paneIsRaw(tty));

  // Both keys in one write, so that kest reads them together.
  tmux_->Command({"send-keys", "-t", "0", "C-z", "C-z"});
  ASSERT_TRUE(Tmux::WaitUntil([&] { return readFile(project_.file("stopped.1")).find("icanon") != std::string::npos; }))
      << tmux_->Capture();
  writeFile(project_.file("go.1"), "");
  ASSERT_TRUE(tmux_->WaitFor([](const std::string& s) { return CountOf(s, "session billed:") == 1; }))
      << tmux_->Capture();
  send("are you there");
  ASSERT_TRUE(Tmux::WaitUntil([&] {
    return tmux_->Capture().find("Still here.") != std::string::npos || !readFile(project_.file("stopped.2")).empty();
  })) << tmux_->Capture();
  EXPECT_EQ(readFile(project_.file("stopped.2")), "") << "stopped again after fg";
  EXPECT_TRUE(paneIsRaw(tty));
  writeFile(project_.file("go.2"), "");
  send("/exit");
  ASSERT_TRUE(Tmux::WaitUntil([&] { return !readFile(project_.file("after.txt")).empty(); })) << tmux_->Capture();
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A terminating signal ends kest however the shell sends it: to the stopped job
// (bash's kill continues a stopped job after SIGTERM and SIGHUP, and kest,
// continued in the background, must not take the terminal and stop again; a
// signal that leaves the job stopped takes effect once it is continued), to the
// job continued with bg, or to one started with &. bash has its terminal and runs
// commands after.
TEST_F(ChatSignalsTest, KillEndsAStoppedOrBackgroundChat) {
  const struct {
    std::string name;
    bool background;                 // started with &
    std::vector<std::string> lines;  // typed at bash's prompt
  } cases[] = {
      {"Ctrl+Z, kill", false, {"kill %1"}},
      {"Ctrl+Z, kill -HUP", false, {"kill -HUP %1"}},
      {"Ctrl+Z, kill -INT, bg", false, {"kill -INT %1", "bg"}},
      {"Ctrl+Z, bg, kill", false, {"bg", "kill %1"}},
      {"started with &, kill", true, {"kill %1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshTmux();
    std::filesystem::remove(project_.file("kest.pid"));
    startInBash(project_.path(), c.background);
    if (HasFatalFailure()) return;
    if (!c.background) stopWithCtrlZ();
    if (HasFatalFailure()) return;
    for (const std::string& line : c.lines) send(line);
    ASSERT_TRUE(Tmux::WaitUntil([&] { return processGone(kest_); })) << state() << "\n" << tmux_->Capture();
    send("echo bash-after-$((6*7))");
    EXPECT_TRUE(tmux_->WaitForText("bash-after-42")) << tmux_->Capture();
  }
}

// In the background kest draws nothing and reads no key; fg hands it the terminal
// back, also without a signal (bash's fg of a running job sends none): the chat
// is drawn again and answers.
TEST_F(ChatSignalsTest, BackgroundChatComesBackWithFg) {
  const struct {
    std::string name;
    bool background;
  } cases[] = {{"Ctrl+Z, then bg", false}, {"started with &", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshTmux();
    std::filesystem::remove(project_.file("kest.pid"));
    server_->Enqueue(fakeprovider::Stream(Dialect::Anthropic, answer("Back again.")));
    startInBash(project_.path(), c.background);
    if (HasFatalFailure()) return;
    if (!c.background) {
      stopWithCtrlZ();
      if (HasFatalFailure()) return;
      send("bg");
    }
    // Running, not stopped for touching the terminal.
    send("jobs");
    ASSERT_TRUE(tmux_->WaitForText("Running")) << tmux_->Capture();
    EXPECT_NE(state(), 'T') << tmux_->Capture();
    EXPECT_EQ(CountOf(tmux_->Capture(), "session billed:"), 0u) << tmux_->Capture();

    send("fg");
    ASSERT_TRUE(tmux_->WaitFor([](const std::string& s) { return CountOf(s, "session billed:") == 1; }))
        << tmux_->Capture();
    send("are you there");
    EXPECT_TRUE(tmux_->WaitForText("Back again.")) << tmux_->Capture();
    send("/exit");
    ASSERT_TRUE(Tmux::WaitUntil([&] { return processGone(kest_); })) << tmux_->Capture();
  }
}

// A question brought back by fg is on screen afresh: a key right after fg is
// typed, not an answer, however long the question was up before the stop.
TEST_F(ChatSignalsTest, QuestionBroughtBackByFgWaitsAgain) {
  Turn call;
  call.AddTool("s1", "run_shell", {WriteJson(JsonValue::Object().Set("command", "touch approved"))});
  server_->Enqueue(fakeprovider::Stream(Dialect::Anthropic, call.Stop("tool_use").Usage(10, 5)));
  server_->Enqueue(fakeprovider::Stream(Dialect::Anthropic, answer("after-question")));
  startInBash(project_.path());
  if (HasFatalFailure()) return;
  send("/permissions ask");
  ASSERT_TRUE(tmux_->WaitForText("permission mode set to ask")) << tmux_->Capture();
  send("run it");
  ASSERT_TRUE(tmux_->WaitForText("run this shell command?")) << tmux_->Capture();
  std::this_thread::sleep_for(700ms);  // long enough to answer
  stopWithCtrlZ();
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(700ms);

  // fg and the key in one write: kest reads the key as soon as it has the terminal.
  tmux_->Command({"send-keys", "-t", "0", "fg", "Enter", "a"});
  ASSERT_TRUE(tmux_->WaitFor([](const std::string& s) {
    return s.find("│ a") != std::string::npos || s.find("✓ run_shell") != std::string::npos;
  })) << tmux_->Capture();
  std::this_thread::sleep_for(700ms);
  tmux_->SendKeys({"n"});
  ASSERT_TRUE(tmux_->WaitForText("after-question")) << tmux_->Capture();
  const std::string screen = tmux_->Capture();
  EXPECT_NE(screen.find("✗ run_shell"), std::string::npos) << screen;
  EXPECT_FALSE(std::filesystem::exists(project_.file("approved")));
  tmux_->SendKeys({"BSpace"});  // the a
  send("/exit");
  ASSERT_TRUE(Tmux::WaitUntil([&] { return processGone(kest_); })) << tmux_->Capture();
}

// ---- /rollback restoring a large project --------------------------------------

// New files the restore deletes before it puts the snapshot's files back: enough
// that it takes seconds, so that the chat ends and the signals come while it runs.
// Each holds a few bytes, which the restore reads to tell whether the snapshot
// would have copied it. (Links, 1000 to a file: quick to make, each deleted alone.)
constexpr int kGeneratedFiles = 100000;

// The files under dir, recursively.
std::size_t filesUnder(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) ++n;
  }
  return n;
}

class ChatRollbackTest : public ChatSignalsTest {
 protected:
  // The project, p under the test's folder (the script and what it writes stay
  // outside it): src/main.txt snapshotted, then changed, and the new files under
  // gen/. A failing restore also had zz/kept.txt, whose stored copy the test takes
  // away once the restore has checked it (loseCopy): the restore deletes the new
  // files, puts src/main.txt back, then cannot put zz/kept.txt back.
  void makeProject(bool failing) {
    writeFile(project("src/main.txt"), "snapshotted\n");
    if (failing) writeFile(project("zz/kept.txt"), "kept\n");
    auto made = snapshot::CreateSnapshot(project(""));
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_FALSE(made->ShortID.empty()) << made->Note;
    writeFile(project("src/main.txt"), "changed\n");
    if (failing) std::filesystem::remove_all(project("zz"));
    for (int d = 0; d < kGeneratedFiles / 1000; ++d) {
      const std::string dir = project("gen/d" + std::to_string(d));
      const std::string first = dir + "/f0.txt";
      writeFile(first, "generated\n");
      for (int f = 1; f < 1000; ++f) {
        const std::string path = dir + "/f" + std::to_string(f) + ".txt";
        ASSERT_EQ(::link(first.c_str(), path.c_str()), 0) << path;
      }
    }
  }

  // Takes away zz/kept.txt's stored copy once the restore has begun deleting the
  // new files: it checks the copies before it changes anything.
  void loseCopy() {
    ASSERT_TRUE(Tmux::WaitUntil([&] { return filesUnder(project("gen")) < std::size_t{kGeneratedFiles}; }, 60s));
    auto snaps = snapshot::ListSnapshots(project(""), 1);
    ASSERT_TRUE(snaps && snaps->size() == 1u);
    const std::string copy = project(".kest/snapshots/" + snaps->front().Hash + "/files/zz/kept.txt");
    ASSERT_TRUE(std::filesystem::remove(copy)) << copy;
  }

  std::string project(const std::string& rel) const {
    return rel.empty() ? project_.file("p") : project_.file("p/" + rel);
  }

  // The chat in a job-control shell that outlives a closed window (SIGHUP ignored,
  // kest started with its default), writing kest's status to after.txt and its
  // standard error to err.txt.
  void openChat() {
    start("bash",
          "cd \"$1/p\" || exit 1\nset -m\ntrap '' HUP\n"
          "sh -c 'echo $$ > ../kest.pid; exec env --default-signal=HUP \"$0\"' \"$2\" 2> ../err.txt\n"
          "echo \"status $?\" > \"$3\"\n");
    tty_ = pane("#{pane_tty}");
  }

  // Starts /rollback 1 and waits until it has begun deleting.
  void startRollback() {
    send("/rollback 1");
    ASSERT_TRUE(Tmux::WaitUntil([&] { return filesUnder(project("gen")) < kGeneratedFiles; }, 30s))
        << tmux_->Capture();
  }

  std::string status() { return readFile(project_.file("after.txt")); }

  std::string tty_;
};

// Whichever way the chat ends while /rollback restores, and whatever terminating
// signals follow (a second Ctrl+C, now SIGINT in a cooked terminal; SIGHUP; SIGTERM;
// the window closed), the restore finishes: every new file deleted, src/main.txt
// put back. kest says once that it is finishing the rollback, then gives the
// rollback's answer; a failed restore ends with status 1 and its error.
TEST_F(ChatRollbackTest, EveryWayOutFinishesTheRestore) {
  auto kill = [this](int sig) { return [this, sig] { ASSERT_EQ(::kill(kest_, sig), 0); }; };
  auto key = [this](std::string k) { return [this, k] { tmux_->SendKeys({k}); }; };
  auto exit = [this] { send("/exit"); };
  auto both = [](std::function<void()> a, std::function<void()> b) { return [a, b] { a(), b(); }; };
  const struct {
    std::string name;
    bool failing;
    std::function<void()> quit;  // ends the chat
    std::function<void()> then;  // what follows while it restores
    bool windowClosed;
  } cases[] = {
      {"/exit, then Ctrl+C and SIGHUP", false, exit, both(key("C-c"), kill(SIGHUP)), false},
      {"Ctrl+C while no request runs, then SIGTERM and Ctrl+C", false, key("C-c"), both(kill(SIGTERM), key("C-c")),
       false},
      {"SIGHUP while the chat is up, then SIGINT", false, kill(SIGHUP), kill(SIGINT), false},
      {"the window closed while the chat is up", false, [this] { tmux_->Command({"kill-pane", "-t", "0"}); },
       nullptr, true},
      {"/exit, then SIGINT, and the restore fails", true, exit, kill(SIGINT), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmux_.reset();
    tmux_ = std::make_unique<Tmux>(sock_.path());
    std::filesystem::remove_all(project(""));
    for (const char* f : {"kest.pid", "after.txt", "err.txt"}) std::filesystem::remove(project_.file(f));
    makeProject(c.failing);
    if (HasFatalFailure()) return;
    openChat();
    startRollback();
    if (HasFatalFailure()) return;

    c.quit();
    if (!c.windowClosed) {
      // The terminal is the shell's again: the chat has ended.
      ASSERT_TRUE(Tmux::WaitUntil([&] { return !paneIsRaw(tty_); })) << tmux_->Capture();
    }
    ASSERT_GT(filesUnder(project("gen")), 0u) << "the restore ended before the chat did: raise kGeneratedFiles";
    if (c.failing) loseCopy();
    if (HasFatalFailure()) return;
    if (c.then) c.then();

    ASSERT_TRUE(Tmux::WaitUntil([&] { return !status().empty(); }, 60s)) << tmux_->Capture();
    EXPECT_TRUE(processGone(kest_));
    EXPECT_EQ(filesUnder(project("gen")), 0u);
    EXPECT_EQ(readFile(project("src/main.txt")), "snapshotted\n");
    const std::string err = readFile(project_.file("err.txt"));
    if (c.windowClosed) {
      // The terminal layer's last frame went nowhere, which it reports.
      EXPECT_TRUE(status() == "status 0\n" || status() == "status 1\n") << status();
      EXPECT_EQ(err.find("Restore failed"), std::string::npos) << err;
    } else if (c.failing) {
      EXPECT_EQ(status(), "status 1\n");
      EXPECT_TRUE(err.starts_with("Restore failed: ")) << err;
    } else {
      EXPECT_EQ(status(), "status 0\n");
      EXPECT_EQ(err, "");
    }
    if (!c.windowClosed) {
      const std::string screen = tmux_->Capture();
      EXPECT_EQ(CountOf(screen, "· finishing the rollback before exiting…"), 1u) << screen;
      EXPECT_EQ(CountOf(screen, "· Rolled back to "), c.failing ? 0u : 1u) << screen;
    }
  }
}

// While /rollback restores, the chat shows a task: the status line has the spinner,
// "rollback", the number and the time; /status says running; a request is kept in
// the field with the busy warning. Idle again once it has answered.
TEST_F(ChatRollbackTest, ARestoreShowsAsARunningTask) {
  makeProject(false);
  openChat();
  startRollback();
  auto statusLine = [&] {
    for (const std::string& row : tmux_->Screen()) {
      if (row.find(" rollback · 1 ") != std::string::npos) return row;
    }
    return std::string();
  };
  ASSERT_TRUE(Tmux::WaitUntil([&] { return !statusLine().empty(); })) << tmux_->Capture();
  // The spinner's frame, "rollback", the number and the time.
  const std::string row = statusLine();
  EXPECT_TRUE(std::regex_search(row, std::regex("^ (⠋|⠙|⠹|⠸|⠼|⠴|⠦|⠧|⠇|⠏) rollback · 1 [0-9]+s *$"))) << row;

  send("/status");
  ASSERT_TRUE(tmux_->WaitForText("  state: running")) << tmux_->Capture();
  EXPECT_EQ(CountOf(tmux_->Capture(), "state: idle"), 0u);
  send("hello there");
  ASSERT_TRUE(tmux_->WaitForText("· a task is already running — press Esc to cancel it first")) << tmux_->Capture();
  EXPECT_GT(filesUnder(project("gen")), 0u) << "the restore ended too soon: raise kGeneratedFiles";

  ASSERT_TRUE(tmux_->WaitForText("· Rolled back to ", 60s)) << tmux_->Capture();
  ASSERT_TRUE(tmux_->WaitFor([&](const std::string&) { return statusLine().empty(); })) << tmux_->Capture();
  EXPECT_TRUE(tmux_->WaitForText("Enter to send")) << tmux_->Capture();
  EXPECT_TRUE(server_->Requests().empty());
  tmux_->SendKeys({"C-c"});
  ASSERT_TRUE(Tmux::WaitUntil([&] { return !status().empty(); })) << tmux_->Capture();
  EXPECT_EQ(status(), "status 0\n");
  EXPECT_EQ(readFile(project("src/main.txt")), "snapshotted\n");
}

// Stopped with Ctrl+Z while /rollback restores and killed with bash's kill
// (SIGTERM, then SIGCONT to the stopped job): kest finishes the restore in the
// background, says so, and ends; the project is whole.
TEST_F(ChatRollbackTest, KillOfTheStoppedChatFinishesTheRestore) {
  makeProject(false);
  if (HasFatalFailure()) return;
  startInBash(project(""));
  if (HasFatalFailure()) return;
  startRollback();
  if (HasFatalFailure()) return;
  stopWithCtrlZ();
  if (HasFatalFailure()) return;
  ASSERT_GT(filesUnder(project("gen")), 0u) << "the restore ended before the stop: raise kGeneratedFiles";
  send("kill %1");
  ASSERT_TRUE(Tmux::WaitUntil([&] { return processGone(kest_); }, 60s)) << state() << "\n" << tmux_->Capture();
  EXPECT_EQ(filesUnder(project("gen")), 0u);
  EXPECT_EQ(readFile(project("src/main.txt")), "snapshotted\n");
  send("");
  EXPECT_TRUE(tmux_->WaitForText("Done")) << tmux_->Capture();
  const std::string screen = tmux_->Capture();
  EXPECT_EQ(CountOf(screen, "· Rolled back to "), 1u) << screen;
}

}  // namespace
}  // namespace kest::e2e
