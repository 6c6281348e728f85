/*
 * Converts between clock points, calendar fields and text by way of the C library's broken-down
 * time. Reading goes from a point through floorSeconds and brokenDown to fields() or Format;
 * building runs the other way, through Date and FromUnix. AddDate joins the two: it takes the
 * fields apart, shifts them and has Date rebuild the moment. ParseDay and FormatDay work on
 * calendar dates with no clock behind them, and ParseDate adds the range check that a Time needs.
 */
#include "tools/time.h"

#include <chrono>
#include <string>

#include <time.h>

#include "lib/base/format.h"

namespace tools {
namespace {

using Clock = Time::Clock;

// Rounds towards the past, so half a second before 1970 gives -1; a plain duration_cast would give
// 0.
std::int64_t floorSeconds(Clock::time_point point) {
  return std::chrono::floor<std::chrono::seconds>(point.time_since_epoch()).count();
}

struct tm brokenDown(Clock::time_point point, Zone zone) {
  const time_t seconds = static_cast<time_t>(floorSeconds(point));
  struct tm out {};
  if (zone == Zone::kLocal) {
    // localtime_r need not reread TZ itself, which is why a changed TZ needs tzset() first.
    localtime_r(&seconds, &out);
  } else {
    gmtime_r(&seconds, &out);
  }
  return out;
}

// Also true for empty text, so ParseDay fixes the length before asking.
bool isDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Expects digits only; ParseDay passes at most four, so the int can't overflow.
int number(std::string_view digits) {
  int value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

Time Time::FromUnix(std::int64_t seconds, Zone zone) {
  return Time(Clock::time_point(std::chrono::seconds(seconds)), zone);
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, Zone zone) {
  struct tm fields {};
  // struct tm counts years from 1900 and months from 0: October 2020 is stored as 120 and 9.
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;  // let the zone's rules decide
  const time_t seconds = zone == Zone::kLocal ? mktime(&fields) : timegm(&fields);
  return FromUnix(static_cast<std::int64_t>(seconds), zone);
}

std::int64_t Time::Unix() const {
  return floorSeconds(point_);
}

Time::Fields Time::fields() const {
  const struct tm t = brokenDown(point_, zone_);
  return Fields{.year = t.tm_year + 1900,
                .month = t.tm_mon + 1,
                .day = t.tm_mday,
                .hour = t.tm_hour,
                .minute = t.tm_min,
                .second = t.tm_sec,
                .weekday = t.tm_wday,
                .yearDay = t.tm_yday + 1};
}

std::chrono::year_month_day Time::CalendarDate() const {
  const Fields f = fields();
  return std::chrono::year_month_day{std::chrono::year(f.year),
                                     std::chrono::month(static_cast<unsigned>(f.month)),
                                     std::chrono::day(static_cast<unsigned>(f.day))};
}

Time Time::AddDate(int years, int months, int days) const {
  const Fields f = fields();
  // The fields stop at whole seconds, so the rest is saved here and added back after the rebuild.
  // Unix() rounds down, which keeps it from being negative even before 1970.
  const Clock::duration fraction = point_ - Clock::time_point(std::chrono::seconds(Unix()));
  return Date(f.year + years, f.month + months, f.day + days, f.hour, f.minute, f.second, zone_)
      .Add(fraction);
}

std::string Time::Format(std::string_view layout) const {
  const struct tm t = brokenDown(point_, zone_);
  // strftime needs a terminated string, which a string_view doesn't promise.
  const std::string pattern(layout);
  // The size cap ends the loop for a layout that yields no text. For kDateLayout's 8 characters
  // the buffer starts at 96 bytes and could double up to 6144, the first size above the cap of
  // 4608.
  std::string out(64 + pattern.size() * 4, '\0');
  for (;;) {
    const std::size_t n = strftime(out.data(), out.size(), pattern.c_str(), &t);
    // strftime reports 0 both for an empty result and for a short buffer.
    if (n > 0 || pattern.empty() || out.size() > 4096 + pattern.size() * 64) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 2);
  }
}

lib::base::Result<std::chrono::year_month_day> ParseDay(std::string_view text) {
  // The length test must come first: it keeps the indexing and the substr calls within the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !isDigits(text.substr(0, 4)) ||
      !isDigits(text.substr(5, 2)) || !isDigits(text.substr(8, 2))) {
    return lib::base::Error(lib::base::Sprintf("date %q is not written as YYYY-MM-DD", text));
  }
  const std::chrono::year_month_day date{
      std::chrono::year(number(text.substr(0, 4))),
      std::chrono::month(static_cast<unsigned>(number(text.substr(5, 2)))),
      std::chrono::day(static_cast<unsigned>(number(text.substr(8, 2))))};
  // year_month_day takes any numbers unchecked; ok() is what refuses 2021-02-29.
  if (!date.ok()) {
    return lib::base::Error(lib::base::Sprintf("date %q does not exist", text));
  }
  return date;
}

lib::base::Result<std::string> FormatDay(std::chrono::year_month_day day) {
  const int year = static_cast<int>(day.year());
  const auto month = static_cast<unsigned>(day.month());
  const auto dayOfMonth = static_cast<unsigned>(day.day());
  // The year test matters because %04d would write year -1 as "-001", four characters that
  // ParseDay refuses.
  if (!day.ok() || year < 0 || year > 9999) {
    return lib::base::Error(
        lib::base::Sprintf("date %d-%02d-%02d does not fit YYYY-MM-DD", year, month, dayOfMonth));
  }
  return lib::base::Sprintf("%04d-%02d-%02d", year, month, dayOfMonth);
}

lib::base::Result<Time> ParseDate(std::string_view text) {
  const auto date = ParseDay(text);
  if (!date.Ok()) {
    return date.Err();
  }
  // A Time counts nanoseconds in 64 bits: the whole day, to its last second, must fit, or the
  // conversion overflows.
  using std::chrono::days;
  const days since = std::chrono::sys_days(*date).time_since_epoch();
  // The clock's range begins and ends partway through a day. ceil gives the first whole day, which
  // is accepted; floor gives the last, incomplete day, hence the >= below.
  const days first = std::chrono::ceil<days>(Time::Clock::time_point::min()).time_since_epoch();
  const days last = std::chrono::floor<days>(Time::Clock::time_point::max()).time_since_epoch();
  if (since < first || since >= last) {
    return lib::base::Error(lib::base::Sprintf("date %q is out of range", text));
  }
  return Time(std::chrono::sys_days(*date), Zone::kUtc);
}

}  // namespace tools
