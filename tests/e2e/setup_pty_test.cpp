// First-run setup on a real terminal: the API key is read with echo off, echo
// comes back on every way out, and Ctrl+C at the key prompt saves nothing.
#include <filesystem>
#include <string>

#include "e2e/settings_fixture.h"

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
  EXPECT_EQ(status, 128 + SIGINT) << term->Output();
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
    EXPECT_EQ(term->Wait(std::chrono::seconds(10)), 128 + sig);
    EXPECT_TRUE(term->EchoOn()) << sig;
    EXPECT_FALSE(fs::exists(configFile()));
  }
}

}  // namespace
}  // namespace kest::e2e
