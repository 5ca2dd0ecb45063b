/*
 * Checks thousands grouping and then the meter built on it: a fresh meter, the latest pair against
 * the totals, the colouring of the line and the closing summary. The colour switch is shared by
 * the whole process, so tests that compare Display output set it themselves first.
 */
#include "display/token_meter.h"

#include <gtest/gtest.h>

#include <limits>

#include "display/format.h"
#include "display/style.h"
#include "display/width.h"

namespace kest::display {
namespace {

using namespace std::chrono_literals;

TEST(FormatCommasTest, GroupsThousands) {
  struct Case {
    std::int64_t n;
    std::string_view want;
  };
  // The cases sit on both sides of each new comma, with inner zeros and both signs. The minimum
  // has no positive counterpart in 64 bits, so a formatter that simply negated its argument would
  // fail on it.
  const Case cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234, "1,234"},
      {99999, "99,999"},
      {123456789, "123,456,789"},
      {1000000, "1,000,000"},
      {-1234, "-1,234"},
      {-999, "-999"},
      {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatCommas(c.n), c.want) << c.n;
}

TEST(TokenMeterTest, FreshMeter) {
  SetColorEnabled(false);
  TokenMeter m;
  EXPECT_EQ(m.TotalSessionTokens(), 0);
  EXPECT_EQ(m.Display(), "turn billed: ~ | session billed: 0 (in 0 / out 0)");
}

TEST(TokenMeterTest, AddKeepsLastAndTotals) {
  SetColorEnabled(false);
  TokenMeter m;
  m.Add(1200, 34);
  EXPECT_EQ(m.Display(), "turn billed: 1,234 | session billed: 1,234 (in 1,200 / out 34)");
  m.Add(10, 2);
  EXPECT_EQ(m.LastInputTokens, 10);
  EXPECT_EQ(m.LastOutputTokens, 2);
  EXPECT_EQ(m.TotalSessionTokens(), 1246);
  EXPECT_EQ(m.Display(), "turn billed: 12 | session billed: 1,246 (in 1,210 / out 36)");
  // An empty increment still replaces the latest pair, so the turn falls back to "~" while the
  // totals stay.
  m.Add(0, 0);
  EXPECT_EQ(m.Display(), "turn billed: ~ | session billed: 1,246 (in 1,210 / out 36)");
}

TEST(TokenMeterTest, DisplayStylesEachPieceMuted) {
  TokenMeter m;
  m.Add(5, 6);
  SetColorEnabled(true);
  std::string coloured = m.Display();
  SetColorEnabled(false);
  const std::string muted = "\x1b[38;2;136;136;136m";
  std::size_t count = 0;
  for (std::size_t p = coloured.find(muted); p != std::string::npos; p = coloured.find(muted, p + 1)) ++count;
  // One opening code for each of the six pieces; the blanks between them are added outside the
  // styling.
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(StripANSI(coloured), m.Display());
}

TEST(TokenMeterTest, SessionSummary) {
  TokenMeter m;
  m.Add(1200, 34);
  m.Add(10, 2);
  EXPECT_EQ(m.SessionSummary(3min + 7900ms),
            "  Duration:       3m 7s\n  Billed tokens:  1,246  (in: 1,210  out: 36)");
  // 59,999 ms is cut to 59 s, not rounded up to a full minute.
  EXPECT_TRUE(m.SessionSummary(59999ms).starts_with("  Duration:       0m 59s\n"));
  EXPECT_TRUE(m.SessionSummary(2h + 5s).starts_with("  Duration:       120m 5s\n"));
}

}  // namespace
}  // namespace kest::display
