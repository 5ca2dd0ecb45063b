/*
 * Checks the wall-clock time class against fixed RFC 3339 texts, the C library's gmtime_r and its
 * own inverse operations. Most tests build an instant from Unix seconds or civil fields, then read
 * it back through a formatter, field getters or subtraction, so one expectation usually covers
 * both directions. Parsing is tested by formatting the result again, and failures by comparing the
 * whole message. Tests whose output depends on the local zone hold a guard that sets TZ, which is
 * process-wide state, until the test ends.
 */
#include "base/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kest {
namespace {

using std::chrono::nanoseconds;

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // stop being valid once the environment changes. tzset then makes the C library reread TZ, which
  // localtime_r need not do by itself.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Runs also when a failed ASSERT returns early from the test, so later tests see the zone they
  // started with.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all. That differs from TZ being set to an empty string, so the
  // destructor has to unset it in the one case and set it in the other.
  std::optional<std::string> old_;
};

TEST(TimeTest, ZeroTimeIsYearOne) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(t.Year(), 1);
  EXPECT_EQ(t.Month(), 1);
  EXPECT_EQ(t.Day(), 1);
  EXPECT_EQ(t.Weekday(), 1);  // Monday
  EXPECT_EQ(t.YearDay(), 1);
  EXPECT_EQ(t.Unix(), -62135596800);
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  // Still zero when shown in another offset, and earlier than any real time.
  EXPECT_TRUE(t.In(3600).IsZero());
  // One hour west of the zero instant falls before year 1, so the calendar code must handle
  // negative local seconds and a year 0.
  EXPECT_EQ(t.In(-3600).FormatRFC3339(), "0000-12-31T23:00:00-01:00");
}

TEST(TimeTest, CalendarFieldsAgreeWithTheCLibrary) {
  // Every 86400*7+3607 seconds from year 1 to 9999: day, weekday and leap-year
  // arithmetic against gmtime_r's proleptic Gregorian calendar.
  for (std::int64_t s = -62135596800; s < 253402300800; s += 86400 * 7 + 3607) {
    // The extra 3607 seconds in the step shift the clock by 1:00:07 each round, so hours, minutes
    // and seconds vary too, and the weekday moves on after about 24 rounds. ASSERT stops at the
    // first mismatch instead of reporting up to half a million, and the streamed s names the
    // failing instant.
    const Time t = Time::FromUnix(s);
    const time_t tt = static_cast<time_t>(s);
    struct tm tm;
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    ASSERT_EQ(t.Year(), tm.tm_year + 1900) << s;
    ASSERT_EQ(t.Month(), tm.tm_mon + 1) << s;
    ASSERT_EQ(t.Day(), tm.tm_mday) << s;
    ASSERT_EQ(t.Hour(), tm.tm_hour) << s;
    ASSERT_EQ(t.Minute(), tm.tm_min) << s;
    ASSERT_EQ(t.Second(), tm.tm_sec) << s;
    ASSERT_EQ(t.Weekday(), tm.tm_wday) << s;
    ASSERT_EQ(t.YearDay(), tm.tm_yday + 1) << s;
    // The inverse direction: the fields just checked must lead back to the same instant.
    ASSERT_EQ(Time::FromCivil(t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second()), t) << s;
  }
}

TEST(TimeTest, FormatRFC3339) {
  struct Case {
    Time t;
    std::string nano, plain;
  };
  const Case cases[] = {
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(0, 500'000'000), "1970-01-01T00:00:00.5Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(0, 120'000'000), "1970-01-01T00:00:00.12Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(0, 1), "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(0).In(5 * 3600 + 1800), "1970-01-01T05:30:00+05:30", "1970-01-01T05:30:00+05:30"},
      {Time::FromUnix(0, 7).In(-8 * 3600), "1969-12-31T16:00:00.000000007-08:00", "1969-12-31T16:00:00-08:00"},
      {Time::FromCivil(2024, 2, 29, 23, 59, 59, 999'999'999), "2024-02-29T23:59:59.999999999Z",
       "2024-02-29T23:59:59Z"},
      {Time::FromCivil(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.plain);
  }
  // The offset changes the fields, not the instant.
  const Time t = Time::FromUnix(0).In(-8 * 3600);
  EXPECT_EQ(t.Year(), 1969);
  EXPECT_EQ(t.Day(), 31);
  EXPECT_EQ(t.Hour(), 16);
  EXPECT_EQ(t.Unix(), 0);
  EXPECT_EQ(t, Time::FromUnix(0));
}

TEST(TimeTest, FromCivilNormalises) {
  EXPECT_EQ(Time::FromCivil(2023, 13, 1).FormatRFC3339(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromCivil(2024, 3, 0).FormatRFC3339(), "2024-02-29T00:00:00Z");
  // Hour 25 carries to 01:00:00 on January 2, and second -1 then borrows back to 00:59:59.
  EXPECT_EQ(Time::FromCivil(2024, 1, 1, 25, 0, -1).FormatRFC3339(), "2024-01-02T00:59:59Z");
  // Midnight at +01:00 is 23:00 UTC on the day before, so the offset is subtracted from the civil
  // reading.
  EXPECT_EQ(Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 3600).Unix(), Time::FromCivil(2023, 12, 31, 23).Unix());
}

TEST(TimeTest, UnixConversionsAndArithmetic) {
  // Negative input must round down, not toward zero: -1 ms is stored as second -1 plus 999,000,000
  // ns, which keeps the nanoseconds in 0 to 999,999,999.
  const Time ms = Time::FromUnixMilli(-1);
  EXPECT_EQ(ms.FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(ms.UnixMilli(), -1);
  EXPECT_EQ(ms.UnixNano(), -1'000'000);
  EXPECT_EQ(Time::FromUnixNano(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnix(5, -1).FormatRFC3339Nano(), "1970-01-01T00:00:04.999999999Z");
  EXPECT_EQ(Time::FromUnix(0, 2'500'000'000).FormatRFC3339Nano(), "1970-01-01T00:00:02.5Z");

  const Time base = Time::FromUnix(100, 100).In(3600);
  // 100 ns minus 200 ns is below zero, so a second is borrowed: 100 s becomes 99 s and the
  // nanoseconds 999,999,900.
  const Time earlier = base.Add(nanoseconds(-200));
  EXPECT_EQ(earlier.Unix(), 99);
  EXPECT_EQ(earlier.Nanosecond(), 999'999'900);
  EXPECT_EQ(earlier.Offset(), 3600);
  // 100.0000001 s plus 1.9 s is 101.9000001 s, or 00:01:41.9000001 in UTC, shown one hour later at
  // +01:00.
  EXPECT_EQ(base.Add(std::chrono::milliseconds(1900)).FormatRFC3339Nano(), "1970-01-01T01:01:41.9000001+01:00");
  EXPECT_EQ(base.Sub(earlier), nanoseconds(200));
  EXPECT_EQ(earlier.Sub(base), nanoseconds(-200));
  EXPECT_TRUE(earlier.Before(base));
  EXPECT_TRUE(base.After(earlier));
  EXPECT_TRUE(base.Equal(base.UTC()));
  EXPECT_LT(earlier, base);

  // Differences beyond ±292 years saturate.
  const Time far = Time::FromCivil(9999, 1, 1);
  EXPECT_EQ(far.Sub(Time()), nanoseconds::max());
  EXPECT_EQ(Time().Sub(far), nanoseconds::min());
  EXPECT_EQ(far.UnixNano(), std::numeric_limits<std::int64_t>::max());
}

TEST(TimeTest, NowIsUTCAndRecent) {
  const Time now = Time::Now();
  EXPECT_EQ(now.Offset(), 0);
  EXPECT_GT(now.Year(), 2020);
  // The two clocks are read one after the other, so a second boundary may fall between them; the
  // tolerance allows for that.
  EXPECT_LE(std::abs(now.Unix() - static_cast<std::int64_t>(::time(nullptr))), 2);
}

TEST(TimeTest, LocalUsesTheOffsetInForceAtThatInstant) {
  // A POSIX rule string: five hours west of UTC, with daylight time from the second Sunday in
  // March to the first Sunday in November. Spelling the rules out keeps the expected offsets
  // independent of the machine's own zone.
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  const Time winter = Time::FromCivil(2024, 1, 15, 12, 0, 0).Local();
  const Time summer = Time::FromCivil(2024, 7, 15, 12, 0, 0).Local();
  EXPECT_EQ(winter.Offset(), -5 * 3600);
  EXPECT_EQ(summer.Offset(), -4 * 3600);
  EXPECT_EQ(winter.FormatRFC3339(), "2024-01-15T07:00:00-05:00");
  EXPECT_EQ(summer.FormatRFC3339(), "2024-07-15T08:00:00-04:00");
  EXPECT_EQ(summer.Format("15:04 MST"), "08:00 EDT");
  EXPECT_EQ(summer.In(3600).Format("15:04 MST"), "13:00 +0100");  // not the local offset
  EXPECT_EQ(Time().Local().FormatRFC3339(), "0000-12-31T19:00:00-05:00");  // year 1 too
}

TEST(TimeTest, FormatLayout) {
  // Pins the local offset to 0. On a machine whose own offset was -07:00 at that instant, MST
  // would print a zone abbreviation instead of the expected -0700.
  ScopedTZ tz("UTC");
  const Time t = Time::FromCivil(2006, 1, 2, 15, 4, 5, 123'456'789, -7 * 3600);
  EXPECT_EQ(t.Format("Mon Jan _2 15:04:05.000 MST 2006"), "Mon Jan  2 15:04:05.123 -0700 2006");
  // The time is the layout's own reference instant, so nearly every token prints itself; only __2
  // differs, padding day 2 to three columns.
  EXPECT_EQ(t.Format("Monday, January 2, 06 3:4:5 PM pm 03 002 __2"),
            "Monday, January 2, 06 3:4:5 PM pm 03 002   2");
  EXPECT_EQ(t.Format("-07:00 -0700 -07 Z07:00 Z0700 -07:00:00"), "-07:00 -0700 -07 -07:00 -0700 -07:00:00");
  // Extra digits are cut, not rounded: .123456789 under six nines gives .123456.
  EXPECT_EQ(t.Format("05.999999 05,000000000 05.9"), "05.123456 05,123456789 05.1");
  // The underscore here is literal and 2006 is the year. Reading _2 as the padded day would give
  // "x 2006y".
  EXPECT_EQ(t.Format("x_2006y"), "x_2006y");

  const Time utc = Time::FromCivil(2024, 11, 30, 0, 7, 9, 500'000'000);
  EXPECT_EQ(utc.Format("Z07:00|-07:00|MST|3PM|.999|.000"), "Z|+00:00|UTC|12AM|.5|.500");
  EXPECT_EQ(utc.Format("2006-01-02"), "2024-11-30");
  // With a zero fraction the separator goes as well as the digits.
  EXPECT_EQ(Time::FromUnix(0).Format("05.999"), "00");
}

TEST(TimeTest, ParseRoundTrips) {
  // Each text is already in the form the formatter prints, with no trailing zeros in the fraction
  // and Z for offset 0, so input and output can be compared directly.
  for (const char* s : {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123456789+07:00", "0001-01-01T00:00:00Z",
                        "9999-12-31T23:59:59.999999999-23:59", "2024-02-29T00:00:00.5+05:30",
                        "1969-12-31T23:59:59.9-00:30"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t) << s << ": " << t.error().message();
    EXPECT_EQ(t->FormatRFC3339Nano(), s);
  }
  auto t = ParseRFC3339("2006-01-02T15:04:05+07:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Offset(), 7 * 3600);
  EXPECT_EQ(t->Unix(), Time::FromCivil(2006, 1, 2, 8, 4, 5).Unix());
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

// These inputs are accepted but not reproduced: the output has capital T and Z, a dot, a two-digit
// hour and no trailing zeros. An offset of -00:00 is stored as 0 and so prints as Z.
TEST(TimeTest, ParseAcceptsVariants) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"2024-05-06t07:08:09z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.000Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09,25Z", "2024-05-06T07:08:09.25Z"},
      {"2024-05-06T07:08:09.1234567891Z", "2024-05-06T07:08:09.123456789Z"},  // past nanoseconds dropped
      {"2024-05-06T07:08:09-00:00", "2024-05-06T07:08:09Z"},
      {"2024-05-06T7:08:09Z", "2024-05-06T07:08:09Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->FormatRFC3339Nano(), c.want);
  }
}

// Syntax errors quote the layout, the text left at the point of failure and the layout piece
// expected there; for "2024-1-01T00:00:00Z" that is "1-01T00:00:00Z" against "01". Range errors
// and trailing text leave the layout out. Hour 24 and second 60 are rejected, and control
// characters in the input appear escaped in the message.
TEST(TimeTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string as = " as \"2006-01-02T15:04:05Z07:00\": ";
  const Case cases[] = {
      {"x", "parsing time \"x\"" + as + "cannot parse \"x\" as \"2006\""},
      {"", "parsing time \"\"" + as + "cannot parse \"\" as \"2006\""},
      {"2024-1-01T00:00:00Z", "parsing time \"2024-1-01T00:00:00Z\"" + as + "cannot parse \"1-01T00:00:00Z\" as \"01\""},
      {"2024-01-01 00:00:00Z", "parsing time \"2024-01-01 00:00:00Z\"" + as + "cannot parse \" 00:00:00Z\" as \"T\""},
      {"2024-01-01T00:00:00", "parsing time \"2024-01-01T00:00:00\"" + as + "cannot parse \"\" as \"Z07:00\""},
      {"2024-01-01T00:00:00+0100", "parsing time \"2024-01-01T00:00:00+0100\"" + as + "cannot parse \"+0100\" as \"Z07:00\""},
      {"2024-01-01T00:00:00.Z", "parsing time \"2024-01-01T00:00:00.Z\"" + as + "cannot parse \".Z\" as \"Z07:00\""},
      {"2024-13-01T00:00:00Z", "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2024-01-01T24:00:00Z", "parsing time \"2024-01-01T24:00:00Z\": hour out of range"},
      {"2024-01-01T00:60:00Z", "parsing time \"2024-01-01T00:60:00Z\": minute out of range"},
      {"2024-01-01T00:00:60Z", "parsing time \"2024-01-01T00:00:60Z\": second out of range"},
      {"2024-01-01T00:00:00+25:00", "parsing time \"2024-01-01T00:00:00+25:00\": time zone offset hour out of range"},
      {"2024-01-01T00:00:00Zjunk", "parsing time \"2024-01-01T00:00:00Zjunk\": extra text: \"junk\""},
      {"\x1b[2J", "parsing time \"\\x1b[2J\"" + as + "cannot parse \"\\x1b[2J\" as \"2006\""},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kest
