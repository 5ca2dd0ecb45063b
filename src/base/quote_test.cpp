/*
 * Runs Quote and FormatDuration over tables of inputs paired with the exact text expected. Both
 * tests share one shape: a local Case type, an array of rows, and a loop whose EXPECT_EQ carries
 * on after a mismatch, so one run reports each row that is wrong.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <limits>

namespace kest {
namespace {

using namespace std::string_literals;

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    // A std::string rather than a C string, because one row starts with a NUL byte; its s suffix
    // keeps that byte and what follows it.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x1b\x7f"s, R"("\x00\x1b\x7f")"},  // other ASCII controls as \x
      {"\xff\xfe", R"("\xff\xfe")"},             // ill-formed bytes, one escape each
      {"\xe2\x82" "!", R"("\xe2\x82!")"},        // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},     // encoded surrogate
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},  // é € 😀 printable
      {"e\xcc\x81", "\"e\xcc\x81\""},            // combining mark is printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},      // a real U+FFFD is printable
      {"\xc2\x85", R"("\u0085")"},               // C1 control
      {"\xc2\xa0", R"("\u00a0")"},               // no-break space: only ASCII space prints
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\x8b", R"("\u200b")"},           // format character
      {"\xee\x80\x80", R"("\ue000")"},           // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},   // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},   // unassigned
  };
  // PrintToString escapes the input, so control and ill-formed bytes stay readable in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(QuoteTest, FormatDurationMatchesGo) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    std::string want;
  };
  // Rows sit on both sides of a unit change: 999 stays in ns, 1'000 becomes 1µs. The lowest int64
  // has a magnitude one above the highest, hence the final 808 against 807; negating it in int64
  // would overflow.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\xc2\xb5s"},
      {1'500, "1.5\xc2\xb5s"},
      {1'000'000, "1ms"},
      {1'500'000, "1.5ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {1'500'000'000, "1.5s"},
      {59'999'999'999, "59.999999999s"},
      {61'000'000'000, "1m1s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {7'200'000'000'000, "2h0m0s"},
      {3'600'500'000'000, "1h0m0.5s"},
      {-1'500'000, "-1.5ms"},
      {-90'000'000'000, "-1m30s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  // Coarser units convert implicitly, since milliseconds to nanoseconds loses nothing.
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(2500)), "2.5s");
}

}  // namespace
}  // namespace kest
