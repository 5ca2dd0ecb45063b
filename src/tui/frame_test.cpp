/*
 * Checks the frame functions as plain input and output, without a terminal. Tables of named cases
 * cover layout and drawing, comparing whole rows or exact byte strings, so even a redundant
 * carriage return counts; the reflow and printing tests call their functions directly.
 */
#include "tui/frame.h"

#include <gtest/gtest.h>

#include "display/sanitize.h"

namespace kest::tui {
namespace {

using Rows = std::vector<std::string>;

TEST(LayoutFrame, Cases) {
  struct Case {
    const char* name;
    std::string view;
    int width, height;
    Rows want;
  };
  // In the style case the first row closes with a reset and the second opens by replaying the bold
  // sequence, so each can be redrawn alone.
  const Case cases[] = {
      {"empty", "", 10, 5, {}},
      {"trailing line feed ends the line", "a\nb\n", 10, 5, {"a", "b"}},
      {"empty lines kept", "a\n\nb", 10, 5, {"a", "", "b"}},
      {"broken at the width", "abcdefg", 3, 5, {"abc", "def", "g"}},
      {"wide character not split", "ab日本", 3, 5, {"ab", "日", "本"}},
      {"combining mark stays", "e\u0301e\u0301e\u0301", 2, 5, {"e\u0301e\u0301", "e\u0301"}},
      {"tabs as blanks", "\tx", 10, 5, {"    x"}},
      {"only the bottom rows", "1\n2\n3\n4", 10, 2, {"3", "4"}},
      {"controls and non-SGR escapes dropped", "a\x1b[2Jb\rc\x07" "d\x1b]0;t\x07" "e", 10, 5, {"abcde"}},
      {"style carried over a break", "\x1b[1mabcd\x1b[0mef", 3, 5,
       {"\x1b[1mabc\x1b[0m", "\x1b[1md\x1b[0mef"}},
  };
  for (const Case& c : cases) EXPECT_EQ(LayoutFrame(c.view, c.width, c.height), c.want) << c.name;
}

TEST(DrawFrame, WritesOnlyWhatChanged) {
  struct Case {
    const char* name;
    Rows oldRows, newRows;
    std::string want;
  };
  // With one changed row the cursor still steps through the unchanged ones by CR LF, without
  // rewriting their text.
  const Case cases[] = {
      {"same frame writes nothing", {"a", "b"}, {"a", "b"}, ""},
      {"first frame", {}, {"a", "b"}, "\ra\x1b[K\r\nb\x1b[K\r"},
      {"one changed row", {"a", "b", "c"}, {"a", "B", "c"}, "\x1b[2A\r\r\nB\x1b[K\r\n\r"},
      {"grows", {"a"}, {"a", "b"}, "\r\r\nb\x1b[K\r"},
      {"shrinks: extra rows erased, cursor back on the last row", {"a", "b", "c"}, {"a"},
       "\x1b[2A\r\r\n\x1b[2K\r\n\x1b[2K\x1b[2A\r"},
      {"emptied", {"a", "b"}, {}, "\x1b[1A\r\x1b[2K\r\n\x1b[2K\x1b[1A\r"},
      {"a full row is not erased after", {}, {"abcd"}, "\rabcd\r"},
  };
  for (const Case& c : cases) {
    // Width 4 applies to every case: "abcd" fills it and gets no erase, while "a" does.
    EXPECT_EQ(display::ShowControls(DrawFrame(c.oldRows, c.newRows, 4)), display::ShowControls(c.want)) << c.name;
  }
}

TEST(DrawFrame, ReflowCountsWrappedRows) {
  const Rows rows = {"0123456789", "01234", "x"};
  EXPECT_EQ(RowsAboveAfterReflow(rows, 10, 10), 2);
  EXPECT_EQ(RowsAboveAfterReflow(rows, 10, 20), 2);  // wider: nothing re-wraps
  // Ten cells wrap to 3 rows and five to 2; "x" is the resting row and is not counted.
  EXPECT_EQ(RowsAboveAfterReflow(rows, 10, 4), 3 + 2);
  EXPECT_EQ(RowsAboveAfterReflow({}, 10, 4), 0);
}

TEST(PrintBytes, EndsEveryLineWithCRLF) {
  EXPECT_EQ(PrintBytes("a\nb"), "a\r\nb\r\n");
  // An existing CR LF is not doubled, while empty text still yields one line end.
  EXPECT_EQ(PrintBytes("a\r\n"), "a\r\n");
  EXPECT_EQ(PrintBytes(""), "\r\n");
}

}  // namespace
}  // namespace kest::tui
