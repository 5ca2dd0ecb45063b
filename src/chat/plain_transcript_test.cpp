#include "chat/plain_transcript.h"

#include <sstream>

#include <gtest/gtest.h>

namespace kest::chat {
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

}  // namespace
}  // namespace kest::chat
