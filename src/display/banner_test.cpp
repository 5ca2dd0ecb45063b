/*
 * Checks the art, the tagline and the line layout on the plain banner, then ties the coloured form
 * to it by stripping the escape codes. The last test sets the process-wide colour switch itself,
 * so its outcome does not depend on the terminal it runs in.
 */
#include "display/banner.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "display/style.h"
#include "display/width.h"

namespace kest::display {
namespace {

TEST(BannerTest, ArtIsSixEqualLinesOfBlocksAndShadows) {
  const std::u32string allowed = U"█╗║╝═╚╔ ";
  const int width = CellWidth(bannerLines[0]);
  EXPECT_GT(width, 20);
  for (std::size_t i = 0; i < bannerLines.size(); ++i) {
    EXPECT_EQ(CellWidth(bannerLines[i]), width) << "line " << i;
    // One cell per character: a wide or a combining character would make the two counts differ.
    EXPECT_EQ(RuneCount(bannerLines[i]), static_cast<std::size_t>(width)) << "line " << i;
    for (std::size_t p = 0; p < bannerLines[i].size();) {
      DecodedRune d = DecodeRune(bannerLines[i], p);
      EXPECT_NE(allowed.find(d.rune), std::u32string::npos) << "line " << i << " byte " << p;
      // The step is the character's length in bytes, three for the block and line characters and
      // one for a blank, so p stays on a character start.
      p += d.width;
    }
  }
  // The last line is only the shadow of the letters' bottoms.
  EXPECT_EQ(std::string_view(bannerLines[5]).find("█"), std::string_view::npos);
}

TEST(BannerTest, TaglineFollowsTheVersion) {
  struct Case {
    std::string_view version, last;
  };
  const Case cases[] = {
      {"", "  shared local memory for every AI\n"},
      {"dev", "  shared local memory for every AI\n"},
      {"0.10.0", "  v0.10.0 · shared local memory for every AI\n"},
      {"v0.10.0", "  v0.10.0 · shared local memory for every AI\n"},
      {"vv1", "  vv1 · shared local memory for every AI\n"},
  };
  for (const Case& c : cases) {
    std::string plain = BannerPlain(c.version);
    // The two leading blanks matter in the first two cases: after a stray "v · " only one blank
    // would stand before "shared".
    EXPECT_TRUE(plain.ends_with(c.last)) << c.version << ":\n" << plain;
  }
}

TEST(BannerTest, PlainShape) {
  std::string plain = BannerPlain("0.10.0-alpha.7");
  ASSERT_TRUE(plain.starts_with("\n"));
  // Dropping the opening line feed keeps an empty first piece out of the count.
  std::vector<std::string> lines = Split(std::string_view(plain).substr(1), "\n");
  ASSERT_EQ(lines.size(), 8u);  // six art lines, the tagline, and "" after the last line feed
  EXPECT_EQ(lines.back(), "");
  for (std::size_t i = 0; i < 7; ++i) EXPECT_TRUE(lines[i].starts_with("  ")) << i;
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(lines[i], "  " + std::string(bannerLines[i]));
}

TEST(BannerTest, ColouredBannerIsThePlainOneWithSGR) {
  for (std::string_view v : {"", "dev", "0.10.0-alpha.7"}) {
    SetColorEnabled(true);
    std::string coloured = Banner(v);
    EXPECT_NE(coloured, BannerPlain(v));
    // Each hex pair becomes a decimal parameter: 22 is 34, d3 is 211 and ee is 238.
    EXPECT_NE(coloured.find("\x1b[38;2;34;211;238m"), std::string::npos);   // #22d3ee, first line
    EXPECT_NE(coloured.find("\x1b[38;2;192;132;252m"), std::string::npos);  // #c084fc, last line
    EXPECT_EQ(StripANSI(coloured), BannerPlain(v));
    SetColorEnabled(false);
    EXPECT_EQ(Banner(v), BannerPlain(v));
  }
}

}  // namespace
}  // namespace kest::display
