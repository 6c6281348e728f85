// Points in time that know the zone their calendar date is read in (local or UTC), with the
// calendar arithmetic the ranking job needs. Local time is the process's TZ, read through the C
// library, so a change of TZ takes effect after tzset().
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace tools {

enum class Zone { kUtc, kLocal };

// Weekdays as numbered here: Sunday 0 … Saturday 6.
enum Weekday { kSunday = 0, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday };

// The layout for dates: four-digit year, two-digit month, two-digit day joined by "-".
inline constexpr std::string_view kDateLayout = "%Y-%m-%d";
inline constexpr std::string_view kDateTimeLayout = "%Y-%m-%d %H:%M:%S";

class Time {
 public:
  using Clock = std::chrono::system_clock;

  Time() = default;  // 1970-01-01 00:00:00 UTC
  Time(Clock::time_point point, Zone zone) : point_(point), zone_(zone) {}

  static Time Now() { return Time(Clock::now(), Zone::kLocal); }
  static Time FromUnix(std::int64_t seconds, Zone zone);
  // The moment the wall clock of `zone` shows this date and time. Fields out of range carry over
  // (month 13 is January of the next year, day 0 the last day of the month before). A local time
  // that falls in a daylight-saving gap or overlap resolves as the C library's mktime does.
  static Time Date(int year, int month, int day, int hour, int minute, int second, Zone zone);

  Clock::time_point Point() const { return point_; }
  std::int64_t Unix() const;  // whole seconds since 1970-01-01 UTC, rounded down
  Zone Location() const { return zone_; }
  Time In(Zone zone) const { return Time(point_, zone); }

  // Calendar fields read in this time's zone.
  int Year() const { return fields().year; }
  int Month() const { return fields().month; }  // 1..12
  int Day() const { return fields().day; }      // 1..31
  int Hour() const { return fields().hour; }
  int Minute() const { return fields().minute; }
  int Second() const { return fields().second; }
  Weekday WeekDay() const { return static_cast<Weekday>(fields().weekday); }
  int YearDay() const { return fields().yearDay; }  // 1 for 1 January
  std::chrono::year_month_day CalendarDate() const;

  Time Add(Clock::duration d) const { return Time(point_ + d, zone_); }
  // The same wall-clock time `years`, `months` and `days` later in this zone, carried over as
  // Date does (31 October plus one month is 1 December).
  Time AddDate(int years, int months, int days) const;

  // strftime layout, read in this time's zone.
  std::string Format(std::string_view layout) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.point_ == b.point_ && a.zone_ == b.zone_;
  }

 private:
  struct Fields {
    int year, month, day, hour, minute, second, weekday, yearDay;
  };
  Fields fields() const;

  Clock::time_point point_{};
  Zone zone_ = Zone::kUtc;
};

// Reads a date written exactly as four-digit year, "-", two-digit month, "-", two-digit day, with
// nothing before or after and a day that exists in that month. A calendar date has no clock
// behind it, so every year from 0000 to 9999 reads.
lib::base::Result<std::chrono::year_month_day> ParseDay(std::string_view text);

// The date in kDateLayout's form. Only the years 0000 to 9999 fit four digits; any other year is
// an error rather than a text of another width.
lib::base::Result<std::string> FormatDay(std::chrono::year_month_day day);

// ParseDay's date as midnight UTC of that date. Days a Time cannot hold whole (before
// 1677-09-22, from 2262-04-11 on) are refused.
lib::base::Result<Time> ParseDate(std::string_view text);

}  // namespace tools
