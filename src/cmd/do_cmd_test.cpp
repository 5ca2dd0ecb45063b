#include "cmd/do_cmd.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/interrupt.h"

namespace kest::cmd {
namespace {

using agent::Event;

std::string printed(const std::vector<Event>& events) {
  std::ostringstream out;
  EventPrinter p(out);
  for (const Event& ev : events) p.printEvent(ev);
  p.Finish();
  return out.str();
}

TEST(PrintEventTest, EachKind) {
  struct Case {
    Event ev;
    std::string want;
  } cases[] = {
      {{.Kind = "info", .Text = "model stopped"}, "\n[harness] model stopped\n"},
      {{.Kind = "text", .Text = "Hel"}, "Hel"},
      {{.Kind = "error", .Err = Error("the AI engine is unreachable after 3 attempts: 401")},
       "\nERROR: the AI engine is unreachable after 3 attempts: 401\n"},
      {{.Kind = "retry", .Attempt = 2}, "\n[engine busy — retrying, attempt 2]\n"},
      {{.Kind = "verify", .Detail = "[PASS] build\nAll verification steps passed.\n\n", .OK = true},
       "\n--- verification ---\n[PASS] build\nAll verification steps passed.\n--------------------\n"},
      {{.Kind = "tool_done", .Detail = "wrote a.js", .OK = true}, "  -> ok: wrote a.js\n"},
      {{.Kind = "tool_done", .Detail = "exit 1"}, "  -> FAIL: exit 1\n"},
      {{.Kind = "tool_start", .Tool = "run_shell", .Detail = "npm test"}, "\n[run_shell] npm test\n"},
      {{.Kind = "tool_start", .Tool = "run_shell"}, ""},
      {{.Kind = "tool_output", .Text = "ok 1", .Tool = "run_shell"}, "  | ok 1\n"},
      {{.Kind = "turn", .Detail = "end_turn"}, ""},
      {{.Kind = "usage"}, ""},
      {{.Kind = "done", .Text = "all done", .OK = true}, ""},
      {{.Kind = "file_diff", .Path = "a", .NewContent = "x"}, ""},
      {{.Kind = "something new", .Text = "x"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(printed({c.ev}), c.want) << c.ev.Kind;
}

TEST(PrintEventTest, ControlSequencesNeverReachTheOutput) {
  // Split between two pieces of prose, and whole in every other text.
  EXPECT_EQ(printed({{.Kind = "text", .Text = "safe \x1b]0;ti"},
                     {.Kind = "text", .Text = "tle\x07 text\x1b["},
                     {.Kind = "text", .Text = "2J done\r\n"}}),
            "safe  text done\n");
  EXPECT_EQ(printed({{.Kind = "tool_output", .Text = "\x1b[31mred\x1b[0m\r"},
                     {.Kind = "tool_done", .Detail = "a\xc2\x85" "b", .OK = true},
                     {.Kind = "info", .Text = "\x07x"}}),
            "  | red\n  -> ok: ab\n\n[harness] x\n");
  // A character cut between two pieces comes out whole.
  EXPECT_EQ(printed({{.Kind = "text", .Text = "caf\xc3"}, {.Kind = "text", .Text = "\xa9"}}), "caf\u00e9");
  // A sequence left open when the answer ends does not swallow what follows.
  EXPECT_EQ(printed({{.Kind = "text", .Text = "a\x1b]8;;"}, {.Kind = "turn"}, {.Kind = "info", .Text = "next"}}),
            "a\n[harness] next\n");
}

TEST(PrintEventTest, ToolStartWithoutDetailThenItsArrow) {
  EXPECT_EQ(printed({{.Kind = "tool_start", .Tool = "write_file", .ToolID = "t1"},
                     {.Kind = "tool_done", .Tool = "write_file", .Detail = "wrote", .OK = true}}),
            "  -> ok: wrote\n");
}

TEST(PrintEventTest, LostOutputIsReportedOnce) {
  std::ostringstream out;
  EventPrinter p(out);
  int lost = 0;
  p.OnOutputLost([&] { ++lost; });
  p.printEvent({.Kind = "info", .Text = "a"});
  EXPECT_EQ(lost, 0);
  out.setstate(std::ios::badbit);  // what a write to a closed pipe leaves behind
  p.printEvent({.Kind = "text", .Text = "b"});
  p.printEvent({.Kind = "info", .Text = "c"});
  p.Finish();
  EXPECT_EQ(lost, 1);
}

// Each scenario runs in a child of its own: a process-directed signal may go to
// any thread that does not block it, and other tests of this binary leave threads.
// Gives how the child ended: its exit status, or 128 + the signal that ended it.
int inChild(int (*scenario)()) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(scenario());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// 0 when every step held, else the number of the failing step.
int cancelScenario() {
  std::atomic<int> calls{0};
  {
    InterruptSignals signals;
    signals.Start([&] { ++calls; });
    (void)::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 400 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (calls.load() != 1) return 3;
    // Later ones, of every kind, neither call again nor end the process.
    (void)::kill(::getpid(), SIGINT);
    (void)::kill(::getpid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (calls.load() != 1) return 4;
    signals.Stop();
    // Still blocked until the object goes; one that arrives now is dropped.
    (void)::kill(::getpid(), SIGINT);
  }
  sigset_t now;
  if (::pthread_sigmask(SIG_SETMASK, nullptr, &now) != 0) return 5;
  if (sigismember(&now, SIGINT) || sigismember(&now, SIGTERM) || sigismember(&now, SIGHUP)) return 6;
  return calls.load() == 1 ? 0 : 7;
}

// Before Start a signal ends the process as it would without the object.
int beforeStartScenario() {
  InterruptSignals signals;
  (void)::kill(::getpid(), SIGHUP);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return 1;
}

// After KeepUntilExit nothing ends the process by signal any more.
int keepScenario() {
  std::atomic<int> calls{0};
  auto signals = std::make_unique<InterruptSignals>();
  signals->Start([&] { ++calls; });
  signals->KeepUntilExit();
  signals.reset();
  (void)::kill(::getpid(), SIGINT);
  (void)::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return calls.load() == 1 ? 0 : 8;
}

TEST(InterruptSignalsTest, HowSignalsEnd) {
  EXPECT_EQ(inChild(cancelScenario), 0);
  EXPECT_EQ(inChild(beforeStartScenario), 128 + SIGHUP);
  EXPECT_EQ(inChild(keepScenario), 0);
}

}  // namespace
}  // namespace kest::cmd
