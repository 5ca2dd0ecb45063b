#include "base/toml_depth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kest {
namespace {

// "a.a.….a" with n parts.
std::string dotted(std::size_t n) {
  std::string s = "a";
  for (std::size_t i = 1; i < n; ++i) s += ".a";
  return s;
}

// n inline tables, one inside the other: "{a = {a = … 1 …}}".
std::string inlineTables(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "{a = ";
  s += "1";
  return s + std::string(n, '}');
}

std::string tooDeep(int line) {
  return "line " + std::to_string(line) + ": keys and tables nest more than 128 levels deep";
}

TEST(TomlDepth, CountsHeadersKeysAndValues) {
  struct Case {
    std::string name;
    std::string text;
    int failLine;  // 0: accepted
  };
  const Case cases[] = {
      {"header at the limit", "[" + dotted(128) + "]\n", 0},
      {"header past the limit", "[" + dotted(129) + "]\n", 1},
      {"array-of-tables header at the limit", "[[" + dotted(127) + "]]\n", 0},
      {"array-of-tables header past the limit", "[[" + dotted(128) + "]]\n", 1},
      {"spaced header past the limit", "[ " + dotted(64) + " . " + dotted(65) + " ]\n", 1},
      {"dotted key at the limit", dotted(128) + " = 1\n", 0},
      {"dotted key past the limit", "\n\n" + dotted(129) + " = 1\n", 3},
      {"header and key together past the limit", "[" + dotted(100) + "]\n" + dotted(29) + " = 1\n", 2},
      {"a later header starts again", "[" + dotted(100) + "]\n[b]\n" + dotted(100) + " = 1\n", 0},
      {"inline tables at the limit", "x = " + inlineTables(127) + "\n", 0},
      {"inline tables past the limit", "x = " + inlineTables(128) + "\n", 1},
      {"dotted keys inside inline tables", "x = {" + dotted(64) + " = {" + dotted(64) + " = 1}}\n", 1},
      {"arrays at the limit", "x = " + std::string(127, '[') + std::string(127, ']') + "\n", 0},
      {"arrays past the limit", "x = " + std::string(128, '[') + std::string(128, ']') + "\n", 1},
      {"arrays over several lines", "x = [\n  [\n" + std::string(127, '[') + "\n" + std::string(129, ']') + "\n",
       3},
      {"tables in an array after a comma", "x = [1, " + inlineTables(127) + "]\n", 1},
      {"an empty table then a deep key", "x = {}\n" + dotted(129) + " = 1\n", 2},
  };
  for (const Case& c : cases) {
    Status got = CheckTomlDepth(c.text);
    if (c.failLine == 0) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), tooDeep(c.failLine)) << c.name;
    }
  }
}

// Dots and brackets inside strings, comments and plain values are no nesting, and
// the scan does not lose its place after them.
TEST(TomlDepth, StringsCommentsAndValuesAreNotNesting) {
  const std::string deep = "[" + dotted(129) + "]\n";
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"quoted key", "\"" + dotted(300) + "\" = 1\n"},
      {"literal key", "'" + dotted(300) + "' = 1\n"},
      {"quoted header part", "[\"" + dotted(300) + "\".b]\n"},
      {"string value", "x = \"" + dotted(300) + " [[[ {{{\"\n"},
      {"escaped quote", "x = \"\\\" " + dotted(300) + "\"\n"},
      {"comment", "# [" + dotted(300) + "]\nx = 1 # " + std::string(300, '[') + "\n"},
      {"floats and dates", "x = [1.5, 2.5e3, 1979-05-27T07:32:00Z, 1979-05-27 07:32:00]\n"},
      {"multi-line basic", "x = \"\"\"\n" + deep + "\"\"\"\n"},
      {"multi-line literal", "x = '''\n" + deep + "'''\n"},
      {"line-ending backslash", "x = \"\"\"a \\\n" + deep + "\"\"\"\n"},
  };
  for (const Case& c : cases) {
    Status got = CheckTomlDepth(c.text);
    EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    // What follows each of them is still seen, on the right line.
    const int next = 1 + static_cast<int>(std::count(c.text.begin(), c.text.end(), '\n'));
    Status after = CheckTomlDepth(c.text + deep);
    ASSERT_FALSE(after) << c.name;
    EXPECT_EQ(after.error().message(), tooDeep(next)) << c.name;
  }
  // A multi-line string may end in up to five quotes, the first two its own; taking
  // the first three as its end would start a string where there is none.
  for (const char* end : {R"(""")", R"("""")", R"(""""")"}) {
    Status got = CheckTomlDepth(std::string(R"(x = ["""a)") + end + R"(, """b"""])" + "\n" + deep);
    ASSERT_FALSE(got) << end;
    EXPECT_EQ(got.error().message(), tooDeep(2)) << end;
  }
}

}  // namespace
}  // namespace kest
