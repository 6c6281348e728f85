#include "tools/date.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace tools {
namespace {

constexpr auto kDayBefore = std::chrono::hours(-24);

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
  const Time midnight = Time::Date(t.Year(), t.Month(), t.Day(), 0, 0, 0, Zone::kLocal);
  int offset = 1 - static_cast<int>(t.WeekDay());
  if (offset > 0) {  // Sunday ends the week, it does not start the next one
    offset = -6;
  }
  return midnight.AddDate(0, 0, offset);
}

Time GetFirstDateOfMonth(const Time& t) {
  return GetZeroTime(t.AddDate(0, 0, 1 - t.Day()));
}

Time GetZeroTime(const Time& t) {
  return Time::Date(t.Year(), t.Month(), t.Day(), 0, 0, 0, t.Location());
}

int WeekByDate(const Time& t) {
  const int yearDay = t.YearDay();
  const int firstWeekday = Time::Date(t.Year(), 1, 1, 0, 0, 0, t.Location()).WeekDay();
  const int firstWeekDays = firstWeekday == kSunday ? 1 : 8 - firstWeekday;
  if (yearDay <= firstWeekDays) {
    return 1;
  }
  return (yearDay - firstWeekDays - 1) / 7 + 2;
}

}  // namespace tools
