#include "base/signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_util.h"
#include "threadlimit/thread_limit.h"

namespace kest {
namespace {

using namespace std::chrono_literals;

// Each scenario runs in a child of its own, which starts the signal thread there:
// this binary's other tests leave threads that do not block anything. Gives how
// the child ended: its exit status, or 128 + the signal that ended it.
int inChild(const std::function<int()>& scenario) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(scenario());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool waitFor(const std::atomic<int>& n, int atLeast) {
  for (int i = 0; i < 1000 && n.load() < atLeast; ++i) std::this_thread::sleep_for(5ms);
  return n.load() >= atLeast;
}

// A burst of terminating signals of every kind, a millisecond apart.
void burst(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    for (int sig : kTerminatingSignals) (void)::kill(::getpid(), sig);
    std::this_thread::sleep_for(1ms);
  }
}

// The first terminating signal goes to the handler; the rest of a burst is
// absorbed, also by threads started afterwards and once the handler is gone.
int burstScenario() {
  StartSignals([] { ::_exit(20); });
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      while (!stop) std::this_thread::sleep_for(1ms);
    });
  }
  {
    SignalHandler h(kTerminatingSignals, [&](int) {
      ++calls;
      return true;
    });
    burst(100);
    if (!waitFor(calls, 1)) return 3;
  }
  burst(20);
  std::this_thread::sleep_for(50ms);
  stop = true;
  for (auto& t : busy) t.join();
  return calls.load() == 1 ? 0 : 4;
}

// Without a handler a terminating signal ends the process by itself, once the
// exit hook has run.
int defaultScenario(const std::string& marker) {
  StartSignals([marker] { std::ofstream(marker) << "hook"; });
  (void)::kill(::getpid(), SIGHUP);
  std::this_thread::sleep_for(10s);
  return 1;
}

// The innermost handler of a signal takes it; one that declines passes it
// outward; a destroyed one is never called again.
int nestingScenario() {
  StartSignals();
  std::atomic<int> outer{0}, inner{0};
  SignalHandler o(std::array{SIGWINCH}, [&](int) {
    ++outer;
    return true;
  });
  {
    std::atomic<bool> take{true};
    SignalHandler i(std::array{SIGWINCH}, [&](int) {
      ++inner;
      return take.load();
    });
    (void)::kill(::getpid(), SIGWINCH);
    if (!waitFor(inner, 1) || outer.load() != 0) return 3;
    take = false;
    (void)::kill(::getpid(), SIGWINCH);
    if (!waitFor(outer, 1) || inner.load() != 2) return 4;
  }
  (void)::kill(::getpid(), SIGWINCH);
  if (!waitFor(outer, 2) || inner.load() != 2) return 5;
  return 0;
}

// On the way out with a status of its own, a signal changes nothing.
int absorbScenario() {
  StartSignals([] { ::_exit(20); });
  AbsorbTerminatingSignals();
  burst(10);
  std::this_thread::sleep_for(50ms);
  return 0;
}

// SIGTSTP with nobody taking it stops the process; it carries on once continued.
int stopScenario() {
  (void)::setpgid(0, 0);  // a group of its own, with its parent outside it: not orphaned
  StartSignals();
  std::atomic<int> continued{0};
  SignalHandler h(std::array{SIGCONT}, [&](int) {
    ++continued;
    return true;
  });
  (void)::kill(::getpid(), SIGTSTP);
  return waitFor(continued, 1) ? 0 : 3;
}

// When no signal thread can be started, nothing stays blocked, in this thread or
// in one started later: a terminating signal ends the process by itself (the
// exit hook cannot run), unless kest is on its way out.
int helperlessScenario(int sig, bool absorbed) {
  {
    kest::testing::ThreadLimit none(0);
    StartSignals([] { ::_exit(20); });
  }
  StartSignals();
  int blocked = 0;
  std::thread later([&] {
    sigset_t mask;
    (void)::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int s : kTerminatingSignals) blocked += sigismember(&mask, s);
    for (int s : kJobControlSignals) blocked += sigismember(&mask, s);
  });
  later.join();
  if (blocked != 0) return 3;
  if (absorbed) AbsorbTerminatingSignals();
  (void)::kill(::getpid(), sig);
  std::this_thread::sleep_for(50ms);
  return 0;
}

TEST(SignalsTest, WithoutASignalThreadSignalsKeepTheirOwnActions) {
  struct {
    int sig;
    bool absorbed;
    int want;
  } cases[] = {
      {SIGINT, false, 128 + SIGINT},
      {SIGTERM, false, 128 + SIGTERM},
      {SIGHUP, false, 128 + SIGHUP},
      {SIGWINCH, false, 0},
      {SIGTERM, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inChild([&] { return helperlessScenario(c.sig, c.absorbed); }), c.want) << strsignal(c.sig);
  }
}

// How a child that is meant never to stop ended: its status as inChild gives it,
// or -2 when it stopped on the way (it is continued then, and waited for).
int stoppedOrEnded(const std::function<int()>& scenario) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(scenario());
  bool stopped = false;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WUNTRACED) != pid) return -1;
    if (!WIFSTOPPED(status)) break;
    stopped = true;
    (void)::kill(pid, SIGCONT);
  }
  if (stopped) return -2;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Once kest is on its way out (a terminating signal taken, or a status of its
// own), a stop, by signal or asked for by a Ctrl+Z key, does not happen. SIGWINCH
// is taken after SIGTSTP (the lower number goes first), so its handler seeing it
// means the stop has been decided on.
int noStopOnTheWayOut(const std::string& how) {
  (void)::setpgid(0, 0);  // a group of its own, with its parent outside it: not orphaned
  StartSignals([] { ::_exit(20); });
  std::atomic<int> taken{0}, winched{0};
  SignalHandler h(kTerminatingSignals, [&](int) {
    ++taken;
    return true;
  });
  SignalHandler w(std::array{SIGWINCH}, [&](int) {
    ++winched;
    return true;
  });
  if (how == "absorb") {
    AbsorbTerminatingSignals();
  } else {
    (void)::kill(::getpid(), SIGTERM);
    if (!waitFor(taken, 1)) return 3;
  }
  if (how == "key") {
    StopProcess();
  } else {
    (void)::kill(::getpid(), SIGTSTP);
  }
  (void)::kill(::getpid(), SIGWINCH);
  return waitFor(winched, 1) ? 0 : 4;
}

TEST(SignalsTest, NoStopOnTheWayOut) {
  for (const std::string how : {"signal", "absorb", "key"}) {
    EXPECT_EQ(stoppedOrEnded([&] { return noStopOnTheWayOut(how); }), 0) << how << " (-2: it stopped)";
  }
}

TEST(SignalsTest, HowTerminatingSignalsEnd) {
  EXPECT_EQ(inChild(burstScenario), 0);
  testing::TempDir dir;
  const std::string marker = dir.file("hook");
  EXPECT_EQ(inChild([&] { return defaultScenario(marker); }), 128 + SIGHUP);
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the exit hook did not run first";
  EXPECT_EQ(inChild(absorbScenario), 0);
}

TEST(SignalsTest, InnermostHandlerTakesASignal) { EXPECT_EQ(inChild(nestingScenario), 0); }

TEST(SignalsTest, TerminalStopStopsTheProcessUntilContinued) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(stopScenario());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kest
