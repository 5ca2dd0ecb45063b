// First-run setup on a real terminal: the API key is read with echo off, echo
// comes back on every way out, a terminating signal at any question ends setup
// with a line break and "setup aborted: interrupted" and saves nothing, and
// Ctrl+Z then fg under a real shell never shows the key.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/text.h"
#include "e2e/settings_fixture.h"
#include "e2e/tmux.h"

namespace kest::e2e {
namespace {

namespace fs = std::filesystem;

using SetupPtyTest = SettingsTest;

TEST_F(SetupPtyTest, KeyIsNeverShownAndALineBreakFollowsIt) {
  if (!keyringTools()) GTEST_SKIP() << "no dbus-daemon, gnome-keyring-daemon or dbus-send here";
  auto term = PtyProcess::Start(argv({"config", "set"}, Store::Unlocked), env({"TERM=xterm"}));
  ASSERT_TRUE(term->WaitFor("Provider [1-6]: "));
  EXPECT_TRUE(term->EchoOn());
  term->Type("4\n");
  ASSERT_TRUE(term->WaitFor("API key: "));
  // Echo is off only while the key is read.
  for (int i = 0; i < 100 && term->EchoOn(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(term->EchoOn());
  term->Type("ds-terminal-secret-42\n");
  ASSERT_TRUE(term->WaitFor("Model [deepseek-chat]: ")) << term->Output();
  EXPECT_TRUE(term->EchoOn());
  term->Type("deepseek-reasoner\n");
  EXPECT_EQ(term->Wait(), 0) << term->Output();
  const std::string shown = term->Output();
  EXPECT_EQ(shown.find("ds-terminal-secret"), std::string::npos) << shown;
  EXPECT_NE(shown.find("API key: \r\nModel [deepseek-chat]: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("deepseek-reasoner"), std::string::npos);  // the model is echoed as usual
  EXPECT_NE(shown.find("Configured: "), std::string::npos);
  EXPECT_NE(readFile(configFile()).find("model = \"deepseek-reasoner\""), std::string::npos);
}

TEST_F(SetupPtyTest, TypedAheadTextIsKept) {
  auto term = PtyProcess::Start(argv({"config", "set"}, Store::NoBus), env({"TERM=xterm"}));
  // Everything typed before the first prompt appears: the shared line reader keeps
  // the lines for the later questions.
  term->Type("5\n\nqwen3:4b\n");
  EXPECT_EQ(term->Wait(), 0) << term->Output();
  EXPECT_NE(readFile(configFile()).find("model = \"qwen3:4b\""), std::string::npos) << term->Output();
}

TEST_F(SetupPtyTest, CtrlCAtTheKeyPromptRestoresEchoAndSavesNothing) {
  writeFile(configFile(), "[engine]\nprovider = \"ollama\"\nmodel = \"qwen3:4b\"\n");
  const std::string before = readFile(configFile());
  auto term = PtyProcess::Start(argv({"config", "set"}, Store::NoBus), env({"TERM=xterm"}));
  ASSERT_TRUE(term->WaitFor("Provider [1-6]: "));
  term->Type("2\n");
  ASSERT_TRUE(term->WaitFor("API key: "));
  for (int i = 0; i < 100 && term->EchoOn(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(term->EchoOn());
  term->Type("sk-half-typed");
  term->Type("\x03");
  const int status = term->Wait(std::chrono::seconds(10));
  EXPECT_EQ(status, 1) << term->Output();
  EXPECT_NE(term->Output().find("API key: \r\nsetup aborted: interrupted"), std::string::npos) << term->Output();
  EXPECT_TRUE(term->EchoOn());
  EXPECT_EQ(readFile(configFile()), before);
  EXPECT_EQ(term->Output().find("sk-half-typed"), std::string::npos);
}

// End of input typed at the hidden key prompt: a line break, then the same
// question as a plain prompt; end of input there too ends setup.
TEST_F(SetupPtyTest, EndOfInputAtTheKeyPromptAsksAgainThenAborts) {
  auto term = PtyProcess::Start(argv({"config", "set"}, Store::NoBus), env({"TERM=xterm"}));
  ASSERT_TRUE(term->WaitFor("Provider [1-6]: "));
  term->Type("2\n");
  ASSERT_TRUE(term->WaitFor("API key: "));
  for (int i = 0; i < 100 && term->EchoOn(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(term->EchoOn());
  term->Type("\x04");
  ASSERT_TRUE(term->WaitFor("API key: \r\nAPI key: ")) << term->Output();
  for (int i = 0; i < 100 && !term->EchoOn(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(term->EchoOn());
  term->Type("\x04");
  EXPECT_EQ(term->Wait(std::chrono::seconds(10)), 1) << term->Output();
  EXPECT_NE(term->Output().find("setup aborted: EOF"), std::string::npos) << term->Output();
  EXPECT_TRUE(term->EchoOn());
  EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(SetupPtyTest, TerminationSignalsRestoreEcho) {
  for (int sig : {SIGTERM, SIGHUP}) {
    auto term = PtyProcess::Start(argv({"config", "set"}, Store::NoBus), env({"TERM=xterm"}));
    ASSERT_TRUE(term->WaitFor("Provider [1-6]: "));
    term->Type("2\n");
    ASSERT_TRUE(term->WaitFor("API key: "));
    for (int i = 0; i < 100 && term->EchoOn(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(term->EchoOn());
    ::kill(term->Pid(), sig);
    EXPECT_EQ(term->Wait(std::chrono::seconds(10)), 1) << term->Output();
    EXPECT_TRUE(term->EchoOn()) << sig;
    EXPECT_FALSE(fs::exists(configFile()));
  }
}

// Ctrl+C, SIGHUP and SIGTERM at each kind of question, from `config set` and from
// the chat's first run: a line break after the question, "setup aborted:
// interrupted", status 1, nothing saved.
TEST_F(SetupPtyTest, TerminatingSignalAtAnyQuestionAbortsSetup) {
  struct Question {
    std::string typed;  // the answers that lead to it
    std::string label;
  };
  const Question questions[] = {
      {"", "Provider [1-6]: "},
      {"2\n", "API key: "},
      {"5\n", "Ollama endpoint [http://127.0.0.1:11434/v1]: "},
      {"5\n\n", "Model id (e.g. qwen3:4b): "},
  };
  const std::pair<std::string, std::vector<std::string>> commands[] = {{"config set", {"config", "set"}},
                                                                       {"chat", {}}};
  for (const auto& [name, args] : commands) {
    for (const Question& q : questions) {
      for (const std::string how : {"Ctrl+C", "SIGHUP", "SIGTERM"}) {
        SCOPED_TRACE(name + " at " + q.label + " by " + how);
        auto term = PtyProcess::Start(argv(args, Store::NoBus), env({"TERM=xterm"}));
        ASSERT_TRUE(term->WaitFor("Provider [1-6]: ")) << term->Output();
        term->Type(q.typed);
        ASSERT_TRUE(term->WaitFor(q.label)) << term->Output();
        // The question waits for its answer before the signal comes.
        for (int i = 0; i < 100 && q.label == "API key: " && term->EchoOn(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (how == "Ctrl+C") {
          term->Type("\x03");
        } else {
          ::kill(term->Pid(), how == "SIGHUP" ? SIGHUP : SIGTERM);
        }
        EXPECT_EQ(term->Wait(std::chrono::seconds(10)), 1) << term->Output();
        const std::string shown = term->Output();
        const std::size_t asked = shown.rfind(q.label);
        const std::size_t aborted = shown.find("setup aborted: interrupted");
        ASSERT_NE(aborted, std::string::npos) << shown;
        ASSERT_NE(asked, std::string::npos) << shown;
        ASSERT_LT(asked, aborted) << shown;
        // A line break between the question and the message, which starts its own line.
        EXPECT_NE(shown.substr(asked, aborted - asked).find("\r\n"), std::string::npos) << shown;
        EXPECT_EQ(shown.substr(aborted - 2, 2), "\r\n") << shown;
        EXPECT_TRUE(term->EchoOn());
        EXPECT_FALSE(fs::exists(configFile()));
      }
    }
  }
}

// Whether the terminal at tty echoes typed text.
bool echoes(const std::string& tty) {
  const int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios t{};
  const bool got = ::tcgetattr(fd, &t) == 0;
  ::close(fd);
  return got && (t.c_lflag & ECHO) != 0;
}

// Ctrl+Z at the hidden key prompt under an interactive shell, then fg: while kest
// is stopped the shell has echo (dash keeps no modes of its own), and after fg
// the question is asked again with echo off, so the key typed then never shows.
TEST_F(SetupPtyTest, CtrlZAtTheKeyPromptThenFgNeverShowsTheKey) {
  if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  for (const std::string shell : {"bash --norc --noprofile --noediting -i", "dash -i"}) {
    SCOPED_TRACE(shell);
    testing::TempDir sock;
    Tmux tmux(sock.path());
    ASSERT_TRUE(tmux.Start("exec " + shell, 100, 40, env({"TERM=xterm", "PS1=shell$ "})));
    ASSERT_TRUE(tmux.WaitForText("shell$")) << tmux.Capture();
    const std::string tty = tmux.Command({"display-message", "-p", "-t", "0", "#{pane_tty}"});
    const std::string paneTty = tty.substr(0, tty.find('\n'));
    std::string line;
    for (const std::string& word : argv({"config", "set"}, Store::NoBus)) line += ShellQuote(word) + " ";
    tmux.Type(line);
    tmux.SendKeys({"Enter"});
    ASSERT_TRUE(tmux.WaitForText("Provider [1-6]:")) << tmux.Capture();
    tmux.Type("2");
    tmux.SendKeys({"Enter"});
    ASSERT_TRUE(tmux.WaitForText("API key:")) << tmux.Capture();
    ASSERT_TRUE(Tmux::WaitUntil([&] { return !echoes(paneTty); }));
    tmux.Type("sk-typed-before-the-stop");
    tmux.SendKeys({"C-z"});
    ASSERT_TRUE(tmux.WaitForText("Stopped")) << tmux.Capture();
    EXPECT_TRUE(echoes(paneTty)) << "the shell got the terminal without echo";

    tmux.Type("fg");
    tmux.SendKeys({"Enter"});
    ASSERT_TRUE(tmux.WaitFor([](const std::string& s) { return CountOf(s, "API key:") == 2; })) << tmux.Capture();
    ASSERT_TRUE(Tmux::WaitUntil([&] { return !echoes(paneTty); })) << "echo is on again after fg";
    tmux.Type("sk-typed-after-fg");
    tmux.SendKeys({"Enter"});
    ASSERT_TRUE(tmux.WaitForText("Model [gpt-")) << tmux.Capture();
    tmux.SendKeys({"Enter"});
    ASSERT_TRUE(tmux.WaitForText("Configured: ")) << tmux.Capture();
    const std::string shown = tmux.Capture();
    EXPECT_EQ(shown.find("sk-typed-"), std::string::npos) << shown;
    EXPECT_TRUE(Tmux::WaitUntil([&] { return echoes(paneTty); }));
    fs::remove(configFile());
  }
}

}  // namespace
}  // namespace kest::e2e
