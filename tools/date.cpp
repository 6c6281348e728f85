#include "tools/date.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace tools {
namespace {

constexpr auto kDayBefore = std::chrono::hours(-24);

Time localMidnight(std::chrono::year_month_day day) {
  return Time::Date(static_cast<int>(day.year()),
                    static_cast<int>(static_cast<unsigned>(day.month())),
                    static_cast<int>(static_cast<unsigned>(day.day())), 0, 0, 0, Zone::kLocal);
}

// The process-wide pseudo-random generator starts from the time of start-up, in whole seconds.
[[maybe_unused]] const bool kRandomSeeded = [] {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  return true;
}();

}  // namespace

std::string BeforeNoeDay(std::string_view layout) {
  return BeforeNoeDay(layout, Time::Now());
}

std::string BeforeNoeDay(std::string_view layout, const Time& now) {
  return now.In(Zone::kLocal).Add(kDayBefore).Format(layout);
}

Time GetMondayDate(const Time& t) {
  return localMidnight(GetMondayDate(t.CalendarDate()));
}

Time GetFirstDateOfMonth(const Time& t) {
  return GetZeroTime(t.AddDate(0, 0, 1 - t.Day()));
}

Time GetZeroTime(const Time& t) {
  return Time::Date(t.Year(), t.Month(), t.Day(), 0, 0, 0, t.Location());
}

int WeekByDate(const Time& t) {
  return WeekByDate(t.CalendarDate());
}

std::chrono::year_month_day GetMondayDate(std::chrono::year_month_day day) {
  const std::chrono::sys_days date(day);
  int offset = 1 - static_cast<int>(std::chrono::weekday(date).c_encoding());
  if (offset > 0) {  // Sunday ends the week, it does not start the next one
    offset = -6;
  }
  return date + std::chrono::days(offset);
}

std::chrono::year_month_day GetFirstDateOfMonth(std::chrono::year_month_day day) {
  return day.year() / day.month() / 1;
}

int WeekByDate(std::chrono::year_month_day day) {
  const std::chrono::sys_days newYear(day.year() / 1 / 1);
  const int yearDay = static_cast<int>((std::chrono::sys_days(day) - newYear).count()) + 1;
  const int firstWeekday = static_cast<int>(std::chrono::weekday(newYear).c_encoding());
  const int firstWeekDays = firstWeekday == kSunday ? 1 : 8 - firstWeekday;
  if (yearDay <= firstWeekDays) {
    return 1;
  }
  return (yearDay - firstWeekDays - 1) / 7 + 2;
}

}  // namespace tools
