#include "cmd/do_cmd.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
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

// The body runs in a child of its own: a process-directed signal may go to any
// thread that does not block it, and other tests of this binary leave threads.
// Gives the child's exit status: 0 when every step held, else the failing step.
int interruptScenario() {
  std::atomic<int> calls{0};
  {
    InterruptSignals signals;
    // Blocked from the start: a signal before Start waits for the thread.
    if (::kill(::getpid(), SIGTERM) != 0) return 2;
    signals.Start([&] { ++calls; });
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

TEST(InterruptSignalsTest, FirstSignalCancelsLaterOnesAreSwallowed) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(interruptScenario());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kest::cmd
