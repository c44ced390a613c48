/*
 * Checks times, durations and clocks mostly through tables of inputs with the exact text, count or
 * error message expected, so wording and spelling are held as firmly as values. The format tests
 * also send their printed text back through the parser, which ties the two directions together.
 * Other cases sit at the edges: the zero time, the limits of 64-bit nanoseconds, and carries
 * across seconds, days and years. The local-zone test changes the process-wide TZ setting for a
 * moment and must put it back for the tests that follow.
 */
#include "core/base/time.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>

namespace qob::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Time, ZeroTimeIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_FALSE(Time::Unix(0).IsZero());
  // An offset changes only how the instant is shown, so the zero time seen an hour east of UTC
  // still counts as unset.
  EXPECT_TRUE(zero.In(3600).IsZero());
  EXPECT_EQ(*ParseRFC3339("0001-01-01T00:00:00Z"), zero);
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // Outside the range of a nanosecond system time point: saturates.
  EXPECT_EQ(zero.ToSys().time_since_epoch().count(), std::numeric_limits<int64_t>::min());
}

TEST(Time, Format) {
  struct Case {
    Time t;
    std::string_view nano, whole;
  };
  // The row built from Unix(-1, 250'000'000) pins how times before 1970 are split: the nanoseconds
  // count forward from the second, so -1 s plus 0.25 s is 23:59:59.25, and cutting the fraction
  // gives 23:59:59, not 00:00:00.
  const Case cases[] = {
      {Time::Unix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 500'000'000), "2026-01-02T03:04:05.5Z",
       "2026-01-02T03:04:05Z"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 1), "2026-01-02T03:04:05.000000001Z",
       "2026-01-02T03:04:05Z"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 123'456'789), "2026-01-02T03:04:05.123456789Z",
       "2026-01-02T03:04:05Z"},
      {Time::Date(2024, 2, 29, 23, 59, 59, 999'999'999), "2024-02-29T23:59:59.999999999Z",
       "2024-02-29T23:59:59Z"},
      {Time::Date(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {Time::Unix(-1, 250'000'000), "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59Z"},
      // Shown at an offset: the civil fields move, the instant does not.
      {Time::Date(2026, 1, 2, 3, 4, 5).In(3600), "2026-01-02T04:04:05+01:00",
       "2026-01-02T04:04:05+01:00"},
      {Time::Date(2026, 1, 2, 3, 4, 5).In(-(7 * 3600 + 30 * 60)), "2026-01-01T19:34:05-07:30",
       "2026-01-01T19:34:05-07:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    // Both texts read back to the same instant (the whole one cut to seconds).
    EXPECT_EQ(*ParseRFC3339(c.nano), c.t) << c.nano;
    // Only the seconds can be compared here, because the whole-second text has lost the fraction:
    // the .5 row comes back with the same UnixSeconds but with zero nanoseconds, so it would not
    // equal c.t.
    EXPECT_EQ(ParseRFC3339(c.whole)->UnixSeconds(), c.t.UnixSeconds()) << c.whole;
  }
  // The ends of the 64-bit range are shown without overflow.
  EXPECT_EQ(FormatRFC3339(Time::Unix(std::numeric_limits<int64_t>::min())),
            "-292277022657-01-27T08:29:52Z");
  // These two texts stay out of the table because its rows are read back, and the RFC 3339 form
  // the parser takes has a four-digit year with no sign.
  EXPECT_EQ(FormatRFC3339(Time::Unix(std::numeric_limits<int64_t>::max())),
            "292277026596-12-04T15:30:07Z");
}

TEST(Time, ParseKeepsTheOffsetAndGivesTheInstant) {
  // The offset is subtracted to reach the instant: 04:04:05.5 at +01:00 is 03:04:05.5 UTC. The
  // civil fields and the printed text still follow the offset that was given.
  Result<Time> t = ParseRFC3339("2026-01-02T04:04:05.5+01:00");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, *ParseRFC3339("2026-01-02T03:04:05.5Z"));
  EXPECT_EQ(t->offset(), 3600);
  EXPECT_EQ(t->Hour(), 4);
  EXPECT_EQ(FormatRFC3339(*t), "2026-01-02T04:04:05+01:00");
  EXPECT_EQ(FormatRFC3339Nano(t->UTC()), "2026-01-02T03:04:05.5Z");

  // A western offset is added instead: 23:30 plus 7:30 is 07:00 on the next day, which here also
  // carries into the next month and year.
  Result<Time> west = ParseRFC3339("2025-12-31T23:30:00-07:30");
  ASSERT_TRUE(west);
  EXPECT_EQ(FormatRFC3339(west->UTC()), "2026-01-01T07:00:00Z");
  EXPECT_EQ(west->UTC().Year(), 2026);

  // Fractions longer than nine digits are cut, not rounded.
  EXPECT_EQ(ParseRFC3339("2026-01-02T03:04:05.1234567899999Z")->Nanosecond(), 123456789);
  EXPECT_EQ(ParseRFC3339("2026-01-02T03:04:05.000Z")->Nanosecond(), 0);
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z"));
}

TEST(Time, ParseErrors) {
  struct Case {
    std::string_view text, message;
  };
  // Syntax errors quote what was left unread and the layout piece expected there: in
  // "2026-1-02T..." reading stops after "2026-", so the rest is "1-02T..." and the piece is "01".
  // A point with no digit after it is no fraction, so ".Z" is reported against the zone. Range
  // errors name the field and leave out the layout.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-01-02",
       R"(parsing time "2026-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2026-01-02 03:04:05Z",
       R"(parsing time "2026-01-02 03:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 03:04:05Z" as "T")"},
      {"2026-1-02T03:04:05Z",
       R"(parsing time "2026-1-02T03:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T03:04:05Z" as "01")"},
      {"2026-01-02T03:04:05",
       R"(parsing time "2026-01-02T03:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-01-02T03:04:05.Z",
       R"(parsing time "2026-01-02T03:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-01-02T03:04:05+0100",
       R"(parsing time "2026-01-02T03:04:05+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2026-01-02T03:04:05z",
       R"(parsing time "2026-01-02T03:04:05z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2026-01-02T03:04:05Zjunk",
       R"(parsing time "2026-01-02T03:04:05Zjunk": extra text: "junk")"},
      {"2026-13-02T03:04:05Z", R"(parsing time "2026-13-02T03:04:05Z": month out of range)"},
      {"2026-00-02T03:04:05Z", R"(parsing time "2026-00-02T03:04:05Z": month out of range)"},
      {"2025-02-29T03:04:05Z", R"(parsing time "2025-02-29T03:04:05Z": day out of range)"},
      {"2026-04-31T03:04:05Z", R"(parsing time "2026-04-31T03:04:05Z": day out of range)"},
      {"2026-01-00T03:04:05Z", R"(parsing time "2026-01-00T03:04:05Z": day out of range)"},
      {"2026-01-02T24:00:00Z", R"(parsing time "2026-01-02T24:00:00Z": hour out of range)"},
      {"2026-01-02T03:60:00Z", R"(parsing time "2026-01-02T03:60:00Z": minute out of range)"},
      {"2026-01-02T03:04:60Z", R"(parsing time "2026-01-02T03:04:60Z": second out of range)"},
      {"2026-01-02T03:04:05+24:00",
       R"(parsing time "2026-01-02T03:04:05+24:00": time zone offset hour out of range)"},
      {"\"\x01\xff",
       R"(parsing time "\"\x01\xff" as "2006-01-02T15:04:05Z07:00": cannot parse "\"\x01\xff" as "2006")"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRFC3339(c.text);
    // The text after << is evaluated only when the assertion fails, that is when t holds a value,
    // so *t is not read from an error.
    ASSERT_FALSE(t) << c.text << " gave " << FormatRFC3339Nano(*t);
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST(Time, DateNormalisesAndArithmetic) {
  EXPECT_EQ(Time::Date(2025, 13, 1, 0, 0, 0), Time::Date(2026, 1, 1, 0, 0, 0));
  EXPECT_EQ(Time::Date(2026, 0, 1, 0, 0, 0), Time::Date(2025, 12, 1, 0, 0, 0));
  // Day 0 is the day before the 1st, so March 0 lands on February 28, as 2026 is not a leap year.
  EXPECT_EQ(Time::Date(2026, 3, 0, 0, 0, 0), Time::Date(2026, 2, 28, 0, 0, 0));
  EXPECT_EQ(Time::Date(2026, 1, 1, 1, 0, 0, 0, 3600), Time::Date(2026, 1, 1, 0, 0, 0));

  const Time t = Time::Date(2026, 1, 2, 3, 4, 5, 900'000'000);
  const Time later = t.Add(milliseconds(200));
  // The nanoseconds must carry: 5.9 s plus 0.2 s is 6.1 s, stored as one more second and
  // 100'000'000 ns.
  EXPECT_EQ(FormatRFC3339Nano(later), "2026-01-02T03:04:06.1Z");
  EXPECT_EQ(later.Sub(t), milliseconds(200));
  EXPECT_EQ(t.Sub(later), milliseconds(-200));
  // Going back borrows through the minute: 03:04:05.9 less 6 s is 03:03:59.9.
  EXPECT_EQ(t.Add(-seconds(6)).Second(), 59);
  EXPECT_LT(t, later);
  EXPECT_EQ(t, t.In(7200));
  // Differences too large for a Duration saturate.
  EXPECT_EQ(Time::Date(9999, 1, 1, 0, 0, 0).Sub(Time()), nanoseconds::max());
  // The lower limit is min(), whose magnitude is one more than that of max(), so this is not
  // simply the previous result negated.
  EXPECT_EQ(Time().Sub(Time::Date(9999, 1, 1, 0, 0, 0)), nanoseconds::min());

  const auto sys =
      std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + hours(3) + nanoseconds(5);
  EXPECT_EQ(Time::FromSys(sys), Time::Date(2026, 1, 2, 3, 0, 0, 5));
  EXPECT_EQ(Time::FromSys(sys).ToSys(), sys);
}

TEST(Time, LocalUsesTheMachineZone) {
  const char* old = getenv("TZ");
  // The old value is copied before setenv, since the text getenv points to may change or go away
  // once the variable is set again.
  const std::string saved = old ? old : "";
  // POSIX TZ strings count hours west of UTC as positive, so "-2" means two hours east.
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no daylight saving
  tzset();
  // This must run while TZ is changed. The Time keeps the offset it was given, so the checks below
  // still hold after the zone is restored: 23:30:15 plus two hours is 01:30:15 on the 3rd.
  const Time local = Time::Date(2026, 1, 2, 23, 30, 15).Local();
  // An unset TZ and an empty one are different settings, so a variable that was absent is removed,
  // not set to "".
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Reloads the C library's zone data from the restored variable; without it later local-time
  // conversions could go on using XYZ.
  tzset();
  EXPECT_EQ(local.offset(), 7200);
  EXPECT_EQ(local.Day(), 3);
  EXPECT_EQ(local.Hour(), 1);
  EXPECT_EQ(local.Minute(), 30);
  EXPECT_EQ(local.Second(), 15);
  EXPECT_EQ(FormatRFC3339(local), "2026-01-03T01:30:15+02:00");
}

TEST(Duration, Parse) {
  struct Case {
    std::string_view text;
    nanoseconds want;
  };
  // Units may come in either order ("10.5s4m"), and both micro sign and Greek mu are read.
  // Fractions of a nanosecond are cut: 0.8301034832854775807h ends in about 827.72 ns and gives
  // 827. Yet 0.3333333333333333333h, a hair under 1.2e12 ns, must still give exactly 20 minutes.
  // The minimum needs care, as its magnitude does not fit a positive int64_t.
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"10.5s4m", seconds(4 * 60 + 10) + milliseconds(500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9223372036854775807ns", nanoseconds::max()},
      {"9223372036854775.807us", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    std::string_view text, message;
  };
  // A unit runs on to the next digit or point, so the trailing space in "1s " becomes part of the
  // unit "s ". Overflow is checked on the sum as well as on single terms: 9223372036854ms, 775us
  // and 808ns each fit, but together pass the maximum by 1 ns. 3000000h is about 1.08e19 ns, over
  // the limit of about 9.22e18.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_FALSE(got) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(Duration, Format) {
  struct Case {
    nanoseconds d;
    std::string_view text;
  };
  // Below one second the text uses a single unit, the largest with a non-zero whole part: 1500 ns
  // is 1.5µs. From one minute up the smaller units are written even when zero, as in 2m0s, and
  // hours do not turn into days. The last row's magnitude is one above the maximum, so negating it
  // as int64_t would overflow.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(-3), "-3s"},
      {seconds(20), "20s"},
      {seconds(90), "1m30s"},
      {minutes(2), "2m0s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {hours(720), "720h0m0s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    // What is printed reads back.
    EXPECT_EQ(ParseDuration(c.text)->count(), c.d.count()) << c.text;
  }
}

TEST(Clock, DefaultReadsTheSystemClockAndFixedIsFixed) {
  const Clock clock;
  // The two direct readings bracket the clock's own, so the test needs no tolerance; it does rely
  // on the system clock not being set back meanwhile.
  const Time before = Time::FromSys(std::chrono::system_clock::now());
  const Time now = clock.Now();
  const Time after = Time::FromSys(std::chrono::system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_EQ(now.offset(), 0);

  const Time fixed = Time::Date(2026, 1, 2, 3, 4, 5);
  const Clock test_clock = FixedClock(fixed);
  EXPECT_EQ(test_clock.Now(), fixed);
  EXPECT_EQ(test_clock.Now(), fixed);

  // A scripted clock: any function will do.
  int ticks = 0;
  // The lambda holds ticks and fixed by reference, so both must outlive the clock. Now() advances
  // ticks on each call, first giving 0 and then 1, which means an extra call would shift the later
  // expectations.
  const Clock stepping{[&] { return fixed.Add(seconds(ticks++)); }};
  EXPECT_EQ(stepping.Now().Sub(fixed), seconds(0));
  EXPECT_EQ(stepping.Now().Sub(fixed), seconds(1));
}

}  // namespace
}  // namespace qob::base
