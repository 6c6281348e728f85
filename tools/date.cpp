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
  // Weekdays subtract modulo the week: a Sunday lies six days after its Monday, not one before
  // the next.
  return date - (std::chrono::weekday(date) - std::chrono::Monday);
}

std::chrono::year_month_day GetFirstDateOfMonth(std::chrono::year_month_day day) {
  return day.year() / day.month() / 1;
}

int WeekByDate(std::chrono::year_month_day day) {
  const std::chrono::sys_days newYear(day.year() / 1 / 1);
  // Days counted from the Monday that begins the week of 1 January, which may lie in the year
  // before: week 1 ends on the first Sunday, and each Monday after begins the next.
  const std::chrono::days sinceFirstMonday = (std::chrono::sys_days(day) - newYear) +
                                             (std::chrono::weekday(newYear) - std::chrono::Monday);
  return static_cast<int>(sinceFirstMonday.count() / 7) + 1;
}

}  // namespace tools
