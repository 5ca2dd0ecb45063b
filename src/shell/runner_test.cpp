#include "shell/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/test_process.h"
#include "base/test_util.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "shell/output.h"
#include "shell/process_group.h"
#include "shell/spawn.h"

namespace kest::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::processState;

Result run(std::string_view command, Config cfg = {}, std::vector<OutputLine>* lines = nullptr) {
  Runner r(std::move(cfg));
  auto started = r.Run(Context::Background(), command);
  return Collect(started, [&](const OutputLine& l) {
    if (lines) lines->push_back(l);
  });
}

// True once the process is gone or a zombie waiting for its new parent.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (testing::processEnded(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<pid_t> pidsIn(const std::string& output) {
  std::vector<pid_t> pids;
  for (const auto& line : Split(output, "\n")) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(line));
  }
  return pids;
}

// True once every group started has no process left and has been dropped (the
// processes of a killed tree take a moment to go).
bool groupsGone() {
  for (int i = 0; i < 200; ++i) {
    RunningGroups().Sweep();
    if (RunningGroups().Size() == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RunnerTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(groupsGone()) << "a run left its group behind"; }
};

TEST_F(RunnerTest, ExitCodeIsNoError) {
  auto r = run("echo out; exit 3");
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Output, "out");
  EXPECT_GT(r.Duration, 0ns);
}

TEST_F(RunnerTest, StdoutThenStderrInArrivalOrder) {
  std::vector<OutputLine> lines;
  auto r = run("echo one; sleep 0.05; echo two >&2; sleep 0.05; printf 'last\\r\\nno-newline'", {}, &lines);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].Text, "one");
  EXPECT_FALSE(lines[0].IsStderr);
  EXPECT_EQ(lines[1].Text, "two");
  EXPECT_TRUE(lines[1].IsStderr);
  EXPECT_FALSE(lines[1].Time.Before(lines[0].Time));
  EXPECT_EQ(lines[2].Text, "last");
  EXPECT_EQ(lines[3].Text, "no-newline");
  EXPECT_EQ(r.Output, "one\ntwo\nlast\nno-newline");
}

TEST_F(RunnerTest, SlowCallerGetsEveryLineInOrder) {
  Runner r({});
  auto started = r.Run(Context::Background(), "seq 1 10000");
  int n = 0;
  bool inOrder = true;
  auto result = Collect(started, [&](const OutputLine& l) {
    ++n;
    inOrder = inOrder && l.Text == std::to_string(n);
    if (n % 500 == 0) std::this_thread::sleep_for(5ms);
  });
  EXPECT_EQ(n, 10000);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(result.ExitCode, 0);
  std::string want;
  for (int i = 1; i <= 10000; ++i) want += (i > 1 ? "\n" : "") + std::to_string(i);
  EXPECT_EQ(result.Output, want);
}

TEST_F(RunnerTest, TimeoutKillsTheWholeTree) {
  Config cfg;
  cfg.Timeout = 1s;
  const auto start = Clock::now();
  auto r = run("sleep 300 & echo $!; setsid sleep 301 & echo $!; wait", cfg);
  EXPECT_LT(Clock::now() - start, 1s + kGracePeriod);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "timeout after 1s");
  EXPECT_EQ(r.ExitCode, -1);
  auto pids = pidsIn(r.Output);
  ASSERT_EQ(pids.size(), 2u) << r.Output;
  for (pid_t p : pids) EXPECT_TRUE(endsSoon(p)) << "sleep " << p << " survived";
}

TEST_F(RunnerTest, TimeoutTextIsTheConfiguredOne) {
  // The caller's deadline ends the run's context first; the text names the runner's.
  Config cfg;
  cfg.Timeout = 120s;
  Runner r(cfg);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto result = Collect(r.Run(ctx, "sleep 30"));
  cancel();
  ASSERT_TRUE(result.Err);
  EXPECT_EQ(result.Err->message(), "timeout after 2m0s");
}

TEST_F(RunnerTest, CancelTwiceKillsOnce) {
  Runner r({});
  auto started = r.Run(Context::Background(), "echo started; sleep 300");
  auto first = started.Lines->Receive();
  ASSERT_TRUE(first);
  started.Cancel();
  started.Cancel();
  auto result = Collect(started);
  ASSERT_TRUE(result.Err);
  EXPECT_EQ(result.Err->message(), "cancelled");
  EXPECT_EQ(result.ExitCode, -1);
  EXPECT_EQ(result.Output, "started");
  started.Cancel();  // after the end: nothing more
}

TEST_F(RunnerTest, CallerContextCancels) {
  Runner r({});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto started = r.Run(ctx, "sleep 300");
  std::this_thread::sleep_for(50ms);
  cancel();
  auto result = Collect(started);
  ASSERT_TRUE(result.Err);
  EXPECT_EQ(result.Err->message(), "cancelled");
}

TEST_F(RunnerTest, OrphanHoldingStdoutCannotKeepTheRunOpen) {
  Config cfg;
  cfg.Timeout = 1s;
  const auto start = Clock::now();
  // The subshell leaves at once, so the kill finds no path to the orphan.
  auto r = run("(setsid sleep 302 & echo $!); sleep 303", cfg);
  const auto took = Clock::now() - start;
  auto pids = pidsIn(r.Output);
  for (pid_t p : pids) ::kill(p, SIGKILL);
  EXPECT_LT(took, 1s + kGracePeriod + 1500ms);
  EXPECT_GE(took, 1s + kGracePeriod - 100ms);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "timeout after 1s");
  ASSERT_EQ(pids.size(), 1u) << r.Output;
  EXPECT_TRUE(endsSoon(pids[0]));
}

TEST_F(RunnerTest, BackgroundHolderRunsUntilTheTimeout) {
  Config cfg;
  cfg.Timeout = 500ms;
  auto r = run("sleep 300 & echo leader done", cfg);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "timeout after 500ms");
  EXPECT_EQ(r.Output, "leader done");
}

TEST_F(RunnerTest, OverLongLineArrivesWholeInPieces) {
  kest::testing::TempDir dir;
  std::string big = "x";  // one byte first, so that 1 MiB falls inside a character
  while (big.size() < (3u << 20)) big += "é";
  kest::testing::writeFile(dir.file("big"), big + "\nafter\n");
  std::vector<OutputLine> lines;
  auto r = run("cat big", Config{dir.path(), 0s, std::nullopt}, &lines);
  ASSERT_EQ(r.ExitCode, 0);
  ASSERT_GE(lines.size(), 4u);
  std::string joined;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_LE(lines[i].Text.size(), kMaxLineBytes);
    EXPECT_TRUE(ValidUTF8(lines[i].Text));
    joined += lines[i].Text;
  }
  EXPECT_EQ(joined, big);
  EXPECT_EQ(lines.back().Text, "after");
}

TEST_F(RunnerTest, EnvironmentLastEntryWinsAndKeysNeverPass) {
  Config cfg;
  cfg.Env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH")), "CGO_ENABLED=1",
                                     "KEST_API_KEY=sk-secret", "CGO_ENABLED=0"};
  auto r = run("echo $CGO_ENABLED; env", cfg);
  EXPECT_EQ(Split(r.Output, "\n")[0], "0");
  EXPECT_EQ(r.Output.find("sk-secret"), std::string::npos);

  ::setenv("KEST_API_KEY", "sk-inherited", 1);
  ::setenv("OPENAI_API_KEY", "sk-openai", 1);
  auto inherited = run("env");
  ::unsetenv("KEST_API_KEY");
  ::unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(inherited.Output.find("KEST_API_KEY"), std::string::npos);
  EXPECT_EQ(inherited.Output.find("OPENAI_API_KEY"), std::string::npos);
  EXPECT_NE(inherited.Output.find("PATH="), std::string::npos);
}

TEST_F(RunnerTest, NoTerminalAndNoInput) {
  const auto start = Clock::now();
  auto tty = run("exec 3</dev/tty && echo opened || echo no-tty");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_NE(tty.Output.find("no-tty"), std::string::npos) << tty.Output;
  auto in = run("cat; echo done");
  EXPECT_EQ(in.Output, "done");
}

TEST_F(RunnerTest, IgnoredSignalsAreNotInherited) {
  struct sigaction old;
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  auto r = run("yes | head -1; echo ${PIPESTATUS[0]}");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.Output, "y\n141");
}

// kest blocks the signals it takes itself in every thread and ignores some; a
// command starts with none of that: an empty mask and nothing ignored.
TEST_F(RunnerTest, BlockedAndIgnoredSignalsAreNotInherited) {
  sigset_t taken, previous;
  sigemptyset(&taken);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGWINCH}) sigaddset(&taken, sig);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &taken, &previous), 0);
  struct sigaction old;
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &old), 0);
  Runner r({});
  auto status = Collect(r.RunArgv(Context::Background(), {"grep", "^Sig\\(Blk\\|Ign\\)", "/proc/self/status"}));
  ::sigaction(SIGXFSZ, &old, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // glibc's spawn ignores its own two internal signals (32, 33) in the child; of
  // the standard ones none is blocked or ignored.
  const std::size_t blkAt = status.Output.find("SigBlk:\t"), ignAt = status.Output.find("SigIgn:\t");
  ASSERT_TRUE(blkAt != std::string::npos && ignAt != std::string::npos) << status.Output;
  EXPECT_EQ(std::stoull(status.Output.substr(blkAt + 8, 16), nullptr, 16), 0u) << status.Output;
  EXPECT_EQ(std::stoull(status.Output.substr(ignAt + 8, 16), nullptr, 16) & 0x7fffffffu, 0u) << status.Output;
}

TEST_F(RunnerTest, NoDescriptorLeaks) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 3);
  auto r = run("[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo leaked || echo clean");
  ::close(fd);
  EXPECT_EQ(r.Output, "clean");
}

// A command given its folder as a descriptor starts in that very folder, whatever
// the path names by the time it starts, and holds no copy of the descriptor.
TEST_F(RunnerTest, TheFolderOfTheDescriptorIsEntered) {
  kest::testing::TempDir tmp, outside;
  ASSERT_EQ(::mkdir(tmp.file("d").c_str(), 0700), 0);
  UniqueFd d(::open(tmp.file("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d.valid());
  // The folder moves away and a link to the outside takes its name.
  ASSERT_EQ(::rename(tmp.file("d").c_str(), tmp.file("moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), tmp.file("d").c_str()), 0);
  Config cfg{tmp.file("d"), 0s, std::nullopt};
  cfg.WorkDirFd = d.get();
  auto r = run("echo x > here; [ -e /proc/$$/fd/" + std::to_string(d.get()) + " ] && echo leaked || echo clean", cfg);
  EXPECT_EQ(r.Output, "clean");
  EXPECT_TRUE(std::filesystem::exists(tmp.file("moved/here")));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));

  // A descriptor that holds no folder fails the start, naming the path.
  UniqueFd file(::open(tmp.file("moved/here").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  cfg = Config{tmp.file("moved/here"), 0s, std::nullopt};
  cfg.WorkDirFd = file.get();
  auto bad = run("echo ran", cfg);
  EXPECT_EQ(bad.ExitCode, -1);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err->message(), "start: chdir " + tmp.file("moved/here") + ": not a directory");
}

TEST_F(RunnerTest, ConcurrentRunsDoNotHoldEachOthersPipes) {
  // A slow command started while a quick one's pipes are open must not inherit
  // them: the quick runs would then last as long as the slow ones.
  std::atomic<int> slowLeft{2};
  std::atomic<int> quick{0}, late{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      run("sleep 1");
      run("sleep 1");
      --slowLeft;
    });
    threads.emplace_back([&] {
      while (slowLeft.load() > 0) {
        const auto start = Clock::now();
        run("true");
        ++quick;
        if (Clock::now() - start > 700ms) ++late;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(quick.load(), 10);
  EXPECT_EQ(late.load(), 0);
}

TEST_F(RunnerTest, StartFailures) {
  auto r = run("true", Config{"/no/such/dir", 0s, std::nullopt});
  EXPECT_EQ(r.ExitCode, -1);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "start: chdir /no/such/dir: no such file or directory");
  EXPECT_EQ(r.Duration, 0ns);

  Runner runner({});
  auto missing = Collect(runner.RunArgv(Context::Background(), {"kest-no-such-program"}));
  ASSERT_TRUE(missing.Err);
  EXPECT_EQ(missing.Err->message(), "start: exec: \"kest-no-such-program\": executable file not found in $PATH");
  auto started = runner.RunArgv(Context::Background(), {"/etc/passwd"});
  started.Cancel();  // a failed start has nothing to cancel
  auto denied = Collect(started);
  ASSERT_TRUE(denied.Err);
  EXPECT_EQ(denied.Err->message(), "start: fork/exec /etc/passwd: permission denied");
}

TEST_F(RunnerTest, ArgvFormSharesTheRest) {
  Runner r({});
  auto result = Collect(r.RunArgv(Context::Background(), {"printf", "%s\\n", "a b", "c"}));
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Output, "a b\nc");
  auto signalled = Collect(r.RunArgv(Context::Background(), {"sh", "-c", "kill -9 $$"}));
  EXPECT_EQ(signalled.ExitCode, -1);
  EXPECT_FALSE(signalled.Err);
}

TEST_F(RunnerTest, DefaultTimeout) {
  EXPECT_EQ(NewRunner({}).config().Timeout, 600s);
  EXPECT_EQ(NewRunner(Config{"", -5s, std::nullopt}).config().Timeout, 600s);
  EXPECT_EQ(NewRunner(Config{"", 3s, std::nullopt}).config().Timeout, 3s);
}

TEST_F(RunnerTest, EndlessOutputStaysBounded) {
  Config cfg;
  cfg.Timeout = 1500ms;
  std::size_t lines = 0;
  Runner r(cfg);
  auto result = Collect(r.Run(Context::Background(), "yes \"$(head -c 4000 /dev/zero | tr '\\0' y)\""),
                        [&](const OutputLine&) { ++lines; });
  ASSERT_TRUE(result.Err);
  EXPECT_EQ(result.Err->message(), "timeout after 1.5s");
  std::printf("%zu lines of 4000 bytes in 1.5 s\n", lines);
  EXPECT_LE(result.Output.size(), OutputBuffer::kDefaultHead + OutputBuffer::kDefaultTail + 100);
  if (lines * 4001 > OutputBuffer::kDefaultHead + OutputBuffer::kDefaultTail) {
    EXPECT_NE(result.Output.find(" lines left out …"), std::string::npos);
  }
}

TEST_F(RunnerTest, ExitKillsWhatIsLeft) {
  Runner r({});
  auto started = r.Run(Context::Background(), "echo $$; sleep 300");
  auto first = started.Lines->Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(RunningGroups().Size(), 1u);
  EXPECT_EQ(RunningGroups().KillAll(), 1);
  auto result = Collect(started);
  EXPECT_EQ(result.ExitCode, -1);
  EXPECT_TRUE(endsSoon(std::stoi(first->Text)));
}

// Once kest is on its way out, a command that a forgotten thread starts is killed
// as it enters the set (a child process: closing cannot be undone).
TEST(GroupSetDeathTest, ClosingKillsANewGroupAtOnce) {
  EXPECT_EXIT(
      {
        RunningGroups().Close();
        auto spawned = Spawn(SpawnRequest{{"sleep", "300"}, "", std::nullopt, false});
        const int status = spawned ? spawned->Group->Wait() : -1;
        std::_Exit(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A group is released only once its leader has been reaped: a sweep would
// otherwise take the running leader for an orphan and steal its status.
TEST_F(RunnerTest, ReleaseWaitsForTheReapedLeader) {
  auto spawned = Spawn(SpawnRequest{{"/bin/sh", "-c", "exit 3"}, "", std::nullopt, false});
  ASSERT_TRUE(spawned) << spawned.error().message();
  EXPECT_FALSE(RunningGroups().Release(spawned->Group));
  const int status = spawned->Group->Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_TRUE(RunningGroups().Release(spawned->Group));
}

TEST_F(RunnerTest, GroupOutlivesItsLeader) {
  // The leader ends at once; its background job still carries the group.
  auto r = run("sleep 300.1 >/dev/null 2>&1 & echo $!");
  ASSERT_EQ(r.ExitCode, 0);
  auto pids = pidsIn(r.Output);
  ASSERT_EQ(pids.size(), 1u) << r.Output;
  RunningGroups().Sweep();
  EXPECT_EQ(RunningGroups().Size(), 1u);
  EXPECT_EQ(RunningGroups().KillAll(), 1);
  EXPECT_TRUE(endsSoon(pids[0]));
}

TEST_F(RunnerTest, OrphansComeBackToBeKilledAndReaped) {
  // The subshell that started the new session ends at once.
  auto r = run("(setsid sleep 300.2 >/dev/null 2>&1 & echo $!)");
  auto pids = pidsIn(r.Output);
  ASSERT_EQ(pids.size(), 1u) << r.Output;
  const auto stat = testing::processStat(pids[0]);
  EXPECT_EQ(stat ? stat->parent : 0, ::getpid());
  RunningGroups().KillAll();
  // Once it has ended, a sweep reaps it rather than leaving a zombie.
  bool reaped = false;
  for (int i = 0; i < 200 && !reaped; ++i) {
    RunningGroups().Sweep();
    reaped = processState(pids[0]) == 0;
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reaped) << "state " << processState(pids[0]);
  if (!reaped) ::kill(pids[0], SIGKILL);
}

// A sweep takes only orphans: the status of a child someone else waits for stays
// theirs, whether a group leader not yet waited for or a child started without
// this package.
TEST_F(RunnerTest, SweepsLeaveOtherChildrensStatus) {
  struct Case {
    const char* name;
    std::function<pid_t()> start;
    std::function<int(pid_t)> wait;  // the exit code, -1 when the status was lost
  };
  std::shared_ptr<ProcessGroup> group;
  const Case cases[] = {
      {"group leader",
       [&] {
         auto spawned = Spawn(SpawnRequest{{"/bin/sh", "-c", "exit 7"}, "", std::nullopt, false});
         if (!spawned) return pid_t{-1};
         group = spawned->Group;
         return group->Leader();
       },
       [&](pid_t) {
         int status = group->Wait();
         return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
       }},
      {"forked child",
       [] {
         pid_t pid = ::fork();
         if (pid == 0) ::_exit(7);
         return pid;
       },
       [](pid_t pid) {
         int status = 0;
         return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = c.start();
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && processState(pid) != 'Z'; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(processState(pid), 'Z');
    RunningGroups().Sweep();
    EXPECT_EQ(c.wait(pid), 7);
  }
}

}  // namespace
}  // namespace kest::shell
