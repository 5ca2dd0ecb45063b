#include "chat/diff_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/test_util.h"
#include "display/sanitize.h"
#include "display/style.h"
#include "display/width.h"

namespace kest::chat {
namespace {

class DiffViewTest : public ::testing::Test {
 protected:
  void SetUp() override { display::SetColorEnabled(false); }
};

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// The view without its frame: each row's text between "│ " and " │", blanks on the
// right removed.
std::vector<std::string> inside(const std::string& box) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (start <= box.size()) {
    std::size_t nl = box.find('\n', start);
    std::string row = box.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? box.size() + 1 : nl + 1;
    if (row.rfind("│ ", 0) != 0) continue;  // top and bottom edges
    row = row.substr(std::string("│ ").size(), row.size() - 2 * std::string("│ ").size());
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(row);
  }
  return rows;
}

TEST_F(DiffViewTest, ComputeDiffSplitsRunsIntoLines) {
  EXPECT_EQ(computeDiff("a\nb\nc\n", "a\nB\nc\nd"),
            (std::vector<diffLine>{{' ', "a"}, {'-', "b"}, {'+', "B"}, {' ', "c"}, {'+', "d"}}));
  // A last line that gains its line feed is removed and added again.
  EXPECT_EQ(computeDiff("x\ny", "x\ny\n"), (std::vector<diffLine>{{' ', "x"}, {'-', "y"}, {'+', "y"}}));
  EXPECT_EQ(computeDiff("", ""), std::vector<diffLine>{});
}

TEST_F(DiffViewTest, Views) {
  std::string edited = numbered(1, 100);
  edited.replace(edited.find("line 50\n"), 8, "line fifty\n");
  struct Case {
    const char* name;
    std::string oldC, newC;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"new file", "", "one\ntwo\nthree\n", {"new f.txt  +3 -0", "+ one", "+ two", "+ three"}},
      {"empty new file", "", "", {"new f.txt  +1 -0", "+"}},
      {"one changed line of a hundred",
       numbered(1, 100),
       edited,
       {"edit f.txt  +1 -1", "  line 1", "  line 2", "  ⋮ 47 unchanged lines", "- line 50", "+ line fifty",
        "  line 51", "  line 52"}},
      {"identical", "a\nb\nc\nd\n", "a\nb\nc\nd\n", {"edit f.txt  +0 -0", "  a", "  b"}},
      {"run of exactly two is not folded", "a\nb\nc\n", "a\nb\nC\n",
       {"edit f.txt  +1 -1", "  a", "  b", "- c", "+ C"}},
      {"controls shown, not obeyed", "", "x\x1b[2Jy\r\n\u202e\rz", {"new f.txt  +2 -0", "+ x\\x1b[2Jy", "+ \\u202e\\rz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inside(renderFileDiff("f.txt", c.oldC, c.newC, 60)), c.want);
  }
}

TEST_F(DiffViewTest, CapsAtEightyLines) {
  auto rows = inside(renderFileDiff("big.txt", "", numbered(1, 200), 60));
  ASSERT_EQ(rows.size(), 82u);  // header, 80 lines, the note
  EXPECT_EQ(rows[80], "+ line 80");
  EXPECT_EQ(rows[81], "… 120 more lines");

  // Skipped unchanged lines count among those not shown.
  std::string oldC, newC;
  for (int i = 0; i < 100; ++i) {
    oldC += "same " + std::to_string(i) + "\nold " + std::to_string(i) + "\n" + "ctx a\nctx b\nctx c\n";
    newC += "same " + std::to_string(i) + "\nnew " + std::to_string(i) + "\n" + "ctx a\nctx b\nctx c\n";
  }
  rows = inside(renderFileDiff("f", oldC, newC, 60));
  // 600 lines in the list, 80 of them shown: the note counts the rest, folded
  // unchanged lines included.
  EXPECT_EQ(rows.back(), "… " + std::to_string(600 - 80) + " more lines");
}

TEST_F(DiffViewTest, LongLinesCutToFitTheBox) {
  const std::string longLine(100, 'x');
  auto rows = inside(renderFileDiff("f", "", longLine, 60));
  EXPECT_EQ(rows[1], "+ " + std::string(53, 'x') + "…");
  EXPECT_EQ(display::CellWidth(renderFileDiff("f", "", longLine, 60)), 60);
  // A narrow terminal still keeps 20 bytes; the box wraps them.
  std::string narrow = display::StripANSI(renderFileDiff("f", "", longLine, 10));
  EXPECT_EQ(std::count(narrow.begin(), narrow.end(), 'x'), 20);
  EXPECT_NE(narrow.find("…"), std::string::npos);
  EXPECT_EQ(display::CellWidth(narrow), 10);
  // Multi-byte characters are never split.
  rows = inside(renderFileDiff("f", "", std::string(60, 'a') + "é", 60));
  EXPECT_EQ(rows[1], "+ " + std::string(53, 'a') + "…");
  rows = inside(renderFileDiff("f", "", std::string(52, 'a') + "日本", 60));
  EXPECT_EQ(rows[1], "+ " + std::string(52, 'a') + "…");
  // A line that fits is not cut.
  rows = inside(renderFileDiff("f", "", std::string(53, 'a'), 60));
  EXPECT_EQ(rows[1], "+ " + std::string(53, 'a'));
}

// Whole boxes, no colour, against goldens: one edit with a fold, a long line and a
// wide character, at three widths.
TEST_F(DiffViewTest, Goldens) {
  std::string oldC = "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(\"hello\")\n}\n";
  for (int i = 0; i < 6; ++i) oldC += "// filler " + std::to_string(i) + "\n";
  std::string newC = oldC;
  newC.replace(newC.find("\"hello\""), 7, "\"hello, 世界 — a greeting long enough to be cut at sixty columns\"");
  newC += "// end\n";
  for (int width : {10, 60, 120}) {
    SCOPED_TRACE(width);
    const std::string golden = std::string(KEST_SOURCE_DIR) + "/tests/fixtures/diff_view/edit_w" +
                               std::to_string(width) + ".txt";
    EXPECT_EQ(renderFileDiff("cmd/main.go", oldC, newC, width) + "\n", testing::readFile(golden));
  }
}

// The styles the view is drawn in: the tag, path and counts of the header, the
// lines by kind, the fold marker, the note on lines not shown and the frame.
TEST(DiffViewColours, EachPieceInItsStyle) {
  display::SetColorEnabled(true);
  std::string oldC = "a\nb\n", newC = "a\nB\n";
  for (int i = 0; i < 100; ++i) oldC += "same\n", newC += "same\n";
  newC += "tail\n";
  const std::string edit = renderFileDiff("f.txt", oldC, newC, 60);
  std::string big;
  for (int i = 0; i < 90; ++i) big += "n\n";
  const std::string created = renderFileDiff("n.txt", "", big, 60);
  display::SetColorEnabled(false);

  const std::string green = "\x1b[38;2;0;230;118m", red = "\x1b[38;2;255;82;82m", dim = "\x1b[38;2;85;85;85m",
                    amber = "\x1b[38;2;255;215;64m", strong = "\x1b[1;38;2;224;224;224m",
                    frame = "\x1b[38;2;0;96;100m", reset = "\x1b[0m";
  struct Case {
    const std::string* view;
    std::string piece;
  };
  const Case cases[] = {
      {&edit, amber + "edit" + reset},
      {&edit, strong + "f.txt" + reset},
      {&edit, green + "+2" + reset},
      {&edit, red + "-1" + reset},
      {&edit, dim + "  a" + reset},
      {&edit, red + "- b" + reset},
      {&edit, green + "+ B" + reset},
      {&edit, dim + "  ⋮ 98 unchanged lines" + reset},
      {&edit, green + "+ tail" + reset},
      {&edit, frame + "╭"},
      {&edit, frame + "│" + reset},
      {&created, green + "new" + reset},
      {&created, green + "+90" + reset},
      {&created, red + "-0" + reset},
      {&created, dim + "… 10 more lines" + reset},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.view->find(c.piece), std::string::npos) << display::ShowControls(c.piece);
  }
}

}  // namespace
}  // namespace kest::chat
