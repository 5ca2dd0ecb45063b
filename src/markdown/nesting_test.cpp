/*
 * Runs CapNesting over a table of inputs and compares each result with the exact text expected.
 * Most inputs are built from kMaxNesting, so they sit just below, at or past the limit. The cases
 * cover both the markers that must go and the text that must come through byte for byte, such as
 * thematic breaks and mixed line endings.
 */
#include "markdown/nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace kest::markdown {
namespace {

std::string repeated(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(CapNesting, DropsTheMarkersPastTheCap) {
  // Cases that use cap / 2 repeat a piece worth two levels, so they reach the cap exactly only
  // while kMaxNesting is even.
  const int cap = kMaxNesting;
  const std::string kept = repeated("> ", cap);
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // In the tab case the blank and the first tab together reach column 4 and each further tab adds
  // four. With a cap of 4, two tabs end at column 8, which is four levels of two columns.
  const Case cases[] = {
      {"quotes at the cap", kept + "x", kept + "x"},
      {"quotes past the cap", kept + "> > >x", kept + "x"},
      {"quotes without blanks", repeated(">", cap + 100) + "x", repeated(">", cap) + "x"},
      {"bullets", repeated("- ", cap) + "+ * -   x", repeated("- ", cap) + "  x"},
      {"ordered with a dot", repeated("1. ", cap) + "12. x", repeated("1. ", cap) + "x"},
      {"ordered with a parenthesis", repeated("3) ", cap + 1), repeated("3) ", cap)},
      {"an empty item at the end", repeated("+ ", cap) + "-", repeated("+ ", cap)},
      {"quotes holding lists", repeated("> - ", cap / 2) + "> x", repeated("> - ", cap / 2) + "x"},
      {"what follows stays what it was", kept + "> ```\n" + kept + "> # title", kept + "```\n" + kept + "# title"},
      // Two columns of indentation stand for a list level continued from a line above.
      {"indentation below the cap", std::string(2 * cap - 2, ' ') + "- x", std::string(2 * cap - 2, ' ') + "- x"},
      {"indentation at the cap", std::string(2 * cap, ' ') + "- x", std::string(2 * cap, ' ') + "x"},
      {"tabs count to the next multiple of four", " " + std::string(cap / 2, '\t') + "> x",
       " " + std::string(cap / 2, '\t') + "x"},
      {"indentation between markers", repeated(">   ", cap / 2) + "> x", repeated(">   ", cap / 2) + "x"},
      {"every line on its own", kept + "> a\n" + kept + "> b\r\n" + kept + "> c\r" + kept + "> d",
       kept + "a\n" + kept + "b\r\n" + kept + "c\r" + kept + "d"},
      // Not markers, or not at the start of the line: left alone.
      {"a thematic break", repeated("- ", cap + 10), repeated("- ", cap + 10)},
      {"a thematic break in a quote", kept + "* * *", kept + "* * *"},
      {"a thematic break after dropped items", kept + "* * - - -", kept + "- - -"},
      {"items ending in a NUL", kept + "- - " + std::string(1, '\0'), kept + std::string(1, '\0')},
      {"a dash without a blank", kept + "-x", kept + "-x"},
      {"ten digits", kept + "1234567890. x", kept + "1234567890. x"},
      {"markers inside text", "text " + repeated("> - ", cap), "text " + repeated("> - ", cap)},
      {"nesting that people write", "- a\n  - b\n    > c\n    > 1. d\n", "- a\n  - b\n    > c\n    > 1. d\n"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(CapNesting(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace kest::markdown
