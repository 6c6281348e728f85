// Whole runs for dates at the ends of the four-digit years, against the test MariaDB and Redis:
// their windows reach the game records they name, and a refused date leaves nothing behind.
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/handler/command/testing/rank_service.h"

namespace internal::handler::command {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Pair;
using testing::UnorderedElementsAre;

// Club 7 plays in the weeks and months of 0001-01-01, 1677-09-22 and 9999-12-31; each room sits
// on a window's edge, just inside it or just outside it.
constexpr std::string_view kRooms =
    "('a',7,'0001-01-01 00:00:00'),('b',7,'0001-01-02 00:00:00'),"
    "('c',7,'1677-09-20 00:00:00'),('d',7,'1677-09-19 23:59:59'),('e',7,'1677-09-22 23:59:59'),"
    "('f',7,'1677-09-23 00:00:00'),"
    "('g',7,'9999-12-27 00:00:00'),('h',7,'9999-12-26 23:59:59'),('i',7,'9999-12-01 00:00:00'),"
    "('j',7,'9999-12-31 23:59:59')";
constexpr std::string_view kPlayers =
    "('a',1),('b',2),('c',3),('d',4),('e',3),('f',5),('g',6),('h',7),('i',7),('j',6)";

class RankDateTest : public RankServiceTest {
 protected:
  RankDateTest() : RankServiceTest("rank_date") {}

  void SetUp() override {
    RankServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(dbs_->AddClubs("(7)"));
    ASSERT_TRUE(dbs_->AddRooms(kRooms));
    ASSERT_TRUE(dbs_->AddPlayers(kPlayers));
  }
};

TEST_F(RankDateTest, DatesAtTheEndsOfTheYearsRankTheirOwnWindows) {
  // A Monday: week 1 is that one day so far, and so is the month.
  ASSERT_TRUE(run("0001-01-01").Recorded);
  EXPECT_THAT(scores("friends-member-rank-week-1-7"), UnorderedElementsAre(Pair("1", 1)));
  EXPECT_THAT(scores("friends-member-rank-month-0001-01-7"), UnorderedElementsAre(Pair("1", 1)));
  EXPECT_TRUE(recorded("friends-week-month-rank:-0001-01", "0001-01-01"));

  // A Wednesday whose Monday a nanosecond clock cannot hold.
  ASSERT_TRUE(run("1677-09-22").Recorded);
  EXPECT_THAT(scores("friends-member-rank-week-39-7"), UnorderedElementsAre(Pair("3", 2)));
  EXPECT_THAT(scores("friends-member-rank-month-1677-09-7"),
              UnorderedElementsAre(Pair("3", 2), Pair("4", 1)));
  EXPECT_TRUE(recorded("friends-week-month-rank:-1677-09", "1677-09-22"));

  // The last day of year 9999, a Friday: ranked, and not recorded, since that day has not ended.
  const RankStats last = run("9999-12-31");
  EXPECT_TRUE(last.Started);
  EXPECT_EQ(last.Failed, 0);
  EXPECT_FALSE(last.Recorded);
  EXPECT_THAT(scores("friends-member-rank-week-53-7"), UnorderedElementsAre(Pair("6", 2)));
  EXPECT_THAT(scores("friends-member-rank-month-9999-12-7"),
              UnorderedElementsAre(Pair("6", 2), Pair("7", 2)));
  EXPECT_FALSE(recorded("friends-week-month-rank:-9999-12", "9999-12-31"));
}

TEST_F(RankDateTest, RefusedDatesRecordNothing) {
  for (const std::string date :
       {"0000-01-01", "0000-01-02", "2020-02-30", "2020-1-1x", "20201-01-01", "2262-04-1x"}) {
    SCOPED_TRACE(date);
    const RankStats stats = run(date);
    EXPECT_FALSE(stats.Started);
    EXPECT_FALSE(stats.Recorded);
    EXPECT_THAT(output_, HasSubstr("[ERR]"));
    EXPECT_THAT(output_, HasSubstr(", run refused"));
  }
  EXPECT_THAT(keys(), IsEmpty());
}

}  // namespace
}  // namespace internal::handler::command
