// The chat under the signals a real terminal and its user send: a burst of
// terminating signals while commands run (a closed window, an impatient Ctrl+C),
// and job control (kill -TSTP, Ctrl+Z, then fg).
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/test_util.h"
#include "base/text.h"
#include "e2e/kest_home.h"
#include "e2e/process.h"
#include "e2e/project_run.h"
#include "e2e/tmux.h"
#include "fakeprovider/fake_provider.h"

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

class ChatSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
    auto server = FakeProvider::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    tmux_ = std::make_unique<Tmux>(sock_.path());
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

  std::string pane(const std::string& format) {
    std::string v = tmux_->Command({"display-message", "-p", "-t", "0", format});
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  void send(const std::string& line) {
    tmux_->Type(line);
    tmux_->SendKeys({"Enter"});
  }

  KestHome home_;
  TempDir project_;
  TempDir sock_;
  std::unique_ptr<FakeProvider> server_;
  std::unique_ptr<Tmux> tmux_;
  pid_t kest_ = -1;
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
  // A job-control shell, as the user's: a stopped job gives it the terminal, and
  // fg continues the job in the foreground. stopped.N holds the terminal's modes
  // at the N-th stop; go.N lets the shell continue the job. (Written out flat: a
  // script's loop does not survive a job that stops inside it.)
  std::string script = "cd \"$1\" || exit 1\nset -m\nsh -c 'echo $$ > kest.pid; exec \"$0\"' \"$2\"\n";
  for (const char* n : {"1", "2"}) {
    script += std::string("stty -a > stopped.") + n + "\nuntil [ -e go." + n + " ]; do sleep 0.05; done\nfg >/dev/null\n";
  }
  start("bash", script + "echo \"status $?\" > \"$3\"\n");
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

}  // namespace
}  // namespace kest::e2e
