// kest with no command: the terminal chat, in a real terminal (tmux) against the
// fake model service, and without a terminal at all.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/test_util.h"
#include "e2e/kest_home.h"
#include "e2e/process.h"
#include "e2e/tmux.h"
#include "fakeprovider/fake_provider.h"

namespace kest::e2e {
namespace {

using fakeprovider::Dialect;
using fakeprovider::FakeProvider;
using fakeprovider::Turn;
using kest::testing::readFile;
using kest::testing::TempDir;
using kest::testing::writeFile;

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChatCliTest, WithoutATerminalFailsAndWritesNothing) {
  ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
  KestHome home;
  TempDir project;
  const std::vector<std::string> env =
      home.env({"KEST_PROVIDER=anthropic", "KEST_BASE_URL=http://127.0.0.1:9", "ANTHROPIC_API_KEY=sk-ant-e2e-key"});
  ProcessResult r = RunProcess({"setsid", "-w", "sh", "-c", "cd " + ShellQuote(project.path()) + " && exec " +
                                                                 ShellQuote(KestBinary())},
                               env);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no terminal"), std::string::npos) << r.err;
}

TEST(ChatCliTest, RequestStreamsIntoTheScrollbackAndExitRestoresTheTerminal) {
  if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
  auto server = FakeProvider::Start();
  ASSERT_TRUE(server) << server.error().message();
  Turn reply;
  reply.AddText("The answer is ");
  reply.AddText("forty-two.");
  (*server)->Enqueue(fakeprovider::Stream(Dialect::Anthropic, reply.Usage(100, 20)));

  KestHome home;
  TempDir project;
  TempDir sock;
  const std::string pidFile = project.file("sleep.pid");
  const std::string sttyFile = project.file("stty.txt");
  Tmux tmux(sock.path());
  // After kest ends, the same terminal's settings are saved for the test to read.
  const std::string command = "cd " + ShellQuote(project.path()) + " && " + ShellQuote(KestBinary()) +
                              "; stty -a > " + ShellQuote(sttyFile);
  ASSERT_TRUE(tmux.Start(command, 100, 30,
                         home.env({"KEST_PROVIDER=anthropic", "KEST_BASE_URL=" + (*server)->URL(),
                                   "ANTHROPIC_API_KEY=sk-ant-e2e-key", "TERM=xterm-256color"})));
  ASSERT_TRUE(tmux.WaitForText("Ask Kest anything")) << tmux.Capture();

  tmux.Type("what is the answer");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitForText("The answer is forty-two.")) << tmux.Capture();
  ASSERT_TRUE(tmux.WaitForText("turn billed: 120")) << tmux.Capture();
  EXPECT_NE(tmux.Capture().find("❯ what is the answer"), std::string::npos);

  // A /sh command still running when the chat ends is killed with it.
  tmux.Type("/sh echo $$ > " + ShellQuote(pidFile) + "; exec sleep 300");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(WaitForFile(pidFile)) << tmux.Capture();
  ASSERT_TRUE(Tmux::WaitUntil([&] { return !readFile(pidFile).empty(); }));
  const pid_t sleeper = std::stoi(readFile(pidFile));

  tmux.Type("/exit");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitForExit()) << tmux.Capture();
  ASSERT_TRUE(WaitForFile(sttyFile));
  ASSERT_TRUE(Tmux::WaitUntil([&] { return readFile(sttyFile).find("icanon") != std::string::npos; }));
  const std::string modes = readFile(sttyFile);
  EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
  EXPECT_EQ(modes.find("-echo "), std::string::npos) << modes;
  EXPECT_NE(tmux.Capture().find("Session summary"), std::string::npos) << tmux.Capture();
  EXPECT_TRUE(Tmux::WaitUntil([&] { return processGone(sleeper); })) << "the /sh command outlived the chat";
}

TEST(ChatCliTest, CtrlCCancelsARequestAndASignalEndsTheChat) {
  if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
  auto server = FakeProvider::Start();
  ASSERT_TRUE(server) << server.error().message();
  // Both answers are held back far longer than the test runs.
  Turn reply;
  reply.AddText("too late");
  for (int i = 0; i < 2; ++i) {
    fakeprovider::Response held = fakeprovider::Stream(Dialect::Anthropic, reply.Usage(10, 2));
    held.DelayBeforeHeaders = std::chrono::seconds(120);
    (*server)->Enqueue(held);
  }

  KestHome home;
  TempDir project;
  TempDir sock;
  const std::string pidFile = project.file("kest.pid");
  const std::string after = project.file("after.txt");
  writeFile(project.file("run.sh"), "cd \"$1\" && sh -c 'echo $$ > kest.pid; exec \"$0\"' \"$2\"\n"
                                    "echo \"status $?\" > \"$3\"\nstty -a >> \"$3\"\n");
  Tmux tmux(sock.path());
  const std::string command = "sh " + ShellQuote(project.file("run.sh")) + " " + ShellQuote(project.path()) + " " +
                              ShellQuote(KestBinary()) + " " + ShellQuote(after);
  ASSERT_TRUE(tmux.Start(command, 100, 30,
                         home.env({"KEST_PROVIDER=anthropic", "KEST_BASE_URL=" + (*server)->URL(),
                                   "ANTHROPIC_API_KEY=sk-ant-e2e-key", "TERM=xterm-256color"})));
  ASSERT_TRUE(tmux.WaitForText("Ask Kest anything")) << tmux.Capture();

  tmux.Type("first");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitForText("thinking")) << tmux.Capture();
  tmux.SendKeys({"C-c"});
  ASSERT_TRUE(tmux.WaitForText("· cancelled")) << tmux.Capture();
  ASSERT_TRUE(tmux.WaitForText("Enter to send")) << tmux.Capture();

  tmux.Type("second");
  tmux.SendKeys({"Enter"});
  ASSERT_TRUE(tmux.WaitForText("thinking")) << tmux.Capture();
  ASSERT_TRUE(Tmux::WaitUntil([&] { return !readFile(pidFile).empty(); }));
  const pid_t kest = std::stoi(readFile(pidFile));
  ASSERT_EQ(::kill(kest, SIGTERM), 0);

  // The request still waits on the model service: the chat ends without it.
  ASSERT_TRUE(tmux.WaitForExit()) << tmux.Capture();
  ASSERT_TRUE(Tmux::WaitUntil([&] { return readFile(after).find("icanon") != std::string::npos; }));
  const std::string modes = readFile(after);
  EXPECT_TRUE(modes.starts_with("status 0\n")) << modes;
  EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
}

// A signal while the chat still starts, before the terminal layer runs, ends kest
// as a signal during the chat does, and takes the programs that the start-up's
// environment probe runs (here a `go version` that hangs) with it.
TEST(ChatCliTest, ASignalDuringStartUpKillsTheProbesPrograms) {
  if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_FALSE(KestBinary().empty()) << "KEST_BINARY is not set (run through ctest)";
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    KestHome home;
    TempDir project;
    TempDir bin;
    TempDir sock;
    const std::string goPid = project.file("go.pid");
    const std::string kestPid = project.file("kest.pid");
    const std::string after = project.file("after.txt");
    writeFile(bin.file("go"), "#!/bin/sh\necho $$ > " + ShellQuote(goPid) + "\nexec sleep 300\n");
    ASSERT_EQ(::chmod(bin.file("go").c_str(), 0755), 0);
    writeFile(project.file("run.sh"), "cd \"$1\" && PATH=\"$4:$PATH\" sh -c 'echo $$ > kest.pid; exec \"$0\"' \"$2\"\n"
                                      "echo \"status $?\" > \"$3\"\n");
    Tmux tmux(sock.path());
    const std::string command = "sh " + ShellQuote(project.file("run.sh")) + " " + ShellQuote(project.path()) + " " +
                                ShellQuote(KestBinary()) + " " + ShellQuote(after) + " " + ShellQuote(bin.path());
    ASSERT_TRUE(tmux.Start(command, 100, 30,
                           home.env({"KEST_PROVIDER=anthropic", "KEST_BASE_URL=http://127.0.0.1:9",
                                     "ANTHROPIC_API_KEY=sk-ant-e2e-key", "TERM=xterm-256color"})));
    ASSERT_TRUE(Tmux::WaitUntil([&] { return !readFile(goPid).empty() && !readFile(kestPid).empty(); }))
        << tmux.Capture();
    const pid_t sleeper = std::stoi(readFile(goPid));
    ASSERT_EQ(::kill(std::stoi(readFile(kestPid)), sig), 0);

    ASSERT_TRUE(tmux.WaitForExit()) << tmux.Capture();
    ASSERT_TRUE(Tmux::WaitUntil([&] { return !readFile(after).empty(); }));
    EXPECT_EQ(readFile(after), "status 0\n");
    const bool gone = Tmux::WaitUntil([&] { return processGone(sleeper); });
    EXPECT_TRUE(gone) << "the probe's program outlived kest";
    if (!gone) ::kill(sleeper, SIGKILL);
  }
}

}  // namespace
}  // namespace kest::e2e
