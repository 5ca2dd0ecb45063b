#include "markdown/render.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_util.h"
#include "display/sanitize.h"
#include "display/style.h"
#include "display/width.h"

namespace kest::markdown {
namespace {

class MarkdownTest : public ::testing::Test {
 protected:
  void TearDown() override { display::SetColorEnabled(false); }

  static std::string render(std::string_view md, int width, bool colour = false) {
    display::SetColorEnabled(colour);
    auto r = Render(md, Options{width, display::Background::Dark});
    EXPECT_TRUE(r.has_value());
    return r.value_or("");
  }
};

std::string fixture(const std::string& name) {
  return testing::readFile(std::string(KEST_SOURCE_DIR) + "/tests/fixtures/markdown/" + name);
}

// A reply with nested lists, known and unknown code, a table, an over-wide word
// and control characters in code and links, without colour, at two widths.
TEST_F(MarkdownTest, Goldens) {
  const std::string md = fixture("reply.md");
  ASSERT_FALSE(md.empty());
  for (int width : {40, 80}) {
    SCOPED_TRACE(width);
    EXPECT_EQ(render(md, width), fixture("reply_w" + std::to_string(width) + ".txt"));
  }
}

TEST_F(MarkdownTest, WrappedLinesFitTheWidth) {
  const std::string md = fixture("reply.md");
  for (int width : {40, 57, 80, 100}) {
    const std::string out = render(md, width);
    std::size_t start = 0;
    bool inCode = false;
    while (start < out.size()) {
      std::size_t nl = out.find('\n', start);
      std::string line = out.substr(start, nl - start);
      start = nl + 1;
      // Code keeps its lines as written.
      if (line.rfind("  func", 0) == 0) inCode = true;
      if (line == "  }") inCode = false;
      if (!inCode) {
        EXPECT_LE(display::CellWidth(line), width) << line;
      }
    }
  }
}

TEST_F(MarkdownTest, ColourOnlyFromTheRenderer) {
  const std::string md = fixture("reply.md");
  // Colour off: no escape sequence at all.
  EXPECT_EQ(render(md, 80).find('\x1b'), std::string::npos);
  // Colour on: styled, but the document's own controls are gone: what is left
  // after removing SGR sequences has no ESC, BEL or the injected title.
  const std::string coloured = render(md, 80, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  const std::string text = display::StripANSI(coloured);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
  EXPECT_EQ(coloured.find("\x1b]"), std::string::npos);
  EXPECT_EQ(coloured.find("\x1b[2J"), std::string::npos);
  // Every escape the renderer writes is an SGR sequence.
  for (std::size_t at = coloured.find('\x1b'); at != std::string::npos; at = coloured.find('\x1b', at + 1)) {
    std::size_t end = at + display::EscapeLength(coloured, at);
    ASSERT_EQ(coloured[at + 1], '[');
    ASSERT_EQ(coloured[end - 1], 'm') << display::ShowControls(coloured.substr(at, end - at));
  }
}

TEST_F(MarkdownTest, CodeHighlighting) {
  // A known language is highlighted, an unknown one and an over-large block are
  // shown plain, and the code's text is the same in all cases.
  const std::string go = render("```go\nfunc main() {}\n```\n", 80, true);
  EXPECT_NE(go.find('\x1b'), std::string::npos);
  EXPECT_EQ(display::StripANSI(go), "  func main() {}\n");
  EXPECT_EQ(render("```nosuchlang\nfunc main() {}\n```\n", 80, true), "  func main() {}\n");
  EXPECT_EQ(render("```\nplain\n```\n", 80, true), "  plain\n");
  std::string big = "```go\n";
  for (int i = 0; i < 3000; ++i) big += "x := 1 // a line of some length\n";
  big += "```\n";
  EXPECT_EQ(render(big, 80, true).find('\x1b'), std::string::npos);
}

TEST_F(MarkdownTest, SmallCases) {
  struct Case {
    const char* md;
    int width;
    const char* want;
  };
  const Case cases[] = {
      {"", 40, ""},
      {"plain words that wrap at a narrow width", 12, "plain words\nthat wrap at\na narrow\nwidth\n"},
      {"**bold** _it_ `co de` ~~gone~~", 40, "bold it co de gone\n"},
      {"[text](http://u) and <http://auto.example> and [http://same](http://same)", 80,
       "text (http://u) and http://auto.example and http://same\n"},
      {"![alt text](pic.png)", 40, "[image: alt text] (pic.png)\n"},
      {"- a\n- b\n\n  para\n", 40, "• a\n\n• b\n\n  para\n"},
      {"8. eight\n9. nine\n10. ten\n", 40, " 8. eight\n 9. nine\n10. ten\n"},
      {"> q1\n>\n> q2\n", 40, "│ q1\n│\n│ q2\n"},
      {"a\n\n***\n\nb", 3, "a\n\n──────────\n\nb\n"},  // never narrower than 10
      {"| a |\n|---|\n| 日本語 |\n", 40, "┌────────┐\n│ a      │\n├────────┤\n│ 日本語 │\n└────────┘\n"},
      {"<div>\nraw html\n</div>\n", 40, "<div>\nraw html\n</div>\n"},
      {"tab\there", 40, "tab here\n"},
      {"> a <span\n> class='x'> b\n", 40, "│ a <span class='x'> b\n"},
      {"- item <b\n  id=1>bold</b> end\n", 40, "• item <b id=1>bold</b> end\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.md, c.width), c.want) << c.md;
}

TEST_F(MarkdownTest, WideTablesGiveWay) {
  const std::string md =
      "| name | description |\n|---|---|\n| x | " + std::string(200, 'w') + " |\n| y | short words in a long cell |\n";
  const std::string out = render(md, 40);
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    EXPECT_EQ(display::CellWidth(out.substr(start, nl - start)), 40) << out;
    start = nl + 1;
  }
}

// Replies nested far deeper than anyone writes: each renders, its words survive,
// and the output stays about as large as the input (deep levels are laid out flat
// instead of indenting every line once per level).
TEST_F(MarkdownTest, DeepNestingStaysBounded) {
  auto repeated = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  struct Case {
    const char* name;
    std::string md;
    std::string word;  // a word of the innermost level
  };
  const Case cases[] = {
      {"block quotes", repeated(">", 100000) + " deepest", "deepest"},
      {"lists", repeated("- ", 20000) + "deepest", "deepest"},
      {"quotes holding lists", repeated("> - ", 20000) + "deepest", "deepest"},
      {"emphasis", repeated("*", 100000) + "deepest" + repeated("*", 100000), "deepest"},
      {"images", repeated("![a", 20000) + "deepest" + repeated("](u)", 20000), "deepest"},
      {"quoted code block", repeated(">", 100) + " ```\n" + repeated(">", 100) + " deepest\n", "deepest"},
      // Every line the parser reads checks each open level: many lines continuing
      // a deep one cost lines × depth unless the depth is capped before parsing.
      {"quotes continued lazily", repeated("> ", 100000) + "x\n" + repeated("y\n", 50000) + "deepest", "deepest"},
      {"lists continued lazily", repeated("- ", 100000) + "x\n" + repeated("y\n", 50000) + "deepest", "deepest"},
      {"lists continued by indentation", repeated("- ", 100000) + "x\n" + repeated(repeated(" ", 64) + "y\n", 4000) +
       "deepest", "deepest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool colour : {false, true}) {
      const std::string out = render(c.md, 80, colour);
      EXPECT_NE(display::StripANSI(out).find(c.word), std::string::npos);
      EXPECT_LT(out.size(), 40 * c.md.size() + 4096);
    }
  }
  // Nesting that people do write is drawn in full.
  EXPECT_EQ(render("- a\n  - b\n    > q\n", 40), "• a\n  ◦ b\n    │ q\n");
}

}  // namespace
}  // namespace kest::markdown
