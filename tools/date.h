// Calendar helpers of the ranking job: yesterday's date, the Monday of a week, the first day of a
// month, the start of a day and the week number within a year. Weeks run Monday to Sunday.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tools/time.h"

namespace tools {

// The moment 24 hours before now, in local time, formatted with `layout` (kDateLayout gives
// yesterday's date). The second form takes "now" from the caller.
std::string BeforeNoeDay(std::string_view layout);
std::string BeforeNoeDay(std::string_view layout, const Time& now);

// Local midnight at the start of the Monday of t's week; a Sunday belongs to the week that began
// six days earlier. t's calendar date is read in t's zone. The Monday must be a day a Time holds
// (not so for 1677-09-22, the first whole day): the calendar-date form below has no such limit.
Time GetMondayDate(const Time& t);

// Midnight at the start of the first day of t's month, in t's zone; the same limit holds.
Time GetFirstDateOfMonth(const Time& t);

// Midnight at the start of t's calendar date, in t's zone.
Time GetZeroTime(const Time& t);

// The number (1 to 54) of t's week within its year. Week 1 runs from 1 January up to and
// including the first Sunday; this is not the ISO week number.
int WeekByDate(const Time& t);

// The same on calendar dates, which have no clock range to outgrow: every year has its Monday,
// its first of the month and its week number. The Monday of a date early in January can fall in
// the year before.
std::chrono::year_month_day GetMondayDate(std::chrono::year_month_day day);
std::chrono::year_month_day GetFirstDateOfMonth(std::chrono::year_month_day day);
int WeekByDate(std::chrono::year_month_day day);

}  // namespace tools
