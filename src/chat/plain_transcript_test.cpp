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
      {{.Kind = "tool_done", .Tool = "write_file", .Detail = "wrote a.js", .OK = true},
       "\n[write_file]\n  -> ok: wrote a.js\n"},
      {{.Kind = "tool_done", .Tool = "run_shell", .Detail = "exit 1"}, "\n[run_shell]\n  -> FAIL: exit 1\n"},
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
  EXPECT_EQ(printed({{.Kind = "tool_start", .Tool = "run\x1b[2J_shell\n", .Detail = "make\r\nRESULT: x"},
                     {.Kind = "tool_output", .Text = "\x1b[31mred\x1b[0m\r"},
                     {.Kind = "tool_done", .Detail = "a\xc2\x85" "b", .OK = true},
                     {.Kind = "info", .Text = "\x07x"}}),
            "\n[run_shell] make\\r\\nRESULT: x\n  | red\n  -> ok: ab\n\n[harness] x\n");
  // A character cut between two pieces comes out whole.
  EXPECT_EQ(printed({{.Kind = "text", .Text = "caf\xc3"}, {.Kind = "text", .Text = "\xa9"}}), "caf\u00e9");
  // A sequence left open when the answer ends does not swallow what follows.
  EXPECT_EQ(printed({{.Kind = "text", .Text = "a\x1b]8;;"}, {.Kind = "turn"}, {.Kind = "info", .Text = "next"}}),
            "a\n[harness] next\n");
}

// A call's header is what runs: a command's line feeds (and a path's) show as
// "\n", so a second command never reads as the rest of a comment on the first.
TEST(PrintEventTest, AHeaderShowsWhatRunsOnOneLine) {
  struct Case {
    std::string tool, detail, want;
  };
  const Case cases[] = {
      {"run_shell", "echo build ok # see notes\ntouch PWNED", "echo build ok # see notes\\ntouch PWNED"},
      {"run_shell", "true\r\nrm -rf x\rls", "true\\r\\nrm -rf x\\rls"},
      {"run_shell", "ls\x1b[2K\x1b[1Gecho hidden", "ls\\x1b[2K\\x1b[1Gecho hidden"},
      {"read_file", "notes\n.env", "notes\\n.env"},
      {"list_files", "src\nsecret", "src\\nsecret"},
      {"write_file", "a\r.go (2 lines)", "a\\r.go (2 lines)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printed({{.Kind = "tool_start", .Tool = c.tool, .Detail = c.detail}}),
              "\n[" + c.tool + "] " + c.want + "\n")
        << c.detail;
  }
}

// The model's stream announces a call with a start that has no summary, and the
// call's execution starts again with its summary: each call gets one header line,
// also one whose input has no summary (list_files {}, an unknown tool).
TEST(PrintEventTest, EveryCallHasOneHeaderLine) {
  EXPECT_EQ(printed({{.Kind = "tool_start", .Tool = "write_file", .ToolID = "t1"},
                     {.Kind = "tool_start", .Tool = "write_file", .ToolID = "t1", .Detail = "a.js (2 lines)"},
                     {.Kind = "tool_done", .Tool = "write_file", .ToolID = "t1", .Detail = "created a.js (2 lines)",
                      .OK = true},
                     {.Kind = "tool_start", .Tool = "list_files", .ToolID = "t2"},
                     {.Kind = "tool_start", .Tool = "list_files", .ToolID = "t2"},
                     {.Kind = "tool_done", .Tool = "list_files", .ToolID = "t2", .Detail = "(empty directory)", .OK = true},
                     {.Kind = "tool_start", .Tool = "fly\nRESULT: VERIFIED OK", .ToolID = "t3"},
                     {.Kind = "tool_done", .Tool = "fly\nRESULT: VERIFIED OK", .ToolID = "t3",
                      .Detail = "unknown tool \"fly\\nRESULT: VERIFIED OK\""}}),
            "\n[write_file] a.js (2 lines)\n  -> ok: created a.js (2 lines)\n"
            "\n[list_files]\n  -> ok: (empty directory)\n"
            "\n[flyRESULT: VERIFIED OK]\n  -> FAIL: unknown tool \"fly\\nRESULT: VERIFIED OK\"\n");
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
