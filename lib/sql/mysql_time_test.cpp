/*
 * Runs a table of MYSQL_TIME values through FormatMysqlTime and compares each text exactly, from
 * plain dates and signed times to fraction digits and fields at their widest.
 */
#include "lib/sql/mysql_time.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>

namespace lib::sql {
namespace {

// Starts from a zeroed struct, so members without a parameter here have a defined value.
// secondPart counts microseconds: 125000 is .125 s.
MYSQL_TIME at(unsigned int year, unsigned int month, unsigned int day, unsigned int hour,
              unsigned int minute, unsigned int second, unsigned long secondPart = 0,
              bool neg = false) {
  MYSQL_TIME t{};
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.second_part = secondPart;
  t.neg = neg ? 1 : 0;
  return t;
}

TEST(FormatMysqlTimeTest, TextsAsTheServerWritesThem) {
  struct Case {
    MYSQL_TIME t;
    enum_field_types type;
    unsigned int decimals;
    const char* want;
  };
  // The widest TIME has 4294967295 * 24 + 4294967295 = 107374182375 hours, which needs 64 bits;
  // its fraction is ULONG_MAX % 1000000 = 551615 where unsigned long has 64 bits. Seven decimals
  // lie outside 1 to 6, so that case gets no fraction.
  const Case cases[] = {
      {at(2020, 10, 20, 0, 0, 0), MYSQL_TYPE_DATE, 0, "2020-10-20"},
      {at(2020, 10, 20, 0, 0, 0, 5), MYSQL_TYPE_NEWDATE, 3, "2020-10-20"},  // no fraction
      {at(0, 0, 0, 838, 59, 59, 0, true), MYSQL_TYPE_TIME, 0, "-838:59:59"},
      {at(0, 0, 2, 3, 4, 5), MYSQL_TYPE_TIME, 0, "51:04:05"},  // days count as hours
      {at(0, 0, 0, 1, 2, 3, 40), MYSQL_TYPE_TIME, 6, "01:02:03.000040"},
      {at(2020, 10, 20, 23, 59, 59, 125000), MYSQL_TYPE_DATETIME, 3, "2020-10-20 23:59:59.125"},
      {at(2021, 1, 2, 3, 4, 5), MYSQL_TYPE_TIMESTAMP, 0, "2021-01-02 03:04:05"},
      {at(2021, 1, 2, 3, 4, 5, 7), MYSQL_TYPE_DATETIME, 7, "2021-01-02 03:04:05"},
      // Whatever a server sends fits: every field at its widest.
      {at(UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX, ULONG_MAX),
       MYSQL_TYPE_DATETIME, 6,
       "4294967295-4294967295-4294967295 4294967295:4294967295:4294967295.551615"},
      {at(UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX, ULONG_MAX, true),
       MYSQL_TYPE_TIME, 6, "-107374182375:4294967295:4294967295.551615"},
      {at(UINT_MAX, UINT_MAX, UINT_MAX, 0, 0, 0), MYSQL_TYPE_DATE, 6,
       "4294967295-4294967295-4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The view points into a temporary TimeText, so it is copied into a string within the same
    // expression.
    EXPECT_EQ(std::string(FormatMysqlTime(c.t, c.type, c.decimals).View()), c.want);
  }
}

}  // namespace
}  // namespace lib::sql
