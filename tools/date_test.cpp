#include "tools/date.h"

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tools/testing/zone.h"
#include "tools/time.h"

namespace tools {
namespace {

// "YYYY-MM-DD HH:MM:SS" (or just the date) on the wall clock of `zone`.
Time at(const std::string& text, Zone zone = Zone::kLocal) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  const int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  EXPECT_TRUE(n == 3 || n == 6) << text;
  return Time::Date(y, mo, d, h, mi, s, zone);
}

std::string show(const Time& t) {
  return t.Format(kDateTimeLayout) + (t.Location() == Zone::kUtc ? " UTC" : " local");
}

using DateTest = testing::ZoneTest;
INSTANTIATE_TEST_SUITE_P(Zones, DateTest, ::testing::ValuesIn(testing::kZones), testing::zoneName);

TEST_P(DateTest, GetMondayDate) {
  const std::pair<const char*, const char*> cases[] = {
      {"2020-10-20 15:04:05", "2020-10-19"},  // Tuesday
      {"2020-10-25 23:59:59", "2020-10-19"},  // Sunday ends its week
      {"2020-10-19 00:00:00", "2020-10-19"},  // Monday is its own
      {"2020-10-24 00:00:01", "2020-10-19"},  // Saturday
      {"2021-01-01 12:00:00", "2020-12-28"},  // Friday; the week began the year before
      {"2020-03-29 12:00:00", "2020-03-23"},  // the week spans a Friday clock change somewhere
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    const Time monday = at(want);
    EXPECT_EQ(show(GetMondayDate(at(in))), show(monday));
    // A date taken as midnight UTC gives local midnight of the same Monday.
    EXPECT_EQ(show(GetMondayDate(at(std::string(in).substr(0, 10), Zone::kUtc))), show(monday));
  }
}

TEST_P(DateTest, GetMondayDateReadsTheDateInItsOwnZone) {
  // Sunday 25 October in UTC, whatever day it is on the local clock.
  const Time sundayUtc = at("2020-10-25 23:30:00", Zone::kUtc);
  EXPECT_EQ(show(GetMondayDate(sundayUtc)), show(at("2020-10-19")));
}

TEST_P(DateTest, GetFirstDateOfMonthAndGetZeroTime) {
  const std::pair<const char*, const char*> firsts[] = {
      {"2020-10-20 15:04:05", "2020-10-01"}, {"2020-10-01 00:00:00", "2020-10-01"},
      {"2020-03-31 23:59:59", "2020-03-01"},  // back across a spring clock change
      {"2020-11-30 00:30:00", "2020-11-01"},  // back across an autumn one
      {"2021-01-02 08:00:00", "2021-01-01"},
  };
  for (const auto& [in, want] : firsts) {
    SCOPED_TRACE(in);
    for (const Zone zone : {Zone::kLocal, Zone::kUtc}) {
      EXPECT_EQ(show(GetFirstDateOfMonth(at(in, zone))), show(at(want, zone)));
    }
  }

  const std::pair<const char*, const char*> zeros[] = {
      {"2020-10-20 15:04:05", "2020-10-20"},
      {"2020-10-20 00:00:00", "2020-10-20"},
      {"2020-10-20 23:59:59", "2020-10-20"},
      {"2020-03-08 12:00:00", "2020-03-08"},  // a day that is 23 hours long somewhere
  };
  for (const auto& [in, want] : zeros) {
    SCOPED_TRACE(in);
    for (const Zone zone : {Zone::kLocal, Zone::kUtc}) {
      EXPECT_EQ(show(GetZeroTime(at(in, zone))), show(at(want, zone)));
    }
  }
  // Sub-second parts go too.
  const Time withFraction = at("2020-10-20 10:00:00").Add(std::chrono::milliseconds(250));
  EXPECT_EQ(GetZeroTime(withFraction), at("2020-10-20"));
}

TEST_P(DateTest, WeekByDate) {
  const std::pair<const char*, int> cases[] = {
      {"2020-10-19", 43},                     // Monday
      {"2020-10-25", 43},                     // Sunday of the same week
      {"2020-10-26", 44}, {"2020-01-01", 1},  // Wednesday: week 1 is five days long
      {"2020-01-05", 1},                      // its Sunday
      {"2020-01-06", 2},  {"2020-12-31", 53}, {"2021-01-01", 1},  // Friday
      {"2021-01-02", 1},  {"2021-01-03", 1},                      // Sunday
      {"2021-01-04", 2},                                          // Monday
      {"2017-01-01", 1},  // the year starts on a Sunday: week 1 is that day alone
      {"2017-01-02", 2},  {"2017-01-08", 2},  {"2017-01-09", 3}, {"2012-12-30", 53},  // Sunday
      {"2012-12-31", 54},  // Monday, leap year that began on a Sunday
  };
  for (const auto& [date, want] : cases) {
    SCOPED_TRACE(date);
    EXPECT_EQ(WeekByDate(at(date, Zone::kUtc)), want);
    EXPECT_EQ(WeekByDate(at(date)), want);
    EXPECT_EQ(WeekByDate(at(std::string(date) + " 23:59:59")), want);
  }
}

// Calendar dates hold the years a Time cannot (before 1677-09-22, after 2262-04-10): the Monday,
// the first of the month and the week number at both ends of 0000-9999.
TEST(CalendarDateTest, WindowsAtTheEndsOfTheYears) {
  struct Case {
    const char* date;
    const char* monday;
    const char* first;
    int week;
  };
  const Case cases[] = {
      {"0000-01-01", "-001-12-27", "0000-01-01", 1},  // Saturday: its Monday is in year -1
      {"0000-01-02", "-001-12-27", "0000-01-01", 1},  // Sunday
      {"0000-01-03", "0000-01-03", "0000-01-01", 2},
      {"0000-02-29", "0000-02-28", "0000-02-01", 10},  // year 0 is a leap year
      {"0000-12-31", "0000-12-25", "0000-12-01", 53},
      {"0001-01-01", "0001-01-01", "0001-01-01", 1},  // Monday: week 1 is a whole week
      {"0001-01-08", "0001-01-08", "0001-01-01", 2},
      {"1677-09-21", "1677-09-20", "1677-09-01", 39},  // before the first day a Time holds
      {"1677-09-22", "1677-09-20", "1677-09-01", 39},  // its week begins before it
      {"2020-10-20", "2020-10-19", "2020-10-01", 43},
      {"2012-12-31", "2012-12-31", "2012-12-01", 54},
      {"2262-04-12", "2262-04-07", "2262-04-01", 15},  // after the last one
      {"9984-01-01", "9983-12-26", "9984-01-01", 1},   // leap year that begins on a Sunday
      {"9984-12-31", "9984-12-31", "9984-12-01", 54},
      {"9999-01-01", "9998-12-28", "9999-01-01", 1},
      {"9999-12-31", "9999-12-27", "9999-12-01", 53},
  };
  const auto text = [](std::chrono::year_month_day d) {
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return std::string(out);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    const auto day = ParseDay(c.date);
    ASSERT_TRUE(day.Ok()) << day.Err().Message();
    EXPECT_EQ(text(GetMondayDate(*day)), c.monday);
    EXPECT_EQ(text(GetFirstDateOfMonth(*day)), c.first);
    EXPECT_EQ(WeekByDate(*day), c.week);
  }
}

TEST_P(DateTest, BeforeNoeDay) {
  const Time runTime = at("2020-10-21 01:00:00");
  EXPECT_EQ(BeforeNoeDay(kDateLayout, runTime), "2020-10-20");
  EXPECT_EQ(BeforeNoeDay(kDateLayout, runTime.In(Zone::kUtc)), "2020-10-20");  // read locally
  EXPECT_EQ(BeforeNoeDay(kDateTimeLayout, at("2021-01-01 00:00:00")), "2020-12-31 00:00:00");

  const std::string before = Time::Now().Add(-std::chrono::hours(24)).Format(kDateLayout);
  const std::string got = BeforeNoeDay(kDateLayout);
  const std::string after = Time::Now().Add(-std::chrono::hours(24)).Format(kDateLayout);
  EXPECT_TRUE(got == before || got == after) << got;
}

}  // namespace
}  // namespace tools
