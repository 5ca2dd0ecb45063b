/*
 * Builds instants from Unix counts and calendar dates, does arithmetic on them, prints them by a
 * reference-time layout and parses RFC 3339 text. An instant is held as seconds counted from
 * 0001-01-01 and nanoseconds, with a separate offset that only affects how it is shown. The
 * factory functions all end in FromUnix, which brings the nanoseconds into 0 to 999,999,999; the
 * arithmetic relies on that range. For output, fieldsOf turns local seconds into calendar fields
 * once, and Format then walks the layout with nextChunk, copying literal text and replacing
 * tokens. ParseRFC3339 does not use the layout scanner: it reads its fixed form from left to right
 * and hands the parts to FromCivil.
 */
#include "base/time.h"

#include <time.h>

#include <limits>

#include "base/quote.h"

namespace kest {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// days_from_civil(1, 1, 1): days from 1970-01-01 back to 0001-01-01.
constexpr std::int64_t kDaysYear1ToUnix = 719162;

// C++ division rounds toward zero, which would put times before the epoch in the wrong day. This
// rounds down, so a - q * b lies in 0 to b - 1 for a positive b: floorDiv(-1, 86400) is -1, not 0.
// The divisor must not be zero; the callers here pass positive constants.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day is the last day of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days. Subtracting 399 from a negative year
  // makes the truncating division round down, which keeps yoe in 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0, 31,
  // 61, 92 and so on. The result is the day of the March-based year, from 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01 the year is 1969, era 4,
  // yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil, with the same eras and March-based years; the two must be changed
// together.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  // As above, the adjustment for negative values rounds the era down, so doe is in 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before the division by 365, so that the last day of a
  // leap year does not count as the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Months 0 to 9 are March to December; 10 and 11 are January and February, which belong to the
  // next calendar year, hence the addition in the return line.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// In 0 to 86399 for negative input too: -1 is in day -1 and gives 86399.
std::int64_t secondOfDay(std::int64_t localSeconds) {
  return localSeconds - floorDiv(localSeconds, kSecondsPerDay) * kSecondsPerDay;
}

bool isLeap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be in 1 to 12, since it indexes the table unchecked; ParseRFC3339 tests it before
// calling.
int daysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// All calendar fields of a time, computed once for formatting.
struct CalendarFields {
  std::int64_t year;
  // Month, day and yearDay count from 1 and weekday from 0 for Sunday, which is how Format indexes
  // the name tables.
  int month, day, hour, minute, second, weekday, yearDay;
};

// Takes seconds counted from 0001-01-01 in the shown zone, not Unix seconds. The date conversion
// needs days from 1970, the weekday uses days from year 1: day 0 gives 0 - 0 + 1 = 1, Monday, and
// day 6 gives 6 - 7 + 1 = 0, Sunday.
CalendarFields fieldsOf(std::int64_t localSeconds) {
  const std::int64_t days = floorDiv(localSeconds, kSecondsPerDay);
  const std::int64_t secOfDay = secondOfDay(localSeconds);
  const std::int64_t unixDays = days - kDaysYear1ToUnix;
  const Civil c = civilFromDays(unixDays);
  CalendarFields f;
  f.year = c.year;
  f.month = static_cast<int>(c.month);
  f.day = static_cast<int>(c.day);
  f.hour = static_cast<int>(secOfDay / 3600);
  f.minute = static_cast<int>(secOfDay / 60 % 60);
  f.second = static_cast<int>(secOfDay % 60);
  // 0001-01-01 was a Monday.
  f.weekday = static_cast<int>(days - floorDiv(days + 1, 7) * 7 + 1);
  f.yearDay = static_cast<int>(unixDays - daysFromCivil(c.year, 1, 1) + 1);
  return f;
}

constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Decimal x, zero-padded to width digits, with a leading '-' when negative.
void appendInt(std::string& out, std::int64_t x, int width) {
  std::uint64_t u = static_cast<std::uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    // Negating in unsigned arithmetic also gives the right magnitude for the smallest int64, whose
    // negation does not fit the signed type.
    u = 0 - u;
  }
  char buf[24];
  // Digits are written from the end of the buffer backwards; a 64-bit value has at most 20 of
  // them, so 24 bytes suffice.
  int w = sizeof buf;
  while (u >= 10) {
    buf[--w] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  buf[--w] = static_cast<char>('0' + u);
  // The width counts digits only, without the sign: -5 at width 2 gives -05. A width of 0 means no
  // padding.
  for (int n = static_cast<int>(sizeof buf) - w; n < width; ++n) out.push_back('0');
  out.append(buf + w, sizeof buf - w);
}

// The ISO8601 tokens come from layout text that starts with Z and print Z for a zero offset; the
// Num tokens start with a minus sign and print digits even then.
enum class Tok {
  None,
  LongMonth, Month, NumMonth, ZeroMonth,
  LongWeekDay, WeekDay,
  Day, UnderDay, ZeroDay, UnderYearDay, ZeroYearDay,
  Hour, Hour12, ZeroHour12,
  Minute, ZeroMinute, Second, ZeroSecond,
  LongYear, Year,
  PM, pm,
  TZ,
  ISO8601TZ, ISO8601SecondsTZ, ISO8601ShortTZ, ISO8601ColonTZ, ISO8601ColonSecondsTZ,
  NumTZ, NumSecondsTZ, NumShortTZ, NumColonTZ, NumColonSecondsTZ,
  FracSecond0, FracSecond9,
};

struct Chunk {
  std::size_t start = 0;  // where the token starts; layout before it is literal
  std::size_t length = 0;
  Tok tok = Tok::None;
  int digits = 0;  // fraction digits
};

// substr throws when i is beyond the end, so callers must pass at most s.size().
bool startsAt(std::string_view s, std::size_t i, std::string_view what) { return s.substr(i).starts_with(what); }
// False past the end, so the parser can test the next byte without checking the length first.
bool digitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The next reference-time token in layout at or after from.
Chunk nextChunk(std::string_view layout, std::size_t from) {
  // Tries the tokens at each byte from left to right; bytes that start none are passed over and
  // become literal text for the caller. Where one token is the beginning of another, the longer
  // one must be tested first.
  for (std::size_t i = from; i < layout.size(); ++i) {
    auto hit = [&](std::size_t len, Tok tok) { return Chunk{i, len, tok, 0}; };
    switch (layout[i]) {
      case 'J':
        // Testing the short form first would match Jan in January and leave uary as literal text.
        if (startsAt(layout, i, "January")) return hit(7, Tok::LongMonth);
        if (startsAt(layout, i, "Jan")) return hit(3, Tok::Month);
        break;
      case 'M':
        if (startsAt(layout, i, "Monday")) return hit(6, Tok::LongWeekDay);
        if (startsAt(layout, i, "Mon")) return hit(3, Tok::WeekDay);
        if (startsAt(layout, i, "MST")) return hit(3, Tok::TZ);
        break;
      case '0':
        // 01 to 06 stand for month, day, 12-hour clock, minute, second and two-digit year, in the
        // order of the table, so the digit picks the token.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Tok kZero[] = {Tok::ZeroMonth, Tok::ZeroDay, Tok::ZeroHour12,
                                          Tok::ZeroMinute, Tok::ZeroSecond, Tok::Year};
          return hit(2, kZero[layout[i + 1] - '1']);
        }
        if (startsAt(layout, i, "002")) return hit(3, Tok::ZeroYearDay);
        break;
      case '1':
        if (startsAt(layout, i, "15")) return hit(2, Tok::Hour);
        return hit(1, Tok::NumMonth);
      case '2':
        if (startsAt(layout, i, "2006")) return hit(4, Tok::LongYear);
        return hit(1, Tok::Day);
      case '_':
        if (startsAt(layout, i, "_2")) {
          // "_2006" is a literal '_' and the year.
          if (startsAt(layout, i + 1, "2006")) return Chunk{i + 1, 4, Tok::LongYear, 0};
          return hit(2, Tok::UnderDay);
        }
        if (startsAt(layout, i, "__2")) return hit(3, Tok::UnderYearDay);
        break;
      case '3': return hit(1, Tok::Hour12);
      case '4': return hit(1, Tok::Minute);
      case '5': return hit(1, Tok::Second);
      case 'P':
        if (startsAt(layout, i, "PM")) return hit(2, Tok::PM);
        break;
      case 'p':
        if (startsAt(layout, i, "pm")) return hit(2, Tok::pm);
        break;
      case '-':
        // Longest match first again: -0700 is the beginning of -070000, and -07 of all the others.
        if (startsAt(layout, i, "-070000")) return hit(7, Tok::NumSecondsTZ);
        if (startsAt(layout, i, "-07:00:00")) return hit(9, Tok::NumColonSecondsTZ);
        if (startsAt(layout, i, "-0700")) return hit(5, Tok::NumTZ);
        if (startsAt(layout, i, "-07:00")) return hit(6, Tok::NumColonTZ);
        if (startsAt(layout, i, "-07")) return hit(3, Tok::NumShortTZ);
        break;
      case 'Z':
        if (startsAt(layout, i, "Z070000")) return hit(7, Tok::ISO8601SecondsTZ);
        if (startsAt(layout, i, "Z07:00:00")) return hit(9, Tok::ISO8601ColonSecondsTZ);
        if (startsAt(layout, i, "Z0700")) return hit(5, Tok::ISO8601TZ);
        if (startsAt(layout, i, "Z07:00")) return hit(6, Tok::ISO8601ColonTZ);
        if (startsAt(layout, i, "Z07")) return hit(3, Tok::ISO8601ShortTZ);
        break;
      case '.':
      case ',':
        // A separator and a run of the same digit, 0 or 9, form a fraction token, but only when no
        // other digit follows. Otherwise the separator is literal and scanning goes on at the next
        // byte. For .000 the token has length 4 and digits 3.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          if (!digitAt(layout, j)) {
            return Chunk{i, j - i, ch == '0' ? Tok::FracSecond0 : Tok::FracSecond9, static_cast<int>(j - i - 1)};
          }
        }
        break;
      default:
        break;
    }
  }
  // With no token left, start is the end of the layout, so the caller copies the whole remainder
  // as literal text.
  return Chunk{layout.size(), 0, Tok::None, 0};
}

// Writes an offset given in seconds east of UTC in the form that tok asks for.
void appendOffset(std::string& out, Tok tok, int offset) {
  const bool iso = tok == Tok::ISO8601TZ || tok == Tok::ISO8601SecondsTZ || tok == Tok::ISO8601ShortTZ ||
                   tok == Tok::ISO8601ColonTZ || tok == Tok::ISO8601ColonSecondsTZ;
  if (offset == 0 && iso) {
    out.push_back('Z');
    return;
  }
  int zone = offset / 60;  // minutes; leftover seconds only show in the seconds forms
  int abs = offset;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
    abs = -abs;
  } else {
    out.push_back('+');
  }
  // An offset of -19800 with the colon form gives zone -330, so a minus sign is written, then 330
  // / 60 = 05 and 330 % 60 = 30: -05:30.
  appendInt(out, zone / 60, 2);
  const bool colon = tok == Tok::ISO8601ColonTZ || tok == Tok::NumColonTZ || tok == Tok::ISO8601ColonSecondsTZ ||
                     tok == Tok::NumColonSecondsTZ;
  if (colon) out.push_back(':');
  if (tok != Tok::NumShortTZ && tok != Tok::ISO8601ShortTZ) appendInt(out, zone % 60, 2);
  if (tok == Tok::ISO8601SecondsTZ || tok == Tok::NumSecondsTZ || tok == Tok::ISO8601ColonSecondsTZ ||
      tok == Tok::NumColonSecondsTZ) {
    if (colon) out.push_back(':');
    appendInt(out, abs % 60, 2);
  }
}

// Writes the separator and the first digits of the nine-digit nanoseconds, cutting and not
// rounding. 120,000,000 with three digits gives .120, or .12 when trim is set.
void appendFraction(std::string& out, char sep, int nanos, int digits, bool trim) {
  // In the trimming form a whole second shows no fraction, not even the separator; the fixed form
  // keeps its zeros.
  if (trim && (digits == 0 || nanos == 0)) return;
  const std::size_t mark = out.size();
  out.push_back(sep);
  appendInt(out, nanos, 9);
  if (digits < 9) out.resize(out.size() - 9 + digits);
  if (trim) {
    while (out.size() > mark + 1 && out.back() == '0') out.pop_back();
    // All kept digits were zero, as for 5 nanoseconds shown with three digits, so the separator
    // goes too.
    if (out.size() == mark + 1) out.pop_back();
  }
}

// The zone abbreviation the C library gives for this instant, when its local offset
// there is the one the time is shown in.
std::string localZoneName(std::int64_t unixSeconds, int offset) {
  // localtime_r, unlike localtime, is not required to read the TZ setting, so this is done first.
  tzset();
  const auto t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  // A zone name is right only if the system's zone has this same offset at this instant. The empty
  // result tells Format to print a numeric offset instead.
  if (localtime_r(&t, &tm) == nullptr || tm.tm_gmtoff != offset || tm.tm_zone == nullptr) return "";
  return tm.tm_zone;
}

}  // namespace

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

// Accepts nanoseconds outside one second, negative ones too, and carries whole seconds into sec: 5
// seconds and -1 nanosecond become 4 seconds and 999,999,999.
Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    const std::int64_t carry = floorDiv(nsec, kNanosPerSecond);
    sec += carry;
    nsec -= carry * kNanosPerSecond;
  }
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

// Splits by rounding down, so -1 ms becomes second -1 and 999 ms.
Time Time::FromUnixMilli(std::int64_t msec) {
  const std::int64_t sec = floorDiv(msec, 1000);
  return FromUnix(sec, (msec - sec * 1000) * 1'000'000);
}

Time Time::FromUnixNano(std::int64_t nsec) {
  const std::int64_t sec = floorDiv(nsec, kNanosPerSecond);
  return FromUnix(sec, nsec - sec * kNanosPerSecond);
}

// Values outside their usual range carry over into the next unit and are not rejected: month 14 of
// 2023 is February 2024, and day 0 is the last day of the month before. Callers that want strict
// dates must check first, as ParseRFC3339 does.
Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                     int offsetSeconds) {
  std::int64_t y = year;
  std::int64_t m = static_cast<std::int64_t>(month) - 1;
  // The year takes its carry before m is reduced to 0 to 11, since both come from the same m.
  // Month 0 gives m = -1, so December of the year before.
  y += floorDiv(m, 12);
  m -= floorDiv(m, 12) * 12;
  // Only the first of the month goes through the date conversion; the day is added as a plain
  // count, which lets it run past the month's end.
  const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(m + 1), 1) + (static_cast<std::int64_t>(day) - 1);
  const std::int64_t local = days * kSecondsPerDay + static_cast<std::int64_t>(hour) * 3600 +
                             static_cast<std::int64_t>(minute) * 60 + second;
  // The fields are local, so the offset is subtracted to get the instant: 12:00 at offset 3600 is
  // 11:00 UTC. The offset itself is kept for display.
  Time t = FromUnix(local - offsetSeconds, nanosecond);
  t.offset_ = offsetSeconds;
  return t;
}

// The offset is looked up for this very instant, so it follows daylight saving time. If the C
// library can't convert the time, it is shown with offset 0.
Time Time::Local() const {
  tzset();
  const auto secs = static_cast<time_t>(Unix());
  struct tm tm;
  if (localtime_r(&secs, &tm) == nullptr) return In(0);
  return In(static_cast<int>(tm.tm_gmtoff));
}

// The instant stays the same; only the offset for display changes.
Time Time::In(int offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

// As nsec_ is not negative, this rounds down before 1970 as well: one nanosecond before the epoch
// is second -1 with 999,999,999 and gives -1000 + 999 = -1.
std::int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1'000'000; }

// An int64 of nanoseconds reaches only about 292 years either side of 1970. The 128-bit product
// lets values beyond that be clamped to the nearest limit instead of overflowing.
std::int64_t Time::UnixNano() const {
  const __int128 n = static_cast<__int128>(Unix()) * kNanosPerSecond + nsec_;
  if (n > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (n < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(n);
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const std::int64_t n = d.count();
  Time t = *this;
  t.sec_ += n / kNanosPerSecond;
  // The remainder has the sign of n and is less than a second in size, so the sum is off by at
  // most one second and a single carry or borrow restores the range. Nanosecond 100 plus -200
  // gives -100, so one second is borrowed and 999,999,900 remains.
  std::int64_t nsec = nsec_ + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++t.sec_;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --t.sec_;
    nsec += kNanosPerSecond;
  }
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

// The difference of the instants; the display offsets play no part. Results that don't fit are
// clamped to the largest or smallest duration.
std::chrono::nanoseconds Time::Sub(const Time& u) const {
  const __int128 n = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  using Rep = std::chrono::nanoseconds::rep;
  if (n > std::numeric_limits<Rep>::max()) return std::chrono::nanoseconds::max();
  if (n < std::numeric_limits<Rep>::min()) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<Rep>(n));
}

int Time::Year() const { return static_cast<int>(fieldsOf(localSeconds()).year); }
int Time::Month() const { return fieldsOf(localSeconds()).month; }
int Time::Day() const { return fieldsOf(localSeconds()).day; }
// The clock fields need only the second of the day, so they skip the date conversion that the
// other getters run in full on each call.
int Time::Hour() const { return static_cast<int>(secondOfDay(localSeconds()) / 3600); }
int Time::Minute() const { return static_cast<int>(secondOfDay(localSeconds()) / 60 % 60); }
int Time::Second() const { return static_cast<int>(secondOfDay(localSeconds()) % 60); }
int Time::Weekday() const { return fieldsOf(localSeconds()).weekday; }
int Time::YearDay() const { return fieldsOf(localSeconds()).yearDay; }

// The run of nines drops trailing zeros, so the length varies and the texts do not sort by time:
// half past a second, with its dot, sorts before the whole second, with its Z.
std::string Time::FormatRFC3339Nano() const { return Format("2006-01-02T15:04:05.999999999Z07:00"); }
std::string Time::FormatRFC3339() const { return Format(kRFC3339Layout); }

std::string Time::Format(std::string_view layout) const {
  const CalendarFields f = fieldsOf(localSeconds());
  std::string out;
  out.reserve(layout.size() + 10);
  std::size_t pos = 0;
  for (;;) {
    const Chunk c = nextChunk(layout, pos);
    // Comes before the test for None so that the literal text after the last token is copied too.
    out.append(layout.substr(pos, c.start - pos));
    if (c.tok == Tok::None) break;
    // Tokens other than None have a length of at least 1, so each round moves forward and the loop
    // ends.
    pos = c.start + c.length;
    switch (c.tok) {
      case Tok::None: break;
      case Tok::LongYear: appendInt(out, f.year, 4); break;
      case Tok::Year: appendInt(out, f.year % 100, 2); break;
      case Tok::LongMonth: out.append(kMonthNames[f.month - 1]); break;
      case Tok::Month: out.append(std::string_view(kMonthNames[f.month - 1]).substr(0, 3)); break;
      case Tok::NumMonth: appendInt(out, f.month, 0); break;
      case Tok::ZeroMonth: appendInt(out, f.month, 2); break;
      case Tok::LongWeekDay: out.append(kDayNames[f.weekday]); break;
      case Tok::WeekDay: out.append(std::string_view(kDayNames[f.weekday]).substr(0, 3)); break;
      case Tok::Day: appendInt(out, f.day, 0); break;
      case Tok::UnderDay:
        if (f.day < 10) out.push_back(' ');
        appendInt(out, f.day, 0);
        break;
      case Tok::ZeroDay: appendInt(out, f.day, 2); break;
      case Tok::UnderYearDay:
        // Blanks fill the day of the year to three places: two for 7, one for 42, none for 100 and
        // up.
        if (f.yearDay < 100) out.push_back(' ');
        if (f.yearDay < 10) out.push_back(' ');
        appendInt(out, f.yearDay, 0);
        break;
      case Tok::ZeroYearDay: appendInt(out, f.yearDay, 3); break;
      case Tok::Hour: appendInt(out, f.hour, 2); break;
      // The 12-hour clock has no zero: hours 0 and 12 show 12, and 13 shows 1.
      case Tok::Hour12: appendInt(out, f.hour % 12 == 0 ? 12 : f.hour % 12, 0); break;
      case Tok::ZeroHour12: appendInt(out, f.hour % 12 == 0 ? 12 : f.hour % 12, 2); break;
      case Tok::Minute: appendInt(out, f.minute, 0); break;
      case Tok::ZeroMinute: appendInt(out, f.minute, 2); break;
      case Tok::Second: appendInt(out, f.second, 0); break;
      case Tok::ZeroSecond: appendInt(out, f.second, 2); break;
      case Tok::PM: out.append(f.hour >= 12 ? "PM" : "AM"); break;
      case Tok::pm: out.append(f.hour >= 12 ? "pm" : "am"); break;
      case Tok::TZ: {
        // Offset 0 prints UTC without a look-up, even if the system's own zone has another name
        // for it.
        if (offset_ == 0) {
          out.append("UTC");
          break;
        }
        std::string name = localZoneName(Unix(), offset_);
        if (!name.empty()) {
          out.append(name);
        } else {
          // With no fitting name the offset stands in for it, such as +0530.
          appendOffset(out, Tok::NumTZ, offset_);
        }
        break;
      }
      case Tok::FracSecond0:
      case Tok::FracSecond9:
        // The separator is taken from the layout, so a comma there gives a comma in the output.
        appendFraction(out, layout[c.start], nsec_, c.digits, c.tok == Tok::FracSecond9);
        break;
      // Takes the zone offset tokens. A new token without a case of its own would land here and be
      // printed as an offset.
      default: appendOffset(out, c.tok, offset_); break;
    }
  }
  return out;
}

namespace {

// Go's getnum: one or two digits; exactly two when fixed.
bool getNum(std::string_view& v, bool fixed, int& out) {
  // On failure neither v nor out is changed.
  if (!digitAt(v, 0)) return false;
  if (!digitAt(v, 1)) {
    if (fixed) return false;
    out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

}  // namespace

// Strips each matched part from the front of v, while s stays whole for the error messages. The
// first mismatch or out-of-range value ends the parse, except that the day's range is tested last.
Result<Time> ParseRFC3339(std::string_view s) {
  std::string_view v = s;
  // "cannot parse <rest> as <element>", naming where the input stopped matching.
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return Fail("parsing time " + Quote(s) + " as " + Quote(kRFC3339Layout) + ": cannot parse " + Quote(rest) +
                " as " + Quote(elem));
  };
  auto outOfRange = [&](std::string_view what) {
    return Fail("parsing time " + Quote(s) + ": " + std::string(what) + " out of range");
  };
  // One separator byte; 'T' also matches 't'.
  auto literal = [&](char want) {
    if (v.empty() || !(v[0] == want || (want == 'T' && v[0] == 't'))) return false;
    v.remove_prefix(1);
    return true;
  };

  int year = 0;
  // Takes exactly four digits, so a five-digit year fails at the following '-' test.
  if (v.size() < 4 || !digitAt(v, 0) || !digitAt(v, 1) || !digitAt(v, 2) || !digitAt(v, 3)) return cannot(v, "2006");
  year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);

  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!literal('-')) return cannot(v, "-");
  std::string_view hold = v;
  if (!getNum(v, true, month)) return cannot(hold, "01");
  if (month < 1 || month > 12) return outOfRange("month");

  if (!literal('-')) return cannot(v, "-");
  hold = v;
  if (!getNum(v, true, day)) return cannot(hold, "02");

  if (!literal('T')) return cannot(v, "T");
  hold = v;
  // The hour is the one field that may have a single digit, so T7:05:00 is accepted.
  if (!getNum(v, false, hour)) return cannot(hold, "15");
  if (hour > 23) return outOfRange("hour");

  if (!literal(':')) return cannot(v, ":");
  hold = v;
  if (!getNum(v, true, minute)) return cannot(hold, "04");
  if (minute > 59) return outOfRange("minute");

  if (!literal(':')) return cannot(v, ":");
  hold = v;
  if (!getNum(v, true, second)) return cannot(hold, "05");
  // A leap second written as 60 is rejected.
  if (second > 59) return outOfRange("second");

  // A fraction of any length; digits past the ninth are dropped.
  int nanos = 0;
  // A separator without a digit after it is left in place and then fails as a bad zone.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && digitAt(v, 1)) {
    std::size_t n = 1;
    // The scale falls from 100,000,000 to 1 over nine digits and is 0 after that, so further
    // digits add nothing and nanos stays below one second. For .25 the sum is 200,000,000 +
    // 50,000,000.
    int scale = 100'000'000;
    for (; digitAt(v, n); ++n) {
      nanos += (v[n] - '0') * scale;
      scale /= 10;
    }
    v.remove_prefix(n);
  }

  int offset = 0;
  hold = v;
  if (!v.empty() && (v[0] == 'Z' || v[0] == 'z')) {
    v.remove_prefix(1);
  } else {
    // The length test must come first, as it covers the indexing and the substr calls that follow.
    if (v.size() < 6 || v[3] != ':') return cannot(hold, "Z07:00");
    int hh = 0, mm = 0;
    // getNum consumes its argument, so it works on separate views; v keeps the sign for the tests
    // below.
    std::string_view hv = v.substr(1, 2), mv = v.substr(4, 2);
    if (!getNum(hv, true, hh) || !getNum(mv, true, mm)) return cannot(hold, "Z07:00");
    // Offsets of 24 hours or 60 minutes do occur in the wild.
    if (hh > 24) return outOfRange("time zone offset hour");
    if (mm > 60) return outOfRange("time zone offset minute");
    if (v[0] != '+' && v[0] != '-') return cannot(hold, "Z07:00");
    // In seconds: +05:30 gives (5 * 60 + 30) * 60 = 19800.
    offset = (hh * 60 + mm) * 60;
    if (v[0] == '-') offset = -offset;
    v.remove_prefix(6);
  }
  if (!v.empty()) return Fail("parsing time " + Quote(s) + ": extra text: " + Quote(v));
  // Needs the year for February. The month has passed its range test by now, as daysIn requires;
  // without this check FromCivil would turn February 30 into a day in March.
  if (day < 1 || day > daysIn(month, year)) return outOfRange("day");
  return Time::FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace kest
