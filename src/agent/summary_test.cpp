/*
 * Checks the texts made from tool inputs and results, and the test for replies that stop before
 * the work is done. Each test walks a table of literal rows and compares with EXPECT_EQ, so one
 * failing row does not hide the rest. The input rows pass through the real decoders, which makes
 * them sensitive to changes in how tool input is read.
 */
#include "agent/summary.h"

#include <gtest/gtest.h>

#include "agent/unfinished.h"

namespace kest::agent {
namespace {

// The raw literals keep \n as a JSON escape, so the decoder turns "x\ny\n" into text with two
// newlines, counted as 3 lines. One bad element empties its whole list: deps [1,"x"] leaves just
// "node", and a check with a string port leaves no count at all.
TEST(SummaryTest, SummarizeInput) {
  struct Case {
    const char* tool;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"read_file", R"({"path":"src/a.go"})", "src/a.go"},
      {"list_files", R"({})", ""},
      {"delete_file", R"({"path":7})", ""},
      // Names match as the tools match them: the exact name first, then any case.
      {"delete_file", R"({"PATH":"x"})", "x"},
      {"run_shell", R"({"Command":"ls","command":"pwd"})", "pwd"},
      {"write_file", R"({"path":"a.go","content":"x\ny\n"})", "a.go (3 lines)"},
      {"write_file", R"({"path":"a.go","content":""})", "a.go (0 lines)"},
      {"write_file", R"({"content":"one"})", " (1 lines)"},
      {"write_file", R"({"path":"a","content":5})", "a (0 lines)"},
      {"search_code", R"({"query":"TODO"})", "TODO"},
      {"run_shell", R"({"command":"go test ./..."})", "go test ./..."},
      {"setup_project", R"({"language":"go","deps":["a","b"]})", "go: a, b"},
      {"setup_project", R"({"language":"go","deps":[]})", "go"},
      // A member that does not decode is empty, as it is for the tool.
      {"setup_project", R"({"language":"node","deps":[1,"x"]})", "node"},
      {"setup_project", R"({"Language":"go","DEPS":["a"]})", "go: a"},
      {"setup_project", R"({"deps":["x"]})", ": x"},
      {"verify_app", R"({"checks":[{},{}]})", "2 runtime checks"},
      {"verify_app", R"({"checks":[]})", "0 runtime checks"},
      {"verify_app", R"({"checks":{}})", ""},
      {"verify_app", R"({"checks":[{"port":"80"}]})", ""},
      {"verify_app", R"({"CHECKS":[{}]})", "1 runtime checks"},
      {"read_file", R"(["path"])", ""},
      {"read_file", R"({"path":"unclosed)", ""},
      {"other", R"({"path":"x"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(summarizeInput(c.tool, c.input), c.want) << c.tool << " " << c.input;
}

TEST(SummaryTest, SummarizeResult) {
  // Exactly at the limit: 120 bytes pass unchanged, and one more brings the cut and the dots.
  const std::string line120(120, 'a');
  // After 119 letters it makes 122 bytes; a plain cut at 120 would keep just its first byte, so
  // the text ends at 119.
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* tool;
    std::string result;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"verify_app", "[PASS] build\nAll verification steps passed.\n", true, "verification passed"},
      {"verify_app", "anything", false, "verification failed"},
      // An input that did not decode ran nothing.
      {"verify_app", "invalid input JSON: checks: expected array, got string", false,
       "invalid input JSON: checks: expected array, got string"},
      {"run_shell", "  exit code: 0\nhello\n", true, "exit code: 0"},
      // The whole result is trimmed, not its first line.
      {"read_file", "\n\n  first line  \nsecond", true, "first line  "},
      {"read_file", line120, true, line120},
      {"read_file", line120 + "b", true, line120 + "..."},
      // A character across byte 120 is left out whole.
      {"read_file", std::string(119, 'a') + euro, true, std::string(119, 'a') + "..."},
      {"read_file", "", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(summarizeResult(c.tool, c.result, c.ok), c.want) << c.result;
}

TEST(SummaryTest, LooksUnfinished) {
  struct Case {
    std::string text;
    bool want;
  };
  // Longer than the 240 bytes that count. Put after "Let me explain. " it makes 316 bytes, and the
  // last 240 start at byte 76, well past the phrase; put in front, it leaves " let me check"
  // inside them.
  const std::string filler(300, 'x');
  const Case cases[] = {
      {"", true},
      {"   \n", true},
      {"Here is the plan:", true},
      {"Here is the plan:  \n", true},
      {"Let Me check the files.", true},
      {"I'll write the tests now", true},
      {"Next, I need the config.", true},
      {"LET'S go", true},
      {"The answer is 42.", false},
      {"Outlet mechanics", false},  // "let m" without the space after "me"
      // Only the last 240 bytes count.
      {"Let me explain. " + filler, false},
      {filler + " let me check", true},
      {"Done — everything works.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksUnfinished(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kest::agent
