/*
 * Checks the model queries against databases created on a test MySQL server, and the no-row case
 * against a canned driver that needs no server. A server test first calls open(), which creates
 * the tables and points the process-wide handles at them, then fills or breaks the tables and
 * calls the query without a database argument. Standard output is captured around many of the
 * calls, because the log lines are part of what is checked: silence on success, and the exact text
 * on failure.
 */
#include "internal/models/models.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/models/testing/databases.h"
#include "lib/sql/sql.h"
#include "lib/sql/testing/canned_driver.h"
#include "pkg/dbx/dbx.h"

namespace internal::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Inside this namespace a plain testing:: means internal::models::testing, so GoogleTest's names
// are written ::testing:: throughout.
class ModelsTest : public ::testing::Test {
 protected:
  // Only prepares the connection details; the databases are made in open(), so that a test can
  // choose the type of the player column first.
  void SetUp() override {
    std::string host, user, password;
    REQUIRE_TEST_MYSQL(host, user, password);
    dbs_ = std::make_unique<testing::TestDatabases>(host, user, password, "models_test");
  }

  // Creates the databases and opens the two handles on them.
  void open(std::string_view userType = "BIGINT") {
    // The tables must exist before a test uses the handles; `userType` becomes the type of the
    // column that holds the player.
    ASSERT_TRUE(dbs_->Create(userType));
    ASSERT_TRUE(
        pkg::dbx::ConnMySQL(dbs_->Host(), dbs_->Club(), dbs_->User(), dbs_->Password(), 0, 0).Ok());
    ASSERT_TRUE(pkg::dbx::ConnMySQLZhanJi(dbs_->Host(), dbs_->Zhanji(), dbs_->User(),
                                          dbs_->Password(), 0, 0)
                    .Ok());
  }

  std::unique_ptr<testing::TestDatabases> dbs_;
};

TEST_F(ModelsTest, ClubListKeepsServerOrderAndLeavesOutNonPositiveIds) {
  open();
  ClubList clubs = GetAllClubs();
  EXPECT_THAT(clubs.Value, IsEmpty());
  EXPECT_TRUE(clubs.Err.Ok()) << "an empty club list is a success";

  // Inserted out of order on purpose: 0 and -5 fall to the statement's `id` > 0, and the other
  // three are expected as the server returns them, 7, 12, 30, not as they were inserted.
  ASSERT_TRUE(dbs_->AddClubs("(30),(0),(-5),(7),(12)"));
  ::testing::internal::CaptureStdout();
  clubs = GetAllClubs();
  EXPECT_THAT(clubs.Value, ElementsAre(7, 12, 30));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(clubs.Err.Ok());
}

TEST_F(ModelsTest, ClubListFailureIsLoggedAndReported) {
  open();
  // The handle stays open while its table is gone, so the failure comes from the query itself and
  // not from the missing-handle path.
  ASSERT_TRUE(dbs_->Exec("DROP TABLE `" + dbs_->Club() + "`.`club_friends`"));
  ::testing::internal::CaptureStdout();
  const auto [clubs, err] = GetAllClubs();
  EXPECT_THAT(clubs, IsEmpty());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err.Ok());
  EXPECT_THAT(out, HasSubstr("[ERR] "));
  // The space before the line end belongs to kAllClubsQueryErrFormat.
  EXPECT_THAT(out, HasSubstr("): GetAllClubs: err:" + err.Message() + " \n"));
  EXPECT_THAT(err.Message(), HasSubstr("club_friends"));
}

TEST_F(ModelsTest, GamesPerMemberCountsRoomsInTheWindowBothEndsIncluded) {
  open();
  ASSERT_TRUE(dbs_->AddRooms(
      "('a',7,'2020-10-19 00:00:00'),('b',7,'2020-10-20 23:59:59'),('c',7,'2020-10-20 12:00:00'),"
      "('d',7,'2020-10-18 23:59:59'),('e',7,'2020-10-21 00:00:00'),('f',8,'2020-10-20 10:00:00'),"
      "('g',7,'2020-10-20 13:00:00')"));
  // c has no players; f is another club's room.
  ASSERT_TRUE(dbs_->AddPlayers(
      "('a',1),('a',2),('a',3),('b',1),('b',2),('g',1),('d',1),('d',4),('e',1),('e',5),('f',1),"
      "('f',6)"));
  ::testing::internal::CaptureStdout();
  // Rooms a and b lie exactly on the two bounds and count; d is one second too early and e one
  // second too late.
  const auto [counts, err] = GetWeekMonthData(7, "2020-10-19 00:00:00", "2020-10-20 23:59:59");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(err.Ok());
  // User 1 played in a, b and g, user 2 in a and b, user 3 in a. Users 4, 5 and 6 appear only in
  // rooms d, e and f, so they are absent rather than present with 0.
  EXPECT_THAT(counts, UnorderedElementsAre(Pair(1, 3), Pair(2, 2), Pair(3, 1)));

  // A club whose rooms have no players at all, and a club without rooms.
  ASSERT_TRUE(dbs_->AddRooms("('h',9,'2020-10-20 10:00:00')"));
  // Club 9 yields one row with a NULL user, which is dropped, and club 10 yields no row; both must
  // come out as an empty success.
  for (const std::int64_t club : {9, 10}) {
    const auto none = GetWeekMonthData(club, "2020-10-01 00:00:00", "2020-10-31 23:59:59");
    EXPECT_THAT(none.Value, IsEmpty()) << club;
    EXPECT_TRUE(none.Err.Ok()) << club;
  }
}

TEST_F(ModelsTest, GamesQueryFailureIsLoggedAndReported) {
  open();
  ASSERT_TRUE(dbs_->Exec("DROP TABLE `" + dbs_->Zhanji() + "`.`game_friend`"));
  ::testing::internal::CaptureStdout();
  const auto [counts, err] = GetWeekMonthData(7, "2020-10-19 00:00:00", "2020-10-20 23:59:59");
  EXPECT_THAT(counts, IsEmpty());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err.Ok());
  EXPECT_THAT(out, HasSubstr("[ERR] "));
  // The log line repeats the statement and its arguments, so a failed club can be queried again by
  // hand.
  EXPECT_THAT(out, HasSubstr("): GetWeekMonthData querySQL " + std::string(kWeekMonthSQL) +
                             " err:" + err.Message() +
                             " clubID:7 start:2020-10-19 00:00:00 end:2020-10-20 23:59:59\n"));
}

TEST_F(ModelsTest, UnreadableRowIsLoggedSkippedAndReported) {
  open("VARCHAR(20)");  // a player column that does not always hold a number
  ASSERT_TRUE(dbs_->AddRooms("('a',7,'2020-10-20 10:00:00'),('b',7,'2020-10-20 11:00:00')"));
  // The statement gives three groups: '1' with 2 games, 'x9' with 1 and '2' with 1. Only 'x9'
  // cannot be scanned into a number.
  ASSERT_TRUE(dbs_->AddPlayers("('a','1'),('b','1'),('a','x9'),('b','2')"));
  ::testing::internal::CaptureStdout();
  const auto [counts, err] = GetWeekMonthData(7, "2020-10-19 00:00:00", "2020-10-20 23:59:59");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // 'x9' and '2' tie on games, so either may come first; user 2 is sure to be counted only because
  // the loop goes on after a bad row.
  EXPECT_THAT(counts, UnorderedElementsAre(Pair(1, 2), Pair(2, 1)));
  ASSERT_FALSE(err.Ok());
  EXPECT_THAT(out, HasSubstr("): GetWeekMonthData Scan sql:" + std::string(kWeekMonthSQL) +
                             " err:" + err.Message() +
                             " clubID:7 start:2020-10-19 00:00:00 end:2020-10-20 23:59:59\n"));
}

TEST(ClubListNoRowsTest, NoRowErrorIsAnEmptyListWithoutALogLine) {
  // The club-list statement fails with the client's no-row error, wrapped as a layer between
  // them might: the error is known by what it is, not by its text.
  const lib::sql::testing::CannedAnswers answers{lib::sql::ErrNoRows().Wrap("no-rows driver"),
                                                 lib::base::Error("no-rows driver: no statements")};
  ASSERT_TRUE(lib::sql::Register("models-norows",
                                 std::make_shared<lib::sql::testing::CannedDriver>(answers))
                  .Ok());
  // A handle built here and passed in directly leaves the process-wide ones alone.
  lib::db::Database db;
  auto pool = lib::sql::Open("models-norows", "x");
  ASSERT_TRUE(pool.Ok()) << pool.Err().Message();
  db.DB = *pool;
  ::testing::internal::CaptureStdout();
  const auto [clubs, err] = GetAllClubs(db);
  EXPECT_THAT(clubs, IsEmpty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(err.Ok()) << err.Message();
  db.Close();
}

// The games-per-member statement needs create_room looked up by club and time and game_friend by
// room; the check names what is missing, whatever else the tables have.
TEST_F(ModelsTest, MissingIndexesNamesTheIndexesTheStatementNeeds) {
  open();
  // The baseline for the cases below, which take these indexes away step by step.
  EXPECT_THAT(MissingIndexes(), IsEmpty()) << "the test tables have both";

  const std::string rooms = "`" + dbs_->Zhanji() + "`.`create_room`";
  const std::string players = "`" + dbs_->Zhanji() + "`.`game_friend`";
  struct Case {
    const char* what;
    std::vector<std::string> statements;  // applied in turn, on top of the cases before
    std::vector<std::string_view> missing;
  };
  // The joined columns decide each case: "clubid" is too short, "topictime, clubid" has the wrong
  // order, and "clubid, topictime, hashcode" matches once lower-cased. The `cover` index stays in
  // place for the fourth case, so only game_friend is missing there.
  const Case cases[] = {
      {"rooms by club alone",
       {"ALTER TABLE " + rooms + " DROP KEY `idx_club_time`",
        "ALTER TABLE " + rooms + " ADD KEY `by_club` (`clubid`)"},
       {"create_room"}},
      {"rooms by time, then club",
       {"ALTER TABLE " + rooms + " ADD KEY `by_time` (`topictime`, `clubid`)"},
       {"create_room"}},
      {"the covering index, in other letter case",
       {"ALTER TABLE " + rooms + " ADD KEY `cover` (`ClubID`, `TopicTime`, `hashcode`)"},
       {}},
      {"players by user, then room",
       {"ALTER TABLE " + players + " DROP KEY `idx_hashcode`",
        "ALTER TABLE " + players + " ADD KEY `by_user` (`userid`, `hashcode`)"},
       {"game_friend"}},
      {"neither, and no game_friend at all",
       {"ALTER TABLE " + rooms + " DROP KEY `cover`", "DROP TABLE " + players},
       {"create_room", "game_friend"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& statement : c.statements) {
      // A failed statement ends the test, since the later cases build on the tables it leaves.
      ASSERT_TRUE(dbs_->Exec(statement));
    }
    // The views stay valid after the returned vector is gone, because they point at the string
    // literals of kRoomIndex and kPlayerIndex.
    std::vector<std::string_view> tables;
    for (const IndexAdvice& advice : MissingIndexes()) {
      tables.push_back(advice.Table);
    }
    EXPECT_EQ(tables, c.missing);
  }
  // Stops here on a wrong size, as front() and back() on an empty vector are undefined.
  ASSERT_EQ(MissingIndexes().size(), 2u);
  EXPECT_EQ(MissingIndexes().front().Create,
            "CREATE INDEX `idx_clubid_topictime_hashcode` ON `create_room` (`clubid`, "
            "`topictime`, `hashcode`)");
  EXPECT_EQ(MissingIndexes().back().Create,
            "CREATE INDEX `idx_hashcode_userid` ON `game_friend` (`hashcode`, `userid`)");

  // The statements the check recommends are the ones that satisfy it.
  ASSERT_TRUE(dbs_->Exec("CREATE TABLE " + players +
                         " (`hashcode` VARCHAR(40) NOT NULL, `userid` BIGINT NOT NULL)"));
  for (const IndexAdvice& advice : {kRoomIndex, kPlayerIndex}) {
    // The recommended statements name their tables without a database, so they run on the
    // game-record handle, whose current database is the right one.
    auto created = pkg::dbx::ZjDB()->Exec(advice.Create);
    ASSERT_TRUE(created.Ok()) << created.Err().Message();
  }
  // `by_club` and `by_time` are still on create_room, so it is the newly created index that
  // satisfies the check.
  EXPECT_THAT(MissingIndexes(), IsEmpty());
}

}  // namespace
}  // namespace internal::models
