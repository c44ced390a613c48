#pragma once

// Points in time, durations and their texts: RFC 3339 timestamps (as the
// records store them) and duration texts such as "1h30m" (as settings and
// recipes write them, and as messages print them). Time is a plain value and
// safe to share between threads; a Clock is safe to share when its function
// is.
//
//   base::Time t = clock.Now();
//   record["installed_at"] = base::FormatRFC3339Nano(t);  // 2026-01-02T03:04:05.5Z
//   base::Result<base::Duration> d = base::ParseDuration("1m30s");

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qob::base {

// A span of time, signed, in nanoseconds.
using Duration = std::chrono::nanoseconds;

// A point in time with nanosecond precision from year 1 to year 9999, plus
// the offset from UTC it is shown in (0 for UTC). The default value is the
// zero time, 0001-01-01T00:00:00Z, which records use for "unset".
// Comparisons look at the instant only: a time and its UTC() are equal.
class Time {
 public:
  // The zero time.
  Time() = default;

  // The instant sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z
  // (nsec may be outside [0, 1e9) and is carried into seconds), in UTC.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  // The instant of a system-clock time point, in UTC.
  static Time FromSys(std::chrono::sys_time<Duration> tp);
  // The instant of a civil date and time in the zone offset_seconds east of
  // UTC; fields out of range are normalised (month 13 is January next year).
  static Time Date(int year, int month, int day, int hour, int minute, int second,
                   int64_t nanosecond = 0, int offset_seconds = 0);

  // True for the zero time (at any offset).
  bool IsZero() const;

  // Seconds and nanoseconds since 1970-01-01T00:00:00Z.
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // The instant as a system-clock time point; times outside its range
  // (before 1678 or after 2261, the zero time included) saturate.
  std::chrono::sys_time<Duration> ToSys() const;

  // The same instant shown in UTC, in the zone offset_seconds east of UTC,
  // or in this machine's local zone at that instant.
  Time UTC() const { return In(0); }
  Time In(int offset_seconds) const;
  Time Local() const;
  // Seconds east of UTC of the zone this time is shown in.
  int offset() const { return offset_; }

  // The civil fields in the zone this time is shown in.
  int Year() const;
  int Month() const;  // 1-12
  int Day() const;    // 1-31
  int Hour() const;   // 0-23
  int Minute() const;
  int Second() const;

  Time Add(Duration d) const;
  // this - other, saturating at the limits of Duration.
  Duration Sub(const Time& other) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  // Seconds of the instant since the Unix epoch; the default is year 1.
  int64_t sec_ = -62135596800;
  int32_t nsec_ = 0;    // [0, 1e9)
  int32_t offset_ = 0;  // seconds east of UTC, for the civil fields and texts
};

// RFC 3339 with up to nine fraction digits, trailing zeros (and a bare
// point) dropped, the zone "Z" for UTC or "+hh:mm"/"-hh:mm":
// 2026-01-02T03:04:05.5Z.
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with whole seconds (the fraction is cut off): 2026-01-02T03:04:05Z.
std::string FormatRFC3339(const Time& t);

// Parses RFC 3339 "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; any
// number of fraction digits is read (beyond nine they are cut off). The
// result keeps the offset the text gave (UTC() of it for storage). Errors
// read "parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "y" as
// "z"", "parsing time "x": month out of range" or
// "parsing time "x": extra text: "y"".
Result<Time> ParseRFC3339(std::string_view text);

// Parses a duration text: an optional sign, then one or more decimal
// numbers with optional fractions, each followed by a unit (ns, us, µs, ms,
// s, m, h), such as "1h30m", "1.5s", "-3s"; a lone "0" is zero. Errors:
// "time: invalid duration "x"", "time: missing unit in duration "x"",
// "time: unknown unit "u" in duration "x"".
Result<Duration> ParseDuration(std::string_view text);

// The text of a duration: "1h0m0s", "1m30s", "1.5s", "500ms", "1.5µs",
// "3ns", "0s", "-3s".
std::string FormatDuration(Duration d);

// Where the current time comes from. The default reads the system clock (in
// UTC); tests give a fixed or scripted one.
struct Clock {
  std::function<Time()> now = SystemNow;
  Time Now() const { return now(); }

  // The system clock's time, in UTC.
  static Time SystemNow();
};

// A clock that always answers t.
Clock FixedClock(Time t);

}  // namespace qob::base
