#include "display/style.h"

#include <gtest/gtest.h>

#include "display/styles.h"
#include "display/width.h"

namespace kest::display {
namespace {

TEST(CellWidthTest, CountsCellsNotBytes) {
  struct Case {
    std::string_view text;
    int want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"é", 1},                              // two bytes, one cell
      {"e\xcc\x81", 1},                      // e + combining acute
      {"日本", 4},                           // wide
      {"\x1b[1;38;2;0;188;212mhi\x1b[0m", 2},  // SGR takes no room
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},  // OSC 8 hyperlink
      {"a\xff" "b", 3},                      // a bad byte shows as one U+FFFD
      {"ab\nabcd\nc", 4},                    // the widest line
  };
  for (const Case& c : cases) EXPECT_EQ(CellWidth(c.text), c.want) << c.text;
}

TEST(StripANSITest, RemovesEscapeSequencesOnly) {
  EXPECT_EQ(StripANSI("\x1b[1mbold\x1b[0m plain \x1b]0;title\a日本"), "bold plain 日本");
  EXPECT_EQ(StripANSI("cut \x1b[38;2"), "cut ");
}

class StyleTest : public ::testing::Test {
 protected:
  void TearDown() override { SetColorEnabled(false); }
};

TEST_F(StyleTest, ForegroundBoldItalicAsOneSGR) {
  SetColorEnabled(true);
  EXPECT_EQ(Style().Foreground("#00BCD4").Bold().Render("hi"), "\x1b[1;38;2;0;188;212mhi\x1b[0m");
  EXPECT_EQ(Style().Italic().Render("x"), "\x1b[3mx\x1b[0m");
  EXPECT_EQ(Style().Render("plain"), "plain");
  EXPECT_EQ(Style().Foreground("cyan").Render("bad colour"), "bad colour");
}

TEST_F(StyleTest, NoEscapeCodesWhenColourIsOff) {
  SetColorEnabled(false);
  EXPECT_EQ(ErrorStyle.Render("✗ failed"), "✗ failed");
  EXPECT_EQ(AccentStyle.Render("a\r\nb"), "a\nb");
}

TEST_F(StyleTest, StylesEachLineAndLeavesEmptyLinesBare) {
  SetColorEnabled(true);
  EXPECT_EQ(Style().Foreground("#FF5252").Render("a\n\nb"),
            "\x1b[38;2;255;82;82ma\x1b[0m\n\n\x1b[38;2;255;82;82mb\x1b[0m");
}

TEST_F(StyleTest, BoxEnclosesAllLines) {
  SetColorEnabled(false);
  EXPECT_EQ(PrimaryBoxStyle.Render("ab\nc"),
            "╭────╮\n"
            "│ ab │\n"
            "│ c  │\n"
            "╰────╯");
  // A trailing line feed is an empty last line inside the box.
  EXPECT_EQ(PrimaryBoxStyle.Render("日本\n"),
            "╭──────╮\n"
            "│ 日本 │\n"
            "│      │\n"
            "╰──────╯");
  EXPECT_EQ(Style().RoundedBorder().Render(""), "╭╮\n││\n╰╯");
}

TEST_F(StyleTest, BoxMeasuresStyledContentByWhatShows) {
  SetColorEnabled(true);
  std::string inner = HighlightStyle.Render(" 1.") + "  msg\n" + DimStyle.Render("2025-03-07 14:05:09");
  std::string boxed = PrimaryBoxStyle.Render(inner);
  SetColorEnabled(false);
  std::string plain = PrimaryBoxStyle.Render(StripANSI(inner));
  EXPECT_EQ(StripANSI(boxed), plain);
  EXPECT_NE(boxed.find("\x1b[38;2;0;188;212m╭"), std::string::npos);  // coloured border
}

TEST_F(StyleTest, WidthWrapsAndFills) {
  SetColorEnabled(false);
  Style box = Style().RoundedBorder().Padding(0, 1).Width(10);  // 8 cells of text
  EXPECT_EQ(box.Render("hello world foo"),
            "╭──────────╮\n"
            "│ hello    │\n"
            "│ world    │\n"
            "│ foo      │\n"
            "╰──────────╯");
  EXPECT_EQ(box.Render("abcdefghijkl"),
            "╭──────────╮\n"
            "│ abcdefgh │\n"
            "│ ijkl     │\n"
            "╰──────────╯");
  // Wide characters never straddle the edge.
  EXPECT_EQ(Style().Width(3).Render("日本語"), "日 \n本 \n語 ");
  EXPECT_EQ(Style().Width(6).Render("ab"), "ab    ");
}

// A styled line that the width wraps keeps its colour on every row, and each row
// closes what it opened so nothing bleeds into the padding.
TEST_F(StyleTest, WrappedStyledTextKeepsItsColourOnEveryRow) {
  SetColorEnabled(false);
  const std::string dim = "\x1b[2m", reset = "\x1b[0m";
  EXPECT_EQ(Style().Width(5).Render(dim + "aaaa bbbb cccc" + reset),
            dim + "aaaa" + reset + " \n" + dim + "bbbb" + reset + " \n" + dim + "cccc" + reset + " ");
  // Text after a reset on a later row stays plain.
  EXPECT_EQ(Style().Width(5).Render(dim + "aaaa" + reset + " bbbb"), dim + "aaaa" + reset + " \nbbbb ");
}

TEST_F(StyleTest, PaddingAddsRowsAndColumns) {
  SetColorEnabled(false);
  EXPECT_EQ(Style().Padding(1, 2).Render("x"), "     \n  x  \n     ");
  EXPECT_EQ(Style().Padding(0, 0, 0, 1).Render("a\tb"), " a    b");
}

TEST_F(StyleTest, RenderingLeavesTheStyleAlone) {
  constexpr Style s = Style().Foreground("#123456").Width(5);
  SetColorEnabled(false);
  (void)s.Render("some long text");
  EXPECT_EQ(s.GetWidth(), 5);
  EXPECT_TRUE(s.GetForeground().set);
  EXPECT_EQ(s.GetForeground().r, 0x12);
}

}  // namespace
}  // namespace kest::display
