// Time values, the ISO text, parsing and calendar fields.
#include "tvr_date.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tvr_error.h"

namespace {

constexpr double kMaxTime = 8.64e15;
constexpr int64_t kMsPerDay = 86400000;

// The range test comes before truncation, so infinities and anything past the limit become NaN.
// Truncation goes toward zero and can leave -0 (from -0.5, say), which the last comparison turns
// into +0.
double time_clip(double v) {
  if (!std::isfinite(v) || std::fabs(v) > kMaxTime) return NAN;
  v = std::trunc(v);
  return v == 0.0 ? 0.0 : v;
}

// Accepts values with a fraction, so callers truncate before converting. Passing this test also
// guarantees that the value fits an int64_t.
bool valid(double t) { return !std::isnan(t) && std::fabs(t) <= kMaxTime; }

// C++ division rounds toward zero, but times before 1970 need rounding down: -1 ms must fall on
// day -1, not day 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Inverse of tvr_days_from_civil over the same 400-year eras.
void civil_from_days(int64_t days, int64_t* year, int32_t* month, int32_t* day) {
  // Moves day zero from 1970-01-01 to 1 March of year 0. With years starting in March the leap day
  // comes last, so month lengths need no leap-year case.
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;                                 // 0 .. 146096
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: for doe 146096 the sum is 146096 - 100 + 4 - 1 = 145999, giving year 399, where 146000
  // would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0 .. 399
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // from 1 March
  // Five months from March hold 153 days, which this line and the next invert. For doy 31, mp is
  // 157 / 153 = 1 (April) and the day is 31 - 31 + 1 = 1.
  const int64_t mp = (5 * doy + 2) / 153;                               // 0 March .. 11 February
  *day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

// Splits an integral millisecond count into UTC fields (no range check: the
// local parts pass values shifted by the zone offset).
void split(int64_t ms, tvr_date_parts* out) {
  // Rounding down keeps rest within 0 .. 86399999 for negative times too: -1 ms gives day -1 and
  // 23:59:59.999.
  const int64_t days = floor_div(ms, kMsPerDay);
  int64_t rest = ms - days * kMsPerDay;
  civil_from_days(days, &out->year, &out->month, &out->day);
  out->month -= 1;
  // Day 0 was a Thursday, hence the 4. The remainder is negative for days before -4, so it is
  // lifted back into 0 .. 6.
  int64_t wd = (days + 4) % 7;
  if (wd < 0) wd += 7;
  out->weekday = static_cast<int32_t>(wd);
  out->hours = static_cast<int32_t>(rest / 3600000);
  rest %= 3600000;
  out->minutes = static_cast<int32_t>(rest / 60000);
  rest %= 60000;
  out->seconds = static_cast<int32_t>(rest / 1000);
  out->ms = static_cast<int32_t>(rest % 1000);
  out->tz_offset = 0.0;
}

// Local broken-down time read as if it were UTC, in seconds.
int64_t tm_as_utc_seconds(const struct tm& tm) {
  // struct tm counts years from 1900 and months from 0, while the day count wants the full year
  // and months from 1. Subtracting the real time from this result gives the zone offset.
  const double days = tvr_days_from_civil(static_cast<int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1,
                                          tm.tm_mday);
  return static_cast<int64_t>(days) * 86400 + int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 +
         tm.tm_sec;
}

// Reads exactly n ASCII digits at *i; -1 when they are not there.
int64_t digits(const char* p, uint64_t len, uint64_t* i, int n) {
  // The index moves only when all n digits are present, so a failed read leaves it where it was.
  // Signs and spaces are not digits and fail.
  if (*i + static_cast<uint64_t>(n) > len) return -1;
  int64_t v = 0;
  for (int k = 0; k < n; ++k) {
    const char c = p[*i + static_cast<uint64_t>(k)];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  *i += static_cast<uint64_t>(n);
  return v;
}

bool expect(const char* p, uint64_t len, uint64_t* i, char c) {
  if (*i >= len || p[*i] != c) return false;
  *i += 1;
  return true;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "Mon d hh:mm:ss yyyy GMT", the form of certificate validity times.
double parse_month_form(const char* p, uint64_t len) {
  // Three letters per month, so month m starts at 3 * m. The letters match in either case. Reading
  // p[0] to p[2] relies on the caller having refused texts shorter than four bytes.
  static const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";
  int32_t month = 0;
  for (int m = 0; m < 12; ++m) {
    if (lower(p[0]) == kMonths[3 * m] && lower(p[1]) == kMonths[3 * m + 1] &&
        lower(p[2]) == kMonths[3 * m + 2]) {
      month = m + 1;
      break;
    }
  }
  if (month == 0) return NAN;
  uint64_t i = 3;
  // Takes up to two spaces, so a single-digit day may be padded ("Jan  5"). A third space fails in
  // the digit read below.
  for (int s = 0; s < 2 && i < len && p[i] == ' '; ++s) ++i;
  int64_t day = digits(p, len, &i, 1);
  if (day < 0) return NAN;
  // The second day digit is read only after it has been seen, so this call cannot return -1 into
  // the sum.
  if (i < len && p[i] >= '0' && p[i] <= '9') day = day * 10 + digits(p, len, &i, 1);
  if (!expect(p, len, &i, ' ')) return NAN;
  const int64_t h = digits(p, len, &i, 2);
  if (h < 0 || !expect(p, len, &i, ':')) return NAN;
  const int64_t mi = digits(p, len, &i, 2);
  if (mi < 0 || !expect(p, len, &i, ':')) return NAN;
  const int64_t s = digits(p, len, &i, 2);
  if (s < 0 || !expect(p, len, &i, ' ')) return NAN;
  const int64_t year = digits(p, len, &i, 4);
  if (year < 0) return NAN;
  // The rest must be exactly these four bytes, upper case, with nothing after them. Field ranges
  // are left to tvr_date_ms_of, which turns day 0 into NaN, for example.
  if (len - i != 4 || std::memcmp(p + i, " GMT", 4) != 0) return NAN;
  return tvr_date_ms_of(year, month, static_cast<int32_t>(day), static_cast<int32_t>(h),
                        static_cast<int32_t>(mi), static_cast<int32_t>(s));
}

double parse_iso(const char* p, uint64_t len) {
  uint64_t i = 0;
  int64_t year;
  // A signed year has exactly six digits and an unsigned one exactly four.
  if (p[0] == '+' || p[0] == '-') {
    if (len < 7) return NAN;
    i = 1;
    year = digits(p, len, &i, 6);
    if (year < 0) return NAN;
    if (p[0] == '-') {
      if (year == 0) return NAN;  // "-000000" is not a year
      year = -year;
    }
  } else {
    year = digits(p, len, &i, 4);
    if (year < 0) return NAN;
  }
  // Parts left out default to the first, so "2024" and "2024-01" both mean 1 January.
  int64_t month = 1;
  int64_t day = 1;
  if (i < len && p[i] == '-') {
    ++i;
    month = digits(p, len, &i, 2);
    if (month < 0) return NAN;
    if (i < len && p[i] == '-') {
      ++i;
      day = digits(p, len, &i, 2);
      if (day < 0) return NAN;
    }
  }
  // A date without a time is midnight UTC and needs no zone.
  if (i == len) {
    return time_clip(tvr_date_make_ms(year, static_cast<int32_t>(month), static_cast<int32_t>(day),
                                      0, 0, 0, 0));
  }
  if (!expect(p, len, &i, 'T')) return NAN;
  const int64_t h = digits(p, len, &i, 2);
  if (h < 0 || !expect(p, len, &i, ':')) return NAN;
  const int64_t mi = digits(p, len, &i, 2);
  if (mi < 0) return NAN;
  int64_t s = 0;
  int64_t ms = 0;
  // Milliseconds are looked for only after seconds. In "10:00.123Z" the dot therefore reaches the
  // zone test and is refused.
  if (i < len && p[i] == ':') {
    ++i;
    s = digits(p, len, &i, 2);
    if (s < 0) return NAN;
    if (i < len && p[i] == '.') {
      ++i;
      ms = digits(p, len, &i, 3);
      if (ms < 0) return NAN;
    }
  }
  // A date-time needs its zone: Z or +hh:mm / -hh:mm.
  double offset_ms = 0;
  if (i < len && p[i] == 'Z') {
    ++i;
  } else if (i < len && (p[i] == '+' || p[i] == '-')) {
    const double sign = p[i] == '+' ? 1.0 : -1.0;
    ++i;
    const int64_t oh = digits(p, len, &i, 2);
    if (oh < 0 || oh > 23 || !expect(p, len, &i, ':')) return NAN;
    const int64_t om = digits(p, len, &i, 2);
    if (om < 0 || om > 59) return NAN;
    // Positive for zones ahead of UTC: +05:30 gives 19800000 ms, which is subtracted below to get
    // from the written time to UTC.
    offset_ms = sign * static_cast<double>(oh * 3600000 + om * 60000);
  } else {
    return NAN;
  }
  if (i != len) return NAN;
  const double v = tvr_date_make_ms(year, static_cast<int32_t>(month), static_cast<int32_t>(day),
                                    static_cast<int32_t>(h), static_cast<int32_t>(mi),
                                    static_cast<int32_t>(s), static_cast<int32_t>(ms));
  // Clipping waits until the offset is removed, because a written time just past the limit can
  // still be a valid instant in UTC. A NaN from a field out of range passes through both steps.
  return time_clip(v - offset_ms);
}

}  // namespace

extern "C" {

double tvr_date_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::floor(static_cast<double>(ts.tv_sec) * 1000.0 +
                    static_cast<double>(ts.tv_nsec) / 1000000.0);
}

double tvr_date_new_ms(double ms) { return time_clip(ms); }

double tvr_date_get_time(double t) { return t; }

// Expects a month of 1 to 12 but does not check the day, which simply counts on from the first of
// the month. For 2000-03-01, era is 5 and doe is 0, so the result is 5 * 146097 - 719468 = 11017.
double tvr_days_from_civil(int64_t year, int32_t month, int32_t day) {
  // 128-bit arithmetic: exact for every 64-bit year, no overflow.
  const __int128 y = static_cast<__int128>(year) - (month <= 2 ? 1 : 0);
  // Rounds the era down for negative years, keeping yoe in 0 .. 399: y = -1 belongs to era -1 as
  // year 399.
  __int128 era = y / 400;
  if (y % 400 < 0) --era;
  const __int128 yoe = y - era * 400;
  const __int128 mp = month <= 2 ? static_cast<__int128>(month) + 9 : static_cast<__int128>(month) - 3;
  const __int128 doy = (153 * mp + 2) / 5 + day - 1;
  const __int128 doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return static_cast<double>(era * 146097 + doe - 719468);
}

// Leaves the result unclipped so that parse_iso can still apply a zone offset. Days up to 31 pass
// for every month, and the excess runs on: 30 February 2024 becomes 1 March.
double tvr_date_make_ms(int64_t year, int32_t month, int32_t day, int32_t hours, int32_t minutes,
                        int32_t seconds, int32_t ms) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return NAN;
  if (hours > 24 || minutes > 59 || seconds > 59) return NAN;
  // Hour 24 stands only for the exact end of the day, and its 86400000 ms lead to midnight of the
  // next day.
  if (hours == 24 && (minutes != 0 || seconds != 0 || ms != 0)) return NAN;
  const double days = tvr_days_from_civil(year, month, day);
  return days * 86400000.0 + hours * 3600000.0 + minutes * 60000.0 + seconds * 1000.0 + ms;
}

double tvr_date_ms_of(int64_t year, int32_t month, int32_t day, int32_t hours, int32_t minutes,
                      int32_t seconds) {
  return time_clip(tvr_date_make_ms(year, month, day, hours, minutes, seconds, 0));
}

tvr_str* tvr_date_to_iso(double t) {
  if (!valid(t)) {
    static const char kMsg[] = "Invalid time value";
    tvr_throw_error_msg(TVR_ERR_RANGE, kMsg, sizeof kMsg - 1);
    return nullptr;
  }
  tvr_date_parts p;
  split(static_cast<int64_t>(std::trunc(t)), &p);
  char buf[40];
  const unsigned long long mo = static_cast<unsigned long long>(p.month + 1);
  const unsigned long long d = static_cast<unsigned long long>(p.day);
  const long long y = static_cast<long long>(p.year);
  int n;
  // Years 0 to 9999 print as four digits, others as a sign and six digits, so year -1 becomes
  // "-000001". The longest text has 27 characters and fits the buffer.
  if (y >= 0 && y <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld-%02llu-%02lluT%02d:%02d:%02d.%03dZ", y, mo, d,
                      p.hours, p.minutes, p.seconds, p.ms);
  } else if (y > 9999) {
    n = std::snprintf(buf, sizeof buf, "+%06lld-%02llu-%02lluT%02d:%02d:%02d.%03dZ", y, mo, d,
                      p.hours, p.minutes, p.seconds, p.ms);
  } else {
    n = std::snprintf(buf, sizeof buf, "-%06lld-%02llu-%02lluT%02d:%02d:%02d.%03dZ", -y, mo, d,
                      p.hours, p.minutes, p.seconds, p.ms);
  }
  return tvr_str_new(buf, static_cast<uint64_t>(n));
}

// The length check lets both parsers read the first bytes freely. A leading letter selects the
// month form, and anything else must be ISO.
double tvr_date_parse_get_time(const tvr_str* text) {
  if (text->len < 4) return NAN;
  if (is_letter(text->data[0])) return parse_month_form(text->data, text->len);
  return parse_iso(text->data, text->len);
}

double tvr_date_utc(double year, double month, double day, double hours, double minutes,
                    double seconds, double ms) {
  const double args[7] = {year, month, day, hours, minutes, seconds, ms};
  for (double a : args) {
    if (!std::isfinite(a)) return NAN;
  }
  double y = std::trunc(year);
  // This bound and the one on the month keep the integer conversions below in range. They are
  // wider than the valid years because a large day argument can bring the sum back.
  if (std::fabs(y) > 1000000) return NAN;
  double m = std::trunc(month);
  if (std::fabs(m) > 10000000) return NAN;
  // Years 0 to 99 mean 1900 to 1999. This comes before months carry over, so year 99 with month 12
  // is January 2000.
  if (y >= 0 && y <= 99) y += 1900;
  // Rounding down handles negative months: month -1 gives fold -1 and m = 11, December of the year
  // before.
  const double fold = std::floor(m / 12);
  y += fold;
  m -= 12 * fold;
  const double days = tvr_days_from_civil(static_cast<int64_t>(y), static_cast<int32_t>(m) + 1, 1);
  // The day is added to the first of the month without a range check, so day 0 is the last day of
  // the previous month. Larger fields carry in the same way.
  double v = (std::trunc(day) - 1 + days) * 86400000.0 + std::trunc(hours) * 3600000.0 +
             std::trunc(minutes) * 60000.0 + std::trunc(seconds) * 1000.0 + std::trunc(ms);
  // Written as a negated comparison so that a NaN, which huge arguments of opposite sign can
  // produce, is refused as well.
  if (!(std::fabs(v) <= kMaxTime)) return NAN;
  return v == 0.0 ? 0.0 : v;
}

int32_t tvr_date_utc_parts(tvr_date_parts* out, double t) {
  if (!valid(t)) return 0;
  split(static_cast<int64_t>(std::trunc(t)), out);
  return 1;
}

int32_t tvr_date_local_parts(tvr_date_parts* out, double t) {
  if (!valid(t)) return 0;
  const int64_t ms = static_cast<int64_t>(std::trunc(t));
  // Rounds down so that -1 ms looks up second -1. The milliseconds are not lost, since the split
  // below starts from ms.
  time_t secs = static_cast<time_t>(floor_div(ms, 1000));
  struct tm tm;
  if (localtime_r(&secs, &tm) == nullptr) {
    // Out of the platform's reach: use the year in 2000..2399 at the same
    // place of the 400-year cycle, whose calendar and weekdays are the same.
    tvr_date_parts u;
    split(ms, &u);
    // Year 275760, for instance, is 160 years into its cycle and is looked up as 2160.
    int64_t shifted = (u.year - 2000) % 400;
    if (shifted < 0) shifted += 400;
    const double days = tvr_days_from_civil(2000 + shifted, u.month + 1, u.day);
    secs = static_cast<time_t>(static_cast<int64_t>(days) * 86400 + int64_t{u.hours} * 3600 +
                               int64_t{u.minutes} * 60 + u.seconds);
    if (localtime_r(&secs, &tm) == nullptr) return 0;
  }
  // Uses the secs that localtime_r was given, shifted or not, so the offset holds for the original
  // time too. At +05:30 it is 19800 seconds, and tz_offset becomes -330.
  const int64_t offset = tm_as_utc_seconds(tm) - static_cast<int64_t>(secs);
  split(ms + offset * 1000, out);
  const double tz = std::trunc(static_cast<double>(offset) / -60.0);
  out->tz_offset = tz == 0.0 ? 0.0 : tz;
  return 1;
}

double tvr_date_get_timezone_offset(double t) {
  tvr_date_parts p;
  return tvr_date_local_parts(&p, t) ? p.tz_offset : NAN;
}

// Each use defines three functions: the general one and two wrappers that fix its flag. An invalid
// value makes the parts call return 0, and the unfilled p is then not read.
#define TVR_DATE_GETTER(name, field)                                          \
  double tvr_date_get_##name(int32_t utc, double t) {                         \
    tvr_date_parts p;                                                         \
    const int32_t ok = utc != 0 ? tvr_date_utc_parts(&p, t) : tvr_date_local_parts(&p, t); \
    return ok ? static_cast<double>(p.field) : NAN;                           \
  }                                                                           \
  double tvr_date_get_##name##_local(double t) { return tvr_date_get_##name(0, t); } \
  double tvr_date_get_##name##_utc(double t) { return tvr_date_get_##name(1, t); }

// The first argument is the public name, the second the struct field. They differ for date, which
// reads the day of the month, and day, which reads the weekday.
TVR_DATE_GETTER(full_year, year)
TVR_DATE_GETTER(month, month)
TVR_DATE_GETTER(date, day)
TVR_DATE_GETTER(day, weekday)
TVR_DATE_GETTER(hours, hours)
TVR_DATE_GETTER(minutes, minutes)
TVR_DATE_GETTER(seconds, seconds)

#undef TVR_DATE_GETTER

double tvr_date_get_milliseconds(double t) {
  tvr_date_parts p;
  return tvr_date_utc_parts(&p, t) ? static_cast<double>(p.ms) : NAN;
}

}  // extern "C"
