// Dates as ECMAScript models them: a date is only its time value, a double of
// milliseconds since 1970-01-01T00:00:00Z in the proleptic Gregorian calendar
// without leap seconds, whole numbers within +-8.64e15; NaN is the invalid
// date. Here: making time values (clock, millisecond count, parsing, UTC
// fields), the ISO text, and calendar fields in UTC or in local time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

// Calendar fields of a valid time value.
typedef struct tvr_date_parts {
  int64_t year;      // astronomical: year 0 exists
  int32_t month;     // 0 January .. 11
  int32_t day;       // day of month, 1 .. 31
  int32_t weekday;   // 0 Sunday .. 6
  int32_t hours;
  int32_t minutes;
  int32_t seconds;
  int32_t ms;        // 0 .. 999
  double tz_offset;  // minutes to add to local time to reach UTC; 0 for UTC parts
} tvr_date_parts;

double tvr_date_now(void);
double tvr_date_new_ms(double ms);
double tvr_date_get_time(double t);
// New string; for an invalid value raises RangeError "Invalid time value"
// and returns null.
tvr_str* tvr_date_to_iso(double t);
// NaN unless the text is an accepted ISO form or the "Mon d hh:mm:ss yyyy GMT"
// form.
double tvr_date_parse_get_time(const tvr_str* text);
// Date.UTC with every argument given (month 0-based).
double tvr_date_utc(double year, double month, double day, double hours, double minutes,
                    double seconds, double ms);

// Internal helpers (month 1 to 12).
double tvr_days_from_civil(int64_t year, int32_t month, int32_t day);
double tvr_date_ms_of(int64_t year, int32_t month, int32_t day, int32_t hours, int32_t minutes,
                      int32_t seconds);
double tvr_date_make_ms(int64_t year, int32_t month, int32_t day, int32_t hours, int32_t minutes,
                        int32_t seconds, int32_t ms);
int32_t tvr_date_utc_parts(tvr_date_parts* out, double t);
int32_t tvr_date_local_parts(tvr_date_parts* out, double t);
double tvr_date_get_timezone_offset(double t);

// Field getters: NaN for an invalid value. The general form takes a flag,
// non-zero for UTC.
double tvr_date_get_full_year(int32_t utc, double t);
double tvr_date_get_full_year_local(double t);
double tvr_date_get_full_year_utc(double t);
double tvr_date_get_month(int32_t utc, double t);
double tvr_date_get_month_local(double t);
double tvr_date_get_month_utc(double t);
double tvr_date_get_date(int32_t utc, double t);
double tvr_date_get_date_local(double t);
double tvr_date_get_date_utc(double t);
double tvr_date_get_day(int32_t utc, double t);
double tvr_date_get_day_local(double t);
double tvr_date_get_day_utc(double t);
double tvr_date_get_hours(int32_t utc, double t);
double tvr_date_get_hours_local(double t);
double tvr_date_get_hours_utc(double t);
double tvr_date_get_minutes(int32_t utc, double t);
double tvr_date_get_minutes_local(double t);
double tvr_date_get_minutes_utc(double t);
double tvr_date_get_seconds(int32_t utc, double t);
double tvr_date_get_seconds_local(double t);
double tvr_date_get_seconds_utc(double t);
// Local offsets are whole seconds, so one getter serves local and UTC.
double tvr_date_get_milliseconds(double t);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(tvr_date_parts) == 48, "tvr_date_parts layout");
static_assert(offsetof(tvr_date_parts, month) == 8, "tvr_date_parts layout");
static_assert(offsetof(tvr_date_parts, day) == 12, "tvr_date_parts layout");
static_assert(offsetof(tvr_date_parts, weekday) == 16, "tvr_date_parts layout");
static_assert(offsetof(tvr_date_parts, hours) == 20, "tvr_date_parts layout");
static_assert(offsetof(tvr_date_parts, minutes) == 24, "tvr_date_parts layout");
static_assert(offsetof(tvr_date_parts, seconds) == 28, "tvr_date_parts layout");
static_assert(offsetof(tvr_date_parts, ms) == 32, "tvr_date_parts layout");
static_assert(offsetof(tvr_date_parts, tz_offset) == 40, "tvr_date_parts layout");
#else
_Static_assert(sizeof(tvr_date_parts) == 48, "tvr_date_parts layout");
#endif
