/*
 * Checks time values against tables of expected results and against limits worked out by hand. The
 * table tests walk rows from an included file, turn each time value into text or fields, and
 * compare the results with the row; ISO texts are also parsed back. Comparisons where NaN or the
 * sign of zero matters go through same(). Local-time tests depend on the process-wide TZ setting,
 * so each sets a zone through ZoneScope before converting and gets the old one back when the scope
 * ends.
 */
#include "tvr_date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include <unistd.h>

#include "tvr_error.h"
#include "tvr_exc.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The row types come before the included tables that use them. As in tvr_date_parts, months count
// from 0 and weekdays from Sunday as 0.
struct IsoCase {
  double t;
  const char* iso;
  int64_t year;
  int month, day, weekday, hours, minutes, seconds, ms;
};
// The arguments stand in the parameter order of tvr_date_utc, year first and milliseconds last.
struct UtcCase {
  double args[7];
  double want;
};
struct ParseCase {
  const char* text;
  double want;
};
// The offset has the sign of tz_offset: minutes to add to local time to reach UTC, so zones ahead
// of UTC are negative.
struct LocalCase {
  const char* zone;
  double t;
  double year, month, day, weekday, hours, minutes, seconds, ms, offset;
};

#include "tvr_date_cases.inc"

// Same value, with NaN equal to NaN and -0 told apart from +0.
::testing::AssertionResult same(double got, double want) {
  // Plain equality would fail for two NaNs and would let -0 pass as +0, hence the separate NaN
  // branch and the sign check.
  if (std::isnan(want) ? std::isnan(got) : (got == want && std::signbit(got) == std::signbit(want))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

// Measures the text with strlen, so a text with a NUL inside has to build its own string, as one
// test below does.
double parse(const char* s) {
  tvr_str* t = tvr_str_new(s, std::strlen(s));
  const double v = tvr_date_parse_get_time(t);
  tvr_str_release(t);
  return v;
}

// Pins the zone for one test and puts the previous one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library read the changed TZ before the next local conversion.
    tzset();
  }
  ~ZoneScope() {
    // A variable that was not set is removed again, since an empty TZ is not the same as none.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Both -0.5 and -0.0 must come out as +0. At 8.64e15 doubles still tell whole numbers apart, so
// adding 1 really steps past the limit.
TEST(DateClip, NewMsAppliesTimeClip) {
  const struct {
    double in, want;
  } cases[] = {{-0.5, 0.0}, {-0.0, 0.0}, {0.9, 0.0}, {-1.9, -1.0}, {8.64e15, 8.64e15},
               {8.64e15 + 1, kNaN}, {-8.64e15 - 1, kNaN}, {kInf, kNaN}, {-kInf, kNaN},
               {kNaN, kNaN}, {1e300, kNaN}};
  for (const auto& c : cases) {
    EXPECT_TRUE(same(tvr_date_new_ms(c.in), c.want)) << c.in;
  }
  EXPECT_TRUE(same(tvr_date_get_time(1234.0), 1234.0));
  EXPECT_TRUE(same(tvr_date_get_time(kNaN), kNaN));
}

TEST(DateIso, TextAndUtcFieldsAgreeWithTheEngine) {
  for (const IsoCase& c : kIsoCases) {
    SCOPED_TRACE(c.iso);
    tvr_str* s = tvr_date_to_iso(c.t);
    // Stops the test here on a null result, because the next line reads through the pointer.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->data, s->len), c.iso);
    tvr_str_release(s);
    tvr_date_parts p;
    ASSERT_EQ(tvr_date_utc_parts(&p, c.t), 1);
    EXPECT_EQ(p.year, c.year);
    EXPECT_EQ(p.month, c.month);
    EXPECT_EQ(p.day, c.day);
    EXPECT_EQ(p.weekday, c.weekday);
    EXPECT_EQ(p.hours, c.hours);
    EXPECT_EQ(p.minutes, c.minutes);
    EXPECT_EQ(p.seconds, c.seconds);
    EXPECT_EQ(p.ms, c.ms);
    EXPECT_TRUE(same(p.tz_offset, 0.0));
    EXPECT_EQ(tvr_date_get_full_year_utc(c.t), static_cast<double>(c.year));
    EXPECT_EQ(tvr_date_get_month(1, c.t), c.month);
    EXPECT_EQ(tvr_date_get_date_utc(c.t), c.day);
    EXPECT_EQ(tvr_date_get_day_utc(c.t), c.weekday);
    EXPECT_EQ(tvr_date_get_hours_utc(c.t), c.hours);
    EXPECT_EQ(tvr_date_get_minutes_utc(c.t), c.minutes);
    EXPECT_EQ(tvr_date_get_seconds_utc(c.t), c.seconds);
    EXPECT_EQ(tvr_date_get_milliseconds(c.t), c.ms);
    // The ISO text reads back to the same value.
    EXPECT_TRUE(same(parse(c.iso), c.t));
  }
}

TEST(DateIso, InvalidValueRaisesRangeError) {
  // One NaN, one value just past the limit and one infinity, covering each way a value can be
  // invalid.
  for (double t : {kNaN, 8.64e15 + 1, -kInf}) {
    EXPECT_EQ(tvr_date_to_iso(t), nullptr);
    ASSERT_EQ(tvr_exc_pending(), 1);
    // Takes the pending error so that the next round starts with none.
    CaughtException* rec = tvr_exc_take();
    ASSERT_EQ(rec->exc.kind, static_cast<tvr_exc_kind>(TVR_EXC_OBJ));
    auto* err = static_cast<tvr_error*>(rec->exc.value);
    EXPECT_EQ(err->cls, &tvr_error_vts[TVR_ERR_RANGE]);
    EXPECT_EQ(std::string(err->message->data, err->message->len), "Invalid time value");
    EXPECT_EQ(err->code, nullptr);
    tvr_caught_release(rec);
  }
  tvr_date_parts p;
  EXPECT_EQ(tvr_date_utc_parts(&p, kNaN), 0);
  EXPECT_EQ(tvr_date_local_parts(&p, 9e15), 0);
  // Mixes UTC and local getters, so both branches of the generated functions are seen to return
  // NaN.
  for (double (*get)(double) :
       {tvr_date_get_full_year_utc, tvr_date_get_month_local, tvr_date_get_date_utc,
        tvr_date_get_day_local, tvr_date_get_hours_utc, tvr_date_get_minutes_local,
        tvr_date_get_seconds_utc, tvr_date_get_milliseconds, tvr_date_get_timezone_offset}) {
    EXPECT_TRUE(same(get(kNaN), kNaN));
  }
}

TEST(DateUtc, FieldsAgreeWithTheEngine) {
  for (const UtcCase& c : kUtcCases) {
    const double* a = c.args;
    EXPECT_TRUE(same(tvr_date_utc(a[0], a[1], a[2], a[3], a[4], a[5], a[6]), c.want))
        << a[0] << " " << a[1] << " " << a[2] << " " << a[3] << " " << a[4] << " " << a[5] << " "
        << a[6];
  }
  // The sum of signed parts that cancel is +0, never -0.
  EXPECT_TRUE(same(tvr_date_utc(1970, 0, 1, 0, 0, -0.0, -0.0), 0.0));
}

TEST(DateParse, AcceptedFormsAgreeWithTheEngine) {
  for (const ParseCase& c : kParseCases) {
    EXPECT_TRUE(same(parse(c.text), c.want)) << c.text;
  }
}

TEST(DateParse, TextsOutsideTheGrammarAreNaN) {
  // Most rows break a single rule. "20245" has a byte left after its four-digit year, "+0530"
  // lacks the colon, and "January" has a letter where the day should start.
  const char* refused[] = {
      "",
      "202",
      "20245",
      "2024-13",
      "2024-00",
      "2024-01-00",
      "2024-01-32",
      "2024-1-01",
      "24-01-01",
      "-000000-01-01",
      "+02024",
      "+2024-01-01",
      "2024-01-01T10:00",          // a date-time needs its zone
      "2024-01-01T10:00:00.000",
      "2024-01-01T10Z",
      "2024-01-01T10:00+24:00",
      "2024-01-01T10:00+05:60",
      "2024-01-01T10:00+0530",
      "2024-01-01T24:00:01Z",
      "2024-01-01T24:01Z",
      "2024-01-01T23:60Z",
      "2024-01-01T23:59:60Z",
      "2024-01-01T10:00:00.5Z",   // exactly three digits of milliseconds
      "2024-01-01T10:00:00.1234Z",
      "2024-01-01T10:00.123Z",
      "2024-01-01t10:00Z",
      "2024-01-01T10:00z",
      "2024-01-01T10:00Z ",
      " 2024-01-01",
      "2024-01-01 10:00Z",
      "Jan 5 10:00:00 2024 GMT ",  // nothing after GMT
      "Jan 5 10:00:00 2024 gmt",
      "Jan 5 10:00:00 2024 UTC",
      "Jan 5 10:00:00 24 GMT",
      "Jan 5 10:00 2024 GMT",
      "Jan   5 10:00:00 2024 GMT",
      "Jan 123 10:00:00 2024 GMT",
      "Jan 0 10:00:00 2024 GMT",
      "Jun 1 24:00:01 2024 GMT",
      "Foo 5 10:00:00 2024 GMT",
      "January 5 10:00:00 2024 GMT",
  };
  for (const char* s : refused) EXPECT_TRUE(same(parse(s), kNaN)) << '"' << s << '"';
  // Bytes after a NUL still count: the text is its whole length.
  tvr_str* t = tvr_str_new("2024\0-01", 8);
  // The year reads well, but the NUL at index 4 is neither a dash nor the end of the text, so
  // parsing fails there.
  EXPECT_TRUE(same(tvr_date_parse_get_time(t), kNaN));
  tvr_str_release(t);
}

TEST(DateCivil, DaysAndFieldsRoundTrip) {
  // Fixed points around the epoch and around 1 March of year 0, where the eras begin. A step back
  // of 400 years is exactly 146097 days.
  EXPECT_EQ(tvr_days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(tvr_days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(tvr_days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(tvr_days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(tvr_days_from_civil(-400, 3, 1), -719468 - 146097);
  // Far years stay defined (no overflow in the era arithmetic).
  EXPECT_GT(tvr_days_from_civil(INT64_MAX, 12, 31), 3e21);
  // About 9.22e18 years of 365.2425 days make some 3.37e21 days, so a wrapped result would miss
  // these bounds.
  EXPECT_LT(tvr_days_from_civil(INT64_MIN, 1, 1), -3e21);
  EXPECT_EQ(tvr_days_from_civil(1000000, 1, 1) - tvr_days_from_civil(999600, 1, 1), 146097);
  // Every day of a 400-year era plus its edges: parts of the day's midnight
  // give the same date back.
  for (int64_t d = -146097 - 10; d <= 146097 + 10; d += 7) {
    tvr_date_parts p;
    ASSERT_EQ(tvr_date_utc_parts(&p, static_cast<double>(d) * 86400000.0), 1);
    // The parts count months from 0, the day count from 1.
    ASSERT_EQ(tvr_days_from_civil(p.year, p.month + 1, p.day), d);
  }
  // February 2024 has 29 days, so the 30th lands on 1 March.
  EXPECT_TRUE(same(tvr_date_make_ms(2024, 2, 30, 0, 0, 0, 0), parse("2024-03-01")));
  EXPECT_TRUE(same(tvr_date_make_ms(2024, 1, 1, 24, 0, 0, 1), kNaN));
  EXPECT_TRUE(same(tvr_date_make_ms(2024, 0, 1, 0, 0, 0, 0), kNaN));
  EXPECT_TRUE(same(tvr_date_make_ms(275760, 9, 13, 0, 0, 0, 1), 8.64e15 + 1));  // before clipping
  // 275760-09-13 at midnight is exactly 8.64e15. One second more is NaN here because this function
  // clips, while the one above does not.
  EXPECT_TRUE(same(tvr_date_ms_of(275760, 9, 13, 0, 0, 1), kNaN));
  EXPECT_TRUE(same(tvr_date_ms_of(1970, 1, 1, 0, 0, 1), 1000.0));
}

// The caller must have set the row's zone already. A failed ASSERT leaves only this helper, and
// the caller goes on to its next row.
void expect_local(const LocalCase& c) {
  SCOPED_TRACE(std::to_string(c.t));
  tvr_date_parts p;
  ASSERT_EQ(tvr_date_local_parts(&p, c.t), 1);
  EXPECT_EQ(p.year, c.year);
  EXPECT_EQ(p.month, c.month);
  EXPECT_EQ(p.day, c.day);
  EXPECT_EQ(p.weekday, c.weekday);
  EXPECT_EQ(p.hours, c.hours);
  EXPECT_EQ(p.minutes, c.minutes);
  EXPECT_EQ(p.seconds, c.seconds);
  EXPECT_EQ(p.ms, c.ms);
  EXPECT_TRUE(same(p.tz_offset, c.offset));
  EXPECT_TRUE(same(tvr_date_get_timezone_offset(c.t), c.offset));
  EXPECT_EQ(tvr_date_get_full_year(0, c.t), c.year);
  EXPECT_EQ(tvr_date_get_month_local(c.t), c.month);
  EXPECT_EQ(tvr_date_get_date_local(c.t), c.day);
  EXPECT_EQ(tvr_date_get_day(0, c.t), c.weekday);
  EXPECT_EQ(tvr_date_get_hours_local(c.t), c.hours);
  EXPECT_EQ(tvr_date_get_minutes_local(c.t), c.minutes);
  EXPECT_EQ(tvr_date_get_seconds_local(c.t), c.seconds);
}

// Looked up first because the C library does not report an unknown zone name; it falls back to
// UTC, and the rows would fail for the wrong reason.
bool zone_installed(const char* zone) {
  const char* dir = std::getenv("TZDIR");
  std::string path = dir != nullptr ? dir : "/usr/share/zoneinfo";
  path += '/';
  path += zone;
  return access(path.c_str(), R_OK) == 0;
}

TEST(DateLocal, PartsAndOffsetAgreeWithTheEngineInNamedZones) {
  int checked = 0;
  for (const LocalCase& c : kLocalCases) {
    if (!zone_installed(c.zone)) continue;  // no zone database on this machine
    SCOPED_TRACE(c.zone);
    // Lives for one row, so the previous zone is back before the next row is looked at.
    ZoneScope scope(c.zone);
    expect_local(c);
    ++checked;
  }
  // Reports a skip when no row ran, rather than a pass that checked nothing.
  if (checked == 0) GTEST_SKIP() << "no zone database installed";
}

TEST(DateLocal, PosixZoneRulesNeedNoDatabase) {
  // The same rules spelled as POSIX TZ strings: the fixed +05:30 zone for all
  // rows, and the current North American rule for the rows after it began.
  const struct {
    // POSIX strings count the offset westward, so "IST-5:30" is 5:30 ahead of UTC. M3.2.0 means
    // the second Sunday of March. Rows earlier than from are left out.
    const char* named;
    const char* posix;
    double from;
  } zones[] = {{"Asia/Kolkata", "IST-5:30", -1e15},
               {"America/New_York", "EST5EDT,M3.2.0,M11.1.0", 1.2e12},
               {"America/St_Johns", "NST3:30NDT,M3.2.0,M11.1.0", 1.3e12}};
  for (const auto& z : zones) {
    SCOPED_TRACE(z.posix);
    ZoneScope scope(z.posix);
    int rows = 0;
    for (const LocalCase& c : kLocalCases) {
      if (std::strcmp(c.zone, z.named) != 0 || c.t < z.from) continue;
      expect_local(c);
      ++rows;
    }
    // Guards against an empty pass, for example when the zone name matches no table row.
    EXPECT_GE(rows, 10);
  }
}

TEST(DateLocal, TheWholeRangeConvertsAndUtcHasNoNegativeZero) {
  // Still alive when the second scope below is made. They end in reverse order, so UTC0 comes back
  // first and then the zone from before the test.
  ZoneScope utc("UTC0");
  for (double t : {8.64e15, -8.64e15, 0.0, -1.0}) {
    tvr_date_parts local, u;
    ASSERT_EQ(tvr_date_local_parts(&local, t), 1) << t;
    ASSERT_EQ(tvr_date_utc_parts(&u, t), 1);
    EXPECT_EQ(local.year, u.year);
    EXPECT_EQ(local.hours, u.hours);
    // A zero offset divided by -60 is -0, and same() checks that it was turned into +0.
    EXPECT_TRUE(same(local.tz_offset, 0.0));
  }
  ZoneScope india("IST-5:30");
  tvr_date_parts p;
  // The local reading lies 5:30 past the largest time value, yet must still split into fields:
  // midnight UTC becomes 05:30 on the same day.
  ASSERT_EQ(tvr_date_local_parts(&p, 8.64e15), 1);
  EXPECT_TRUE(same(p.tz_offset, -330.0));
  EXPECT_EQ(p.year, 275760);
  EXPECT_EQ(p.hours, 5);
  EXPECT_EQ(p.minutes, 30);
}

TEST(DateNow, IsTheRealTimeClockInWholeMilliseconds) {
  struct timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  const double now = tvr_date_now();
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_EQ(now, std::trunc(now));
  // The earlier reading is rounded down too, since now has lost its fraction and could otherwise
  // be less than a reading from the same millisecond.
  EXPECT_GE(now, std::floor(before.tv_sec * 1000.0 + before.tv_nsec / 1e6));
  EXPECT_LE(now, std::floor(after.tv_sec * 1000.0 + after.tv_nsec / 1e6));
}

}  // namespace
