/*
 * Checks Time's calendar arithmetic and the day parsers against fixed dates. The TimeTest cases
 * run once for each zone in kZones, with ZoneTest setting TZ around the body, so their local
 * expectations have to hold in every one of those zones. The parser tests take no zone parameter,
 * because they deal in UTC midnights or in dates without a clock.
 */
#include "tools/time.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tools/testing/zone.h"

namespace tools {
namespace {

using TimeTest = testing::ZoneTest;
INSTANTIATE_TEST_SUITE_P(Zones, TimeTest, ::testing::ValuesIn(testing::kZones), testing::zoneName);

TEST_P(TimeTest, DateCarriesOverAndReadsBackInItsZone) {
  for (const Zone zone : {Zone::kLocal, Zone::kUtc}) {
    SCOPED_TRACE(zone == Zone::kUtc ? "utc" : "local");
    const Time t = Time::Date(2020, 10, 20, 15, 4, 5, zone);
    EXPECT_EQ(t.Format(kDateTimeLayout), "2020-10-20 15:04:05");
    EXPECT_EQ(t.Location(), zone);
    EXPECT_EQ(t.WeekDay(), kTuesday);
    // 2020 is a leap year: January to September make 274 days, plus 20.
    EXPECT_EQ(t.YearDay(), 294);
    EXPECT_EQ(Time::Date(2020, 13, 1, 0, 0, 0, zone).Format(kDateLayout), "2021-01-01");
    EXPECT_EQ(Time::Date(2021, 3, 0, 0, 0, 0, zone).Format(kDateLayout), "2021-02-28");
    EXPECT_EQ(Time::Date(2020, 12, 31, 24, 0, 0, zone).Format(kDateLayout), "2021-01-01");
    // 20 October less 20 days is day 0 of October, which carries back to 30 September.
    EXPECT_EQ(t.AddDate(0, 0, -20).Format(kDateTimeLayout), "2020-09-30 15:04:05");
    EXPECT_EQ(Time::Date(2020, 10, 31, 8, 0, 0, zone).AddDate(0, 1, 0).Format(kDateLayout),
              "2020-12-01");
    // 29 February 2021 doesn't exist, so the date carries over to 1 March.
    EXPECT_EQ(Time::Date(2020, 2, 29, 8, 0, 0, zone).AddDate(1, 0, 0).Format(kDateLayout),
              "2021-03-01");
  }
  const Time utc = Time::Date(2020, 10, 20, 0, 0, 0, Zone::kUtc);
  EXPECT_EQ(utc.Unix(), 1603152000);
  // Equality compares the zone as well as the moment, so In(kUtc) is needed for a match.
  EXPECT_EQ(Time::FromUnix(1603152000, Zone::kLocal).In(Zone::kUtc), utc);
}

TEST_P(TimeTest, AddDateKeepsTheWallClockAcrossClockChanges) {
  // New York and Jerusalem move their clocks within these ranges; a plain 24-hour step would not
  // land on midnight.
  const Time start = Time::Date(2020, 3, 1, 0, 0, 0, Zone::kLocal);
  EXPECT_EQ(start.AddDate(0, 0, 30).Format(kDateTimeLayout), "2020-03-31 00:00:00");
  const Time autumn = Time::Date(2020, 11, 30, 0, 0, 0, Zone::kLocal);
  EXPECT_EQ(autumn.AddDate(0, 0, -29).Format(kDateTimeLayout), "2020-11-01 00:00:00");
  // 1500 ms puts one second in the fields and half a second in the saved fraction; both must
  // survive AddDate.
  const Time fraction = start.Add(std::chrono::milliseconds(1500));
  EXPECT_EQ(fraction.AddDate(0, 0, 1).Point() - start.AddDate(0, 0, 1).Point(),
            std::chrono::milliseconds(1500));
}

TEST(ParseDateTest, ExactFormAndRealDaysOnly) {
  // The last two entries are the first and last days a Time holds whole, 106751 days before
  // 1970-01-01 and 106750 after it.
  const std::pair<const char*, std::int64_t> good[] = {
      {"2020-10-20", 1603152000}, {"2020-02-29", 1582934400},  {"1970-01-01", 0},
      {"2021-12-31", 1640908800}, {"1677-09-22", -9223286400}, {"2262-04-10", 9223200000},
  };
  for (const auto& [text, unix] : good) {
    SCOPED_TRACE(text);
    const auto parsed = ParseDate(text);
    ASSERT_TRUE(parsed.Ok()) << parsed.Err().Message();
    EXPECT_EQ(*parsed, Time::FromUnix(unix, Zone::kUtc));
  }
  // "+020-10-20" has the right length and dashes, so only the digit check refuses it. The last
  // five are real dates that ParseDay accepts and the range check turns away.
  const char* bad[] = {"2020-02-30",  "2021-02-29",
                       "2020-04-31",  "2020-13-01",
                       "2020-00-10",  "2020-10-00",
                       "2020-9-5",    "2020-10-20-1",
                       " 2020-10-20", "2020-10-20 ",
                       "abcd-10-20",  "+020-10-20",
                       "2020/10/20",  "",
                       "20201020",    "1677-09-21",
                       "2262-04-11",  "4036-02-29",
                       "0000-01-01",  "9999-12-31"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDate(text).Ok());
  }
}

TEST(ParseDayTest, EveryFourDigitYearAndNothingElse) {
  for (const char* text : {"0000-01-01", "0000-02-29", "0001-01-01", "1677-09-21", "2262-04-11",
                           "4036-02-29", "9999-12-31"}) {
    SCOPED_TRACE(text);
    const auto day = ParseDay(text);
    ASSERT_TRUE(day.Ok()) << day.Err().Message();
    const auto back = FormatDay(*day);
    ASSERT_TRUE(back.Ok()) << back.Err().Message();
    EXPECT_EQ(*back, text);
  }
  // The round trip compares text only; these two lines pin the parsed value itself.
  EXPECT_EQ(*ParseDay("0000-02-29"), std::chrono::year(0) / 2 / 29);
  EXPECT_EQ(*ParseDay("9999-12-31"), std::chrono::year(9999) / 12 / 31);
  // 1900 is divisible by 100 but not by 400, so it has no 29 February, while year 0 above does.
  for (const char* text :
       {"0001-02-29", "1900-02-29", "2020-02-30", "2020-13-01", "2020-00-10", "2020-10-00",
        "2020-9-5", "2020-10-20-1", "+020-10-20", "-001-12-27", "20201-01-01", "2020-10-20 ", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDay(text).Ok());
  }
}

TEST(ParseDayTest, FormatDayWritesOnlyFourDigitYears) {
  EXPECT_EQ(*FormatDay(std::chrono::year(7) / 3 / 4), "0007-03-04");
  // The first two days exist but their years don't fit four digits; the third has a fitting year
  // but isn't a real day.
  for (const std::chrono::year_month_day day :
       {std::chrono::year(-1) / 12 / 27, std::chrono::year(10000) / 1 / 1,
        std::chrono::year(2021) / 2 / 29}) {
    SCOPED_TRACE(static_cast<int>(day.year()));
    EXPECT_FALSE(FormatDay(day).Ok());
  }
}

}  // namespace
}  // namespace tools
