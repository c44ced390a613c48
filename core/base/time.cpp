/*
 * Converts between instants, calendar fields, RFC 3339 text and duration text. A Time holds its
 * instant in sec_ and nsec_, counted from 1970 in UTC; offset_ only shifts the clock that is
 * shown, so the getters add it and Date subtracts it. Unix brings nanoseconds into the range below
 * one second, and Date, FromSys and Add rely on it for that. The parsers eat a string_view from
 * the front through small helpers, while FormatDuration fills its buffer from the back.
 */
#include "core/base/time.hpp"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace qob::base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

// Rounds down where C++ division rounds toward zero, so that times before 1970 fall in the right
// day: FloorDiv(-1, 86400) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // The months from March run 31, 30, 31, 30, 31 days, 153 for five, so this yields the days
  // before a month without a table: April, one month after March, gives (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days, and 719468 is the distance from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + doe - 719468;
}

// The year is 64 bits wide because a 64-bit count of seconds reaches years far beyond an int.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// Undoes DaysFromCivil and adds the time of day; the caller has already added the zone offset.
Civil CivilFromSeconds(int64_t local_seconds) {
  const int64_t days = FloorDiv(local_seconds, kSecondsPerDay);
  // The remainder, taken so that no product leaves the 64-bit range.
  int64_t secs = local_seconds % kSecondsPerDay;
  // % keeps the sign of the dividend: second -1 leaves -1, which becomes 86399, or 23:59:59 on the
  // day before 1970-01-01.
  if (secs < 0) secs += kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // the 400 years, doe 146096, which would otherwise come out as year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of DaysFromCivil, with 0 for March: doy 31 gives 157 / 153 = 1,
  // April, and the day below becomes 31 - 31 + 1 = 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a March-based year, so they take the next calendar year.
  const int64_t y = yoe + era * 400 + (m <= 2);
  return {y,
          m,
          d,
          static_cast<int>(secs / 3600),
          static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60)};
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month indexes the table and must be 1-12; ParseRFC3339 has checked it by the time it calls
// this.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// A text in double quotes as time messages show it: quotes and backslashes
// escaped, control and non-ASCII bytes as \xNN.
std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatCommon(const Time& t, bool fraction) {
  const Civil c = CivilFromSeconds(t.UnixSeconds() + t.offset());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // Padding to nine digits keeps leading zeros, so 5,000,000 ns becomes 005000000 and then .005.
  // The trimming loop ends because a fraction that is not zero has a digit that is not '0'.
  if (fraction && t.Nanosecond() != 0) {
    std::string digits = fmt::format("{:09}", t.Nanosecond());
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (t.offset() == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the division works on a positive number: -5400 becomes 90
    // minutes and prints -01:30.
    const int minutes = std::abs(t.offset()) / 60;
    out += fmt::format("{}{:02}:{:02}", t.offset() < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

// Appears only in error messages; the parser does not read it.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits from the front of s.
bool TakeDigits(std::string_view& s, size_t n, int& value) {
  // On failure s is left as it was, so that an error can quote the text from this field on.
  if (s.size() < n) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[i])) return false;
    value = value * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// Duration text parsing helpers: the leading [0-9]* of s.
constexpr uint64_t kOverflowLimit = uint64_t{1} << 63;

// Finding no digits is a success with x 0, so the caller must compare sizes to tell "0" from
// nothing. The limit is 2^63 itself, one more than int64_t holds, because the most negative
// duration needs it.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying, so that x * 10 plus a digit stays within 64 bits.
    if (x > kOverflowLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kOverflowLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The leading [0-9]* of a fraction; digits beyond what fits only stop
// adding precision.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // The remaining digits are still walked over, so that s ends up at the unit.
    if (overflow) continue;
    if (x > (kOverflowLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kOverflowLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Compares the whole unit text, so "ms" is not taken for "m" followed by "s".
bool UnitOf(std::string_view unit, uint64_t& nanos) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},                                            // Greek mu
      {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      nanos = u.nanos;
      return true;
    }
  }
  return false;
}

// Writes the fraction of v / 10^prec before end (".5", none when zero) and
// returns the new start and v / 10^prec.
char* FormatFraction(char* end, uint64_t& v, int prec) {
  // Digits come lowest first, and zeros are skipped until another digit has been seen, which trims
  // the trailing ones: v 1500 with prec 3 writes ".5" and leaves v at 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* FormatInt(char* end, uint64_t v) {
  // The loop below writes nothing for zero, so its digit is written here.
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  // Rounding down leaves nsec_ in 0 to 999,999,999 whatever the sign of nsec: Unix(0, -1) becomes
  // second -1 with 999,999,999 ns.
  const int64_t carry = FloorDiv(nsec, kNanosPerSecond);
  t.sec_ = sec + carry;
  t.nsec_ = static_cast<int32_t>(nsec - carry * kNanosPerSecond);
  t.offset_ = 0;
  return t;
}

Time Time::FromSys(std::chrono::sys_time<Duration> tp) {
  return Unix(0, tp.time_since_epoch().count());
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int64_t nanosecond,
                int offset_seconds) {
  // Normalise the month into 1-12, carrying whole years.
  const int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 14 of 2023 has m0 13, which carries one year and leaves month 2: February 2024.
  const int64_t y = year + FloorDiv(m0, 12);
  const int m = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  // The day is added to the first of the month, so one outside the month runs over into its
  // neighbours: day 0 is the last day of the month before.
  const int64_t days = DaysFromCivil(y, m, 1) + (day - 1);
  const int64_t secs =
      days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset_seconds;
  Time t = Unix(secs, nanosecond);
  t.offset_ = offset_seconds;
  return t;
}

bool Time::IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }

// 64 bits of nanoseconds reach only about 292 years either side of 1970; times beyond that are
// clamped to the nearest end.
std::chrono::sys_time<Duration> Time::ToSys() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t ns;
  // Compares by dividing the limit, since multiplying sec_ first could overflow.
  if (sec_ > (kMax - nsec_) / kNanosPerSecond) {
    ns = kMax;
  } else if (sec_ < kMin / kNanosPerSecond) {
    ns = kMin;
  } else {
    ns = sec_ * kNanosPerSecond + nsec_;
  }
  return std::chrono::sys_time<Duration>(Duration(ns));
}

// The instant stays the same; only the clock it is shown on changes.
Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const {
  const time_t secs = static_cast<time_t>(sec_);
  struct tm local;
  // The offset is the one in force at this instant, not today's, so summer and winter times differ
  // where the zone does. If the system cannot convert the time, it is shown in UTC.
  if (localtime_r(&secs, &local) == nullptr) return In(0);
  return In(static_cast<int>(local.tm_gmtoff));
}

// Each of these getters runs the whole conversion again on the shifted seconds.
int Time::Year() const { return static_cast<int>(CivilFromSeconds(sec_ + offset_).year); }
int Time::Month() const { return CivilFromSeconds(sec_ + offset_).month; }
int Time::Day() const { return CivilFromSeconds(sec_ + offset_).day; }
int Time::Hour() const { return CivilFromSeconds(sec_ + offset_).hour; }
int Time::Minute() const { return CivilFromSeconds(sec_ + offset_).minute; }
int Time::Second() const { return CivilFromSeconds(sec_ + offset_).second; }

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  // Both nanosecond parts are below a second in size, so their sum is small, and Unix settles a
  // negative one: 0.2 s less 0.5 s gives -300,000,000 ns, stored as second -1 and 700,000,000 ns.
  Time t = Unix(sec_ + ns / kNanosPerSecond, int64_t{nsec_} + ns % kNanosPerSecond);
  // Unix returns a time at offset 0, so the zone has to be put back.
  t.offset_ = offset_;
  return t;
}

Duration Time::Sub(const Time& other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The seconds times 10^9 may need more than 64 bits, so the product is made in 128 and then
  // clamped. Offsets play no part in the difference.
  const __int128 ns =
      static_cast<__int128>(sec_ - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  if (ns > kMax) return Duration(kMax);
  if (ns < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(ns));
}

std::string FormatRFC3339Nano(const Time& t) { return FormatCommon(t, true); }

std::string FormatRFC3339(const Time& t) { return FormatCommon(t, false); }

Result<Time> ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  // s is captured by reference, so the message quotes what was still unread when the step failed.
  auto cannot = [&](std::string_view layout_elem) {
    return std::unexpected(
        NewError(fmt::format("parsing time {} as {}: cannot parse {} as {}", QuoteText(text),
                             QuoteText(kRFC3339Layout), QuoteText(s), QuoteText(layout_elem))));
  };
  auto out_of_range = [&](std::string_view what) {
    return std::unexpected(
        NewError(fmt::format("parsing time {}: {} out of range", QuoteText(text), what)));
  };
  int year, month, day, hour, minute, second;
  if (!TakeDigits(s, 4, year)) return cannot("2006");
  if (!TakeChar(s, '-')) return cannot("-");
  if (!TakeDigits(s, 2, month)) return cannot("01");
  if (month < 1 || month > 12) return out_of_range("month");
  if (!TakeChar(s, '-')) return cannot("-");
  if (!TakeDigits(s, 2, day)) return cannot("02");
  if (!TakeChar(s, 'T')) return cannot("T");
  if (!TakeDigits(s, 2, hour)) return cannot("15");
  if (hour > 23) return out_of_range("hour");
  if (!TakeChar(s, ':')) return cannot(":");
  if (!TakeDigits(s, 2, minute)) return cannot("04");
  if (minute > 59) return out_of_range("minute");
  if (!TakeChar(s, ':')) return cannot(":");
  if (!TakeDigits(s, 2, second)) return cannot("05");
  if (second > 59) return out_of_range("second");

  int64_t nanos = 0;
  // A point without a digit after it is not taken as a fraction; it stays in s and fails as a
  // zone.
  if (s.size() >= 2 && s[0] == '.' && IsDigit(s[1])) {
    size_t n = 1;
    int64_t scale = kNanosPerSecond;
    for (; n < s.size() && IsDigit(s[n]); ++n) {
      // Digits past the ninth are read but add nothing: .1234567891 gives 123,456,789 ns.
      if (scale > 1) {
        scale /= 10;
        nanos += (s[n] - '0') * scale;
      }
    }
    s.remove_prefix(n);
  }

  int offset = 0;
  if (!TakeChar(s, 'Z')) {
    const std::string_view zone = s;
    int zone_hour, zone_minute;
    const bool negative = !zone.empty() && zone[0] == '-';
    if (!(TakeChar(s, '+') || TakeChar(s, '-')) || !TakeDigits(s, 2, zone_hour) ||
        !TakeChar(s, ':') || !TakeDigits(s, 2, zone_minute)) {
      // The attempts above may have eaten part of the zone; this restores it so that the error
      // quotes it whole.
      s = zone;
      return cannot("Z07:00");
    }
    if (zone_hour > 23) return out_of_range("time zone offset hour");
    if (zone_minute > 59) return out_of_range("time zone offset minute");
    // The sign covers hours and minutes alike: -01:30 is -5400 seconds.
    offset = (zone_hour * 60 + zone_minute) * 60 * (negative ? -1 : 1);
  }
  if (!s.empty()) {
    return std::unexpected(
        NewError(fmt::format("parsing time {}: extra text: {}", QuoteText(text), QuoteText(s))));
  }
  // The day's limit depends on month and year, and it is checked last, so a malformed zone or
  // extra text is reported before a bad day.
  if (day < 1 || day > DaysIn(month, year)) return out_of_range("day");
  return Time::Date(year, month, day, hour, minute, second, nanos, offset);
}

// Adds up pairs of number and unit as an unsigned magnitude and applies the sign at the end:
// "1h30m" is 3600 s plus 1800 s, in nanoseconds.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  auto invalid = [&] {
    return std::unexpected(NewError("time: invalid duration " + QuoteText(orig)));
  };
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone may go without a unit; the sign is already gone, so "-0" and "+0" pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // The integer part.
    const size_t before = s.size();
    uint64_t v;
    if (!LeadingInt(s, v)) return invalid();
    // Digits on either side of the point are enough: "5.s" and ".5s" are both accepted.
    const bool pre = before != s.size();
    // The fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();  // no digits, as in ".s"
    // The unit.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) {
      return std::unexpected(NewError("time: missing unit in duration " + QuoteText(orig)));
    }
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (!UnitOf(unit_text, unit)) {
      return std::unexpected(NewError("time: unknown unit " + QuoteText(unit_text) +
                                      " in duration " + QuoteText(orig)));
    }
    // Dividing the limit avoids overflow in the product below.
    if (v > kOverflowLimit / unit) return invalid();
    v *= unit;
    // For "1.5h", f is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns, half an hour, to the
    // whole hour in v.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOverflowLimit) return invalid();
    }
    total += v;
    if (total > kOverflowLimit) return invalid();
  }
  // A magnitude of exactly 2^63 is valid only with a minus sign, as the lowest int64_t; the next
  // line turns it away for positive values.
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  if (total > kOverflowLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  // Text is written from the end toward the front, smallest part first, so w always marks where it
  // begins.
  char* const end = buf + sizeof buf;
  char* w = end;
  const int64_t count = d.count();
  const bool negative = count < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  if (u < 1'000'000'000) {
    // Under a second: the largest unit that is at most the value.
    int prec;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    }
    if (u < 1'000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1'000'000) {
      // The buffer fills backwards, so the second byte of the sign is written first.
      prec = 3;
      *--w = '\xb5';  // U+00B5, the micro sign, in UTF-8
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    // With prec 6, 1,500,000 ns writes ".5" and leaves u at 1, giving "1.5ms".
    w = FormatFraction(w, u, prec);
    w = FormatInt(w, u);
  } else {
    *--w = 's';
    w = FormatFraction(w, u, 9);
    // u is whole seconds now.
    w = FormatInt(w, u % 60);
    u /= 60;
    // Once a minute is reached, the smaller units are written even when zero: 3600 s gives
    // "1h0m0s".
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

Time Clock::SystemNow() {
  struct timespec ts;
  // The wall clock, which can jump when the system time is set.
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::Unix(ts.tv_sec, ts.tv_nsec);
}

Clock FixedClock(Time t) {
  // The lambda holds its own copy of t, so the clock does not depend on the caller's variable.
  return Clock{[t] { return t; }};
}

}  // namespace qob::base
