// Wall-clock time: an instant plus the UTC offset it is shown in. The instant is
// seconds since 0001-01-01T00:00:00Z and nanoseconds, so every date a file or a
// peer can give us (year 1 included) is representable, unlike int64 nanoseconds.
// Calendar arithmetic is our own (proleptic Gregorian); the local offset comes from
// the C library (localtime_r / tm_gmtoff).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kest {

class Time {
 public:
  // 0001-01-01T00:00:00Z, the zero time.
  Time() = default;

  // The current instant, in UTC.
  static Time Now();
  // The instant sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z, in UTC;
  // nsec outside [0, 1e9) carries into the seconds.
  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);
  static Time FromUnixMilli(std::int64_t msec);
  static Time FromUnixNano(std::int64_t nsec);
  // The instant of a civil date and time read in the given UTC offset, shown in that
  // offset. Out-of-range fields carry over like Go's time.Date (month 13 is January
  // of the next year, day 0 the last day of the month before).
  static Time FromCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int nanosecond = 0, int offsetSeconds = 0);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // The same instant shown in UTC, in the local offset of that instant, or in the
  // given offset east of UTC.
  Time UTC() const { return In(0); }
  Time Local() const;
  Time In(int offsetSeconds) const;
  int Offset() const { return offset_; }

  std::int64_t Unix() const { return sec_ - kUnixToInternal; }
  std::int64_t UnixMilli() const;
  // Saturates outside the years 1678–2262, where nanoseconds overflow int64.
  std::int64_t UnixNano() const;

  // Instant arithmetic; the offset is kept.
  Time Add(std::chrono::nanoseconds d) const;
  // t - u, saturated at the limits of std::chrono::nanoseconds.
  std::chrono::nanoseconds Sub(const Time& u) const;

  // Comparisons are by instant only: the same instant in two offsets is equal.
  bool operator==(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  std::strong_ordering operator<=>(const Time& u) const {
    if (auto c = sec_ <=> u.sec_; c != 0) return c;
    return nsec_ <=> u.nsec_;
  }
  bool Equal(const Time& u) const { return *this == u; }
  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }

  // Calendar fields in the time's own offset. Month 1–12, Weekday 0 (Sunday) – 6,
  // YearDay 1–366.
  int Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  int Weekday() const;
  int YearDay() const;

  // "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros and left
  // out when zero, "Z" for offset 0, else ±hh:mm.
  std::string FormatRFC3339Nano() const;
  // "2006-01-02T15:04:05Z07:00", no fraction.
  std::string FormatRFC3339() const;

  // Formats with Go's reference-time layout (Mon Jan 2 15:04:05 MST 2006). Tokens:
  //   year 2006 06, month 01 1 Jan January, day 02 2 _2, day of year 002 __2,
  //   weekday Mon Monday, hour 15 03 3, PM pm, minute 04 4, second 05 5,
  //   fraction .000 (fixed digits) .999 (trailing zeros trimmed; ',' also works as
  //   the separator), offset -0700 -07:00 -07 -070000 -07:00:00 and the Z forms
  //   Z0700 Z07:00 Z07 Z070000 Z07:00:00 (print "Z" for UTC), zone MST (the local
  //   zone's abbreviation when the offset is the local one there, "UTC" for offset
  //   0, else -0700). Everything else is copied.
  std::string Format(std::string_view layout) const;

 private:
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr std::int64_t kUnixToInternal = 62135596800;

  // Seconds since year 1 on the clock of the time's offset.
  std::int64_t localSeconds() const { return sec_ + offset_; }

  std::int64_t sec_ = 0;   // since 0001-01-01T00:00:00Z
  std::int32_t nsec_ = 0;  // 0..999999999
  std::int32_t offset_ = 0;
};

// The layout name used in parse errors.
inline constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Parses an RFC 3339 date-time: 2006-01-02T15:04:05[.fraction](Z|±hh:mm), with 'T' or
// 't', 'Z' or 'z', a fraction of any number of digits (read to the nanosecond). The
// result keeps the offset given. Errors read like
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
//   parsing time "2024-13-01T00:00:00Z": month out of range
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace kest
