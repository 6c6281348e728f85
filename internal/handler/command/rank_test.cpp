// Whole ranking runs against the test MariaDB and Redis: a small fixture whose expected counts
// are worked out by hand, the guard set, and runs that fail part-way.
#include "internal/handler/command/rank.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/handler/command/testing/rank_service.h"
#include "internal/models/testing/databases.h"
#include "lib/base/format.h"
#include "lib/sql/sql.h"
#include "pkg/dbx/dbx.h"
#include "pkg/redis/holder.h"
#include "pkg/redis/redis.h"
#include "pkg/redis/testing/server.h"
#include "tests/support/wait.h"
#include "tools/time.h"

namespace internal::handler::command {
namespace {

using lib::base::Sprintf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::Pair;
using testing::StartsWith;
using testing::UnorderedElementsAre;

using Scores = std::map<std::string, double>;

// The message parts of the logger lines in `out` (what follows "): "), with their level tags.
std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < out.size()) {
    std::size_t end = out.find('\n', from);
    if (end == std::string::npos) {
      end = out.size();
    }
    const std::string line = out.substr(from, end - from);
    from = end + 1;
    const std::size_t tag = line.find(" [");
    const std::size_t body = line.find("): ");
    if (tag != std::string::npos && body != std::string::npos) {
      lines.push_back(line.substr(tag + 2, 3) + " " + line.substr(body + 3));
    }
  }
  return lines;
}

// Club 101: rooms across October 2020 (the run dates below are in the week of Monday the 19th);
// 102: no rooms; 103: one room without players; 0 and -5: listed but never ranked; 104: rooms but
// not in the club list.
constexpr std::string_view kClubs = "(101),(102),(103),(0),(-5)";
constexpr std::string_view kRooms =
    "('r1',101,'2020-10-01 00:00:00'),('r2',101,'2020-10-18 23:59:59'),"
    "('r3',101,'2020-10-19 00:00:00'),('r4',101,'2020-10-20 23:59:59'),"
    "('r5',101,'2020-10-21 00:00:00'),('r6',101,'2020-10-22 10:00:00'),"
    "('r7',101,'2020-10-23 10:00:00'),('r8',101,'2020-09-30 23:59:59'),"
    "('r9',101,'2020-10-20 12:00:00'),('r10',103,'2020-10-20 10:00:00'),"
    "('r11',0,'2020-10-20 10:00:00'),('r12',-5,'2020-10-20 10:00:00'),"
    "('r13',104,'2020-10-20 10:00:00'),"
    "('r14',101,'2020-12-28 10:00:00'),('r15',101,'2021-01-02 23:00:00')";
// User 4 plays only on the Thursday and the Friday of the week.
constexpr std::string_view kPlayers =
    "('r1',1),('r1',2),('r2',1),('r2',3),('r3',1),('r3',2),('r4',1),('r5',2),('r6',4),('r7',4),"
    "('r7',1),('r8',1),('r8',2),('r11',1),('r12',1),('r13',9),('r14',5),('r15',5)";

class RankRunTest : public RankServiceTest {
 protected:
  RankRunTest() : RankServiceTest("rank_test") {}

  void loadFixture() {
    ASSERT_TRUE(dbs_->AddClubs(kClubs));
    ASSERT_TRUE(dbs_->AddRooms(kRooms));
    ASSERT_TRUE(dbs_->AddPlayers(kPlayers));
  }

  // One run of the command for `date`, with the log lines it wrote.
  RankStats run(const std::string& date) {
    RankStats stats = RankServiceTest::run(date);
    lines_ = messages(output_);
    return stats;
  }

  std::vector<std::string> lines_;
};

TEST_F(RankRunTest, RanksEachClubOverItsWeekAndMonth) {
  loadFixture();
  const RankStats stats = run("2020-10-20");

  // Week: r3 (1, 2) and r4 (1); month adds r1 (1, 2) and r2 (1, 3). r9 has no players.
  EXPECT_THAT(scores("friends-member-rank-week-43-101"),
              UnorderedElementsAre(Pair("1", 2), Pair("2", 1)));
  EXPECT_THAT(scores("friends-member-rank-month-2020-10-101"),
              UnorderedElementsAre(Pair("1", 4), Pair("2", 2), Pair("3", 1)));
  EXPECT_THAT(keys(), UnorderedElementsAre("friends-member-rank-week-43-101",
                                           "friends-member-rank-month-2020-10-101",
                                           "friends-week-month-rank:-2020-10"));
  for (const char* key :
       {"friends-member-rank-week-43-101", "friends-member-rank-month-2020-10-101"}) {
    auto ttl = redis_->TTL(key);
    ASSERT_TRUE(ttl.Ok());
    EXPECT_GT(*ttl, 604800 - 60) << key;
    EXPECT_LE(*ttl, 604800) << key;
  }
  auto guardTTL = redis_->TTL("friends-week-month-rank:-2020-10");
  ASSERT_TRUE(guardTTL.Ok());
  EXPECT_EQ(*guardTTL, -1);
  EXPECT_TRUE(recorded("friends-week-month-rank:-2020-10", "2020-10-20"));

  EXPECT_TRUE(stats.Recorded);
  EXPECT_EQ(stats.Clubs, 3);
  EXPECT_EQ(stats.Ranked, 3);
  EXPECT_EQ(stats.Failed, 0);
  EXPECT_EQ(stats.WeekMembers, 2);
  EXPECT_EQ(stats.MonthMembers, 3);

  ASSERT_GE(lines_.size(), 4u);
  EXPECT_EQ(lines_[0], "INF 参与排行榜任务: start【rank】 --time=2020-10-20  IsCron:false");
  EXPECT_THAT(lines_[1], testing::MatchesRegex(
                             "INF 【ParticipationRank】query parms: \\{tmkey:\\[2020 10 20\\] "
                             "startWeekTm:2020-10-19 00:00:00 endWeekTm:2020-10-20 23:59:59 "
                             "startMonthTm:2020-10-01 00:00:00 endMonthTm:2020-10-20 23:59:59 "
                             "weekNum:43 tm:0x[0-9a-f]+ workLoads:0x[0-9a-f]+ "
                             "workWG:0x[0-9a-f]+\\}"));
  for (int id = 0; id < kRankWorkers; ++id) {
    EXPECT_EQ(
        std::count(lines_.begin(), lines_.end(), "INF Worker " + std::to_string(id) + " finished"),
        1)
        << id;
  }
  const std::size_t n = lines_.size();
  EXPECT_EQ(lines_[n - 2], "INF end【rank】 --time=2020-10-20 all success! ");
  EXPECT_THAT(lines_[n - 1],
              testing::MatchesRegex(
                  "INF 【rank】 --time=2020-10-20 summary: clubs ranked:3 week "
                  "members:2 month members:3 clubs failed:0 wall time:[0-9]+\\.[0-9]{3}s"));
  EXPECT_EQ(n, 2 + kRankWorkers + 2u);  // no ERR line, no DBG line at the default level
  EXPECT_EQ(errors_, "");
}

TEST_F(RankRunTest, SecondRunForADateWritesNothing) {
  loadFixture();
  ASSERT_TRUE(run("2020-10-20").Recorded);
  for (const char* key :
       {"friends-member-rank-week-43-101", "friends-member-rank-month-2020-10-101"}) {
    (void)redis_->Del(key);
  }
  const RankStats again = run("2020-10-20");
  EXPECT_FALSE(again.Started);
  EXPECT_THAT(lines_,
              ElementsAre("INF 参与排行榜任务: start【rank】 --time=2020-10-20  IsCron:false",
                          "INF 查询时间: 2020-10-20 执行过或执行中"));
  EXPECT_THAT(keys(), ElementsAre("friends-week-month-rank:-2020-10"));
}

TEST_F(RankRunTest, EarlierDayOfTheWeekAfterALaterOneKeepsLaterOnlyMembers) {
  loadFixture();
  ASSERT_TRUE(run("2020-10-23").Recorded);  // Friday
  EXPECT_THAT(scores("friends-member-rank-week-43-101"),
              UnorderedElementsAre(Pair("1", 3), Pair("2", 2), Pair("4", 2)));
  ASSERT_TRUE(run("2020-10-21").Recorded);  // Wednesday
  // Monday to Wednesday for users 1 and 2; user 4 played only on Thursday and Friday and keeps
  // Friday's score, in the month key too.
  EXPECT_THAT(scores("friends-member-rank-week-43-101"),
              UnorderedElementsAre(Pair("1", 2), Pair("2", 2), Pair("4", 2)));
  EXPECT_THAT(scores("friends-member-rank-month-2020-10-101"),
              UnorderedElementsAre(Pair("1", 4), Pair("2", 3), Pair("3", 1), Pair("4", 2)));
  EXPECT_TRUE(recorded("friends-week-month-rank:-2020-10", "2020-10-23"));
  EXPECT_TRUE(recorded("friends-week-month-rank:-2020-10", "2020-10-21"));
}

TEST_F(RankRunTest, WeekReachesBackIntoThePreviousYear) {
  loadFixture();
  ASSERT_TRUE(run("2021-01-02").Recorded);
  EXPECT_THAT(scores("friends-member-rank-week-1-101"), UnorderedElementsAre(Pair("5", 2)));
  EXPECT_THAT(scores("friends-member-rank-month-2021-01-101"), UnorderedElementsAre(Pair("5", 1)));
  EXPECT_TRUE(recorded("friends-week-month-rank:-2021-01", "2021-01-02"));
}

TEST_F(RankRunTest, EmptyClubListIsASuccess) {
  const RankStats stats = run("2020-10-20");
  EXPECT_TRUE(stats.Recorded);
  EXPECT_EQ(stats.Clubs, 0);
  EXPECT_THAT(lines_, Contains("INF end【rank】 --time=2020-10-20 all success! "));
  EXPECT_TRUE(recorded("friends-week-month-rank:-2020-10", "2020-10-20"));
}

TEST_F(RankRunTest, RunsThatStopEarlyTouchNothing) {
  loadFixture();
  for (const std::string date : {"2020-10", "2020-13-01", "abcd-10-20", "2020-02-30"}) {
    SCOPED_TRACE(date);
    EXPECT_FALSE(run(date).Started);
    EXPECT_THAT(lines_, Not(Contains(HasSubstr("end【rank】"))));
  }
  EXPECT_THAT(keys(), IsEmpty());
}

// A failed run leaves the date out of the guard set and says how many clubs failed; a rerun then
// does the work and records the date.
TEST_F(RankRunTest, RedisWriteFailureOfOneClubLeavesTheDateForARerun) {
  loadFixture();
  // A week key of the wrong type makes that club's ZADDs fail; the other clubs go through.
  ASSERT_TRUE(redis_->Do({"SET", "friends-member-rank-week-43-101", "not a sorted set"}).Ok());
  const RankStats failed = run("2020-10-20");
  EXPECT_FALSE(failed.Recorded);
  EXPECT_EQ(failed.Failed, 1);
  EXPECT_EQ(failed.Ranked, 2);
  EXPECT_FALSE(recorded("friends-week-month-rank:-2020-10", "2020-10-20"));
  EXPECT_THAT(lines_, Contains("ERR end【rank】 --time=2020-10-20 failed! 1 of 3 clubs failed, "
                               "date not recorded, run it again"));
  EXPECT_EQ(errors_,
            "end【rank】 --time=2020-10-20 failed! 1 of 3 clubs failed, date not recorded, run it "
            "again\n");
  EXPECT_THAT(lines_, Contains("ERR saveData club:101 key:friends-member-rank-week-43-101 "
                               "err:WRONGTYPE Operation against a key holding the wrong kind of "
                               "value"));
  EXPECT_THAT(lines_, Not(Contains(HasSubstr("all success!"))));
  EXPECT_THAT(lines_.back(), StartsWith("INF 【rank】 --time=2020-10-20 summary: clubs ranked:2 "
                                        "week members:0 month members:3 clubs failed:1 "));

  ASSERT_TRUE(redis_->Del("friends-member-rank-week-43-101").Ok());
  const RankStats rerun = run("2020-10-20");
  EXPECT_TRUE(rerun.Recorded);
  EXPECT_EQ(rerun.Failed, 0);
  EXPECT_THAT(scores("friends-member-rank-week-43-101"),
              UnorderedElementsAre(Pair("1", 2), Pair("2", 1)));
  EXPECT_TRUE(recorded("friends-week-month-rank:-2020-10", "2020-10-20"));
}

TEST_F(RankRunTest, GameRecordFailureLeavesTheDateForARerun) {
  loadFixture();
  const std::string players = "`" + dbs_->Zhanji() + "`.`game_friend`";
  const std::string hidden = "`" + dbs_->Zhanji() + "`.`game_friend_away`";
  ASSERT_TRUE(dbs_->Exec("RENAME TABLE " + players + " TO " + hidden));
  const RankStats failed = run("2020-10-20");
  EXPECT_FALSE(failed.Recorded);
  EXPECT_EQ(failed.Failed, 3);
  EXPECT_THAT(lines_, Contains("ERR end【rank】 --time=2020-10-20 failed! 3 of 3 clubs failed, "
                               "date not recorded, run it again"));
  EXPECT_THAT(lines_, Contains(StartsWith("ERR GetWeekMonthData querySQL ")));
  EXPECT_FALSE(recorded("friends-week-month-rank:-2020-10", "2020-10-20"));

  ASSERT_TRUE(dbs_->Exec("RENAME TABLE " + hidden + " TO " + players));
  EXPECT_TRUE(run("2020-10-20").Recorded);
  EXPECT_THAT(scores("friends-member-rank-month-2020-10-101"),
              UnorderedElementsAre(Pair("1", 4), Pair("2", 2), Pair("3", 1)));
}

TEST_F(RankRunTest, UnreadableClubListLeavesTheDateForARerun) {
  loadFixture();
  const std::string clubs = "`" + dbs_->Club() + "`.`club_friends`";
  const std::string hidden = "`" + dbs_->Club() + "`.`club_friends_away`";
  ASSERT_TRUE(dbs_->Exec("RENAME TABLE " + clubs + " TO " + hidden));
  const RankStats failed = run("2020-10-20");
  EXPECT_FALSE(failed.Recorded);
  EXPECT_FALSE(failed.ListErr.Ok());
  EXPECT_THAT(lines_, Contains(StartsWith("ERR GetAllClubs: err:")));
  EXPECT_THAT(lines_, Contains("ERR end【rank】 --time=2020-10-20 failed! club list not read: " +
                               failed.ListErr.Message() +
                               "; 0 of 0 clubs failed, date not recorded, run it again"));
  EXPECT_EQ(errors_, "end【rank】 --time=2020-10-20 failed! club list not read: " +
                         failed.ListErr.Message() +
                         "; 0 of 0 clubs failed, date not recorded, run it again\n");
  EXPECT_FALSE(recorded("friends-week-month-rank:-2020-10", "2020-10-20"));

  ASSERT_TRUE(dbs_->Exec("RENAME TABLE " + hidden + " TO " + clubs));
  EXPECT_TRUE(run("2020-10-20").Recorded);
  EXPECT_THAT(scores("friends-member-rank-week-43-101"),
              UnorderedElementsAre(Pair("1", 2), Pair("2", 1)));
}

// The game-record server goes away while clubs are being ranked.
TEST_F(RankRunTest, GameRecordLostMidRunLeavesTheDateForARerun) {
  // Enough clubs that the run is still busy when the table goes.
  std::string clubs, rooms, players;
  for (int c = 1000; c < 1400; ++c) {
    clubs += (clubs.empty() ? "(" : ",(") + std::to_string(c) + ")";
    for (int r = 0; r < 3; ++r) {
      const std::string hash = "'m" + std::to_string(c) + "_" + std::to_string(r) + "'";
      rooms +=
          (rooms.empty() ? "(" : ",(") + hash + "," + std::to_string(c) + ",'2020-10-20 10:00:00')";
      players += (players.empty() ? "(" : ",(") + hash + "," + std::to_string(c * 10 + r) + ")";
    }
  }
  ASSERT_TRUE(dbs_->AddClubs(clubs));
  ASSERT_TRUE(dbs_->AddRooms(rooms));
  ASSERT_TRUE(dbs_->AddPlayers(players));

  const std::string table = "`" + dbs_->Zhanji() + "`.`game_friend`";
  const std::string hidden = "`" + dbs_->Zhanji() + "`.`game_friend_away`";
  std::jthread saboteur([&] {
    // Waits for the first ranking key to appear, then takes the table away.
    const bool appeared = tests::support::WaitUntil(
        [&] {
          auto found = redis_->Keys("friends-member-rank-month-*");
          return found.Ok() && !found->empty();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(1));
    if (!appeared) {
      ADD_FAILURE() << "no ranking key appeared";
    }
    EXPECT_TRUE(dbs_->Exec("RENAME TABLE " + table + " TO " + hidden));
  });
  const RankStats failed = run("2020-10-20");
  saboteur.join();
  EXPECT_FALSE(failed.Recorded);
  EXPECT_EQ(failed.Clubs, 400);
  EXPECT_GT(failed.Failed, 0);
  EXPECT_LT(failed.Failed, 400) << "the table went before the first club was ranked";
  EXPECT_THAT(lines_, Contains("ERR end【rank】 --time=2020-10-20 failed! " +
                               std::to_string(failed.Failed) +
                               " of 400 clubs failed, date not recorded, run it again"));
  EXPECT_FALSE(recorded("friends-week-month-rank:-2020-10", "2020-10-20"));

  ASSERT_TRUE(dbs_->Exec("RENAME TABLE " + hidden + " TO " + table));
  const RankStats rerun = run("2020-10-20");
  EXPECT_TRUE(rerun.Recorded);
  EXPECT_EQ(rerun.Ranked, 400);
  EXPECT_EQ(rerun.WeekMembers, 1200);
  EXPECT_THAT(scores("friends-member-rank-week-43-1399"),
              UnorderedElementsAre(Pair("13990", 1), Pair("13991", 1), Pair("13992", 1)));
}

// A day that has not ended yet is ranked on the rooms it has so far, but left out of the guard
// set: the run after the day ends ranks it again with all of them.
TEST_F(RankRunTest, DayThatHasNotEndedIsRankedButNotRecorded) {
  const std::string today = tools::Time::Now().Format(tools::kDateLayout);
  ASSERT_TRUE(dbs_->AddClubs("(101)"));
  ASSERT_TRUE(dbs_->AddRooms("('t1',101,'" + today + " 00:00:00')"));
  ASSERT_TRUE(dbs_->AddPlayers("('t1',1),('t1',2)"));
  const std::string guardKey =
      "friends-week-month-rank:-" + today.substr(0, 4) + "-" + today.substr(5, 2);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const RankStats stats = run(today);
    if (tools::Time::Now().Format(tools::kDateLayout) != today) {
      GTEST_SKIP() << "the day ended during the test";
    }
    EXPECT_TRUE(stats.Started) << "refused as if done";
    EXPECT_EQ(stats.Ranked, 1);
    EXPECT_FALSE(stats.Recorded);
    EXPECT_FALSE(recorded(guardKey, today));
    EXPECT_EQ(std::count(lines_.begin(), lines_.end(),
                         "INF 【rank】 --time=" + today + " is today or later (today is " + today +
                             "): ranked but not recorded, so a run after the day ends ranks it "
                             "again"),
              1);
    EXPECT_THAT(lines_, Contains("INF end【rank】 --time=" + today + " all success! "));
    EXPECT_EQ(errors_, "");
    EXPECT_THAT(scores(Sprintf("friends-member-rank-month-%s-%s-101", today.substr(0, 4),
                               today.substr(5, 2))),
                UnorderedElementsAre(Pair("1", 1), Pair("2", 1)));
  }
  // Days that have ended are recorded as before.
  EXPECT_TRUE(run("2020-10-20").Recorded);
}

// The index check names each index the statement lacks, once, before the clubs are ranked; the
// run goes on as before.
TEST_F(RankRunTest, MissingIndexesAreReportedOnceBeforeRanking) {
  loadFixture();
  const std::string roomsWarning =
      "WRN index check: create_room has no index leading with (clubid, topictime), so each club's "
      "statement scans the whole table; to add one run: CREATE INDEX "
      "`idx_clubid_topictime_hashcode` ON `create_room` (`clubid`, `topictime`, `hashcode`)";
  const std::string playersWarning =
      "WRN index check: game_friend has no index leading with (hashcode), so each club's "
      "statement scans the whole table; to add one run: CREATE INDEX `idx_hashcode_userid` ON "
      "`game_friend` (`hashcode`, `userid`)";
  const std::string zj = "`" + dbs_->Zhanji() + "`";
  ASSERT_TRUE(dbs_->Exec("ALTER TABLE " + zj + ".`create_room` DROP KEY `idx_club_time`"));
  ASSERT_TRUE(run("2020-10-20").Recorded);
  ASSERT_GE(lines_.size(), 3u);
  EXPECT_EQ(lines_[2], roomsWarning);
  EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                          [](const std::string& l) { return l.starts_with("WRN "); }),
            1);
  EXPECT_THAT(scores("friends-member-rank-week-43-101"),
              UnorderedElementsAre(Pair("1", 2), Pair("2", 1)));

  ASSERT_TRUE(dbs_->Exec("ALTER TABLE " + zj + ".`game_friend` DROP KEY `idx_hashcode`"));
  ASSERT_TRUE(run("2020-10-21").Recorded);
  ASSERT_GE(lines_.size(), 4u);
  EXPECT_EQ(lines_[2], roomsWarning);
  EXPECT_EQ(lines_[3], playersWarning);
  EXPECT_THAT(lines_[4], Not(StartsWith("WRN ")));
}

// Two runs of one date never rank at once: a run that finds the date's running key held by
// another stops there, and leaves that key alone.
TEST_F(RankRunTest, RunRefusedWhileTheRunningKeyIsHeld) {
  loadFixture();
  const std::string running = "friends-week-month-rank-running:2020-10-20";
  ASSERT_TRUE(redis_->Do({"SET", running, "other-host:42", "EX", "600"}).Ok());
  const RankStats refused = run("2020-10-20");
  EXPECT_FALSE(refused.Started);
  EXPECT_THAT(lines_,
              ElementsAre("INF 参与排行榜任务: start【rank】 --time=2020-10-20  IsCron:false",
                          "INF 查询时间: 2020-10-20 执行过或执行中"));
  EXPECT_THAT(keys(), ElementsAre(running));
  EXPECT_EQ(valueOf(*pkg::redis::Client(), running), "other-host:42");

  EXPECT_TRUE(run("2020-10-21").Recorded) << "another date is not held up";
  ASSERT_TRUE(redis_->Del(running).Ok());
  EXPECT_TRUE(run("2020-10-20").Recorded);
  EXPECT_THAT(keys(), Not(Contains(StartsWith("friends-week-month-rank-running:"))));
}

// A run holds its date's key while it ranks, with this process's mark and an expiry of ten minutes
// at most (a run killed mid-way frees the date), and releases it at the end.
TEST_F(RankRunTest, RunHoldsTheRunningKeyUntilItEnds) {
  loadFixture();
  const std::string running = "friends-week-month-rank-running:2020-10-20";
  // The club list is locked, so the run waits for it while it holds the key.
  auto pool = lib::sql::Open("mysql", Sprintf("%s:%s@tcp(%s)/?charset=utf8mb4", dbs_->User(),
                                              dbs_->Password(), dbs_->Host()));
  ASSERT_TRUE(pool.Ok()) << pool.Err().Message();
  (*pool)->SetMaxOpenConns(1);  // LOCK and UNLOCK on the one session
  ASSERT_TRUE((*pool)->Exec("LOCK TABLES `" + dbs_->Club() + "`.`club_friends` WRITE").Ok());
  std::optional<std::string> held;
  std::int64_t ttl = 0;
  std::jthread watcher([&] {
    const auto redis = pkg::redis::Client();
    EXPECT_TRUE(tests::support::WaitUntil(
        [&] { return (held = valueOf(*redis, running)).has_value(); }, std::chrono::seconds(60)));
    auto left = redis->TTL(running);
    ttl = left.Ok() ? *left : 0;
    EXPECT_TRUE((*pool)->Exec("UNLOCK TABLES").Ok());
  });
  const RankStats stats = run("2020-10-20");
  watcher.join();
  EXPECT_TRUE(stats.Recorded);
  EXPECT_EQ(held, RunningKey(running).Value());
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 600);
  EXPECT_EQ(valueOf(*pkg::redis::Client(), running), std::nullopt) << "not released";
}

// A run that could not delete its key at the end (Redis did not answer, as when a master fails
// over) leaves it to expire; a later run of the same process, which knows that run has ended,
// takes it over. A key of another process still keeps a run out (above).
TEST_F(RankRunTest, KeyLeftByAnEndedRunOfThisProcessIsTakenOver) {
  const std::string running = "friends-week-month-rank-running:2020-10-20";
  pkg::redis::testing::PrivateRedis away({});
  ASSERT_TRUE(away.Start()) << "redis-server did not start";
  {
    RunningKey left(running);
    auto taken = left.Take();
    ASSERT_TRUE(taken.Ok() && *taken);
    ASSERT_TRUE(pkg::redis::Init(away.Addr(), "", 0, 0, 0).Ok());
    away.Stop();
  }  // its delete goes to a server that has gone
  ASSERT_TRUE(pkg::redis::Init(redisAddr_, "", redisDb_, 0, 0).Ok());
  ASSERT_EQ(valueOf(*pkg::redis::Client(), running), RunningKey(running).Value());

  loadFixture();
  EXPECT_TRUE(run("2020-10-20").Recorded);
  EXPECT_EQ(valueOf(*pkg::redis::Client(), running), std::nullopt) << "not released";
}

// A SET whose reply never comes may have been applied: the key then carries this process's mark.
// The run goes on as if it held the key and releases it at its end, so that a rerun of the date
// is not kept out until the key expires.
TEST_F(RankRunTest, RunningKeyWhoseReplyWasLostIsReleased) {
  const std::string running = "friends-week-month-rank-running:2020-10-20";
  const std::string mark = RunningKey(running).Value();
  const auto real = pkg::redis::Client();
  // Answers PING; applies a SET on the real server, then drops the connection without answering.
  pkg::redis::testing::FakeServer lossy([&](int fd, std::stop_token) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      const std::string_view request(buf, static_cast<std::size_t>(n));
      if (request.find("SET") != std::string_view::npos) {
        (void)real->Do({"SET", running, mark, "NX", "EX", "600"});
        break;
      }
      if (!pkg::redis::testing::FakeServer::Send(fd, "+PONG\r\n")) {
        break;
      }
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  ASSERT_TRUE(pkg::redis::Init(lossy.Addr(), "", 0, 0, 0).Ok());
  {
    RunningKey lost(running);
    EXPECT_FALSE(lost.Take().Ok()) << "no reply: Redis could not say";
    ASSERT_TRUE(pkg::redis::Init(redisAddr_, "", redisDb_, 0, 0).Ok());
    ASSERT_EQ(valueOf(*pkg::redis::Client(), running), mark) << "the SET was applied";
  }
  EXPECT_EQ(valueOf(*pkg::redis::Client(), running), std::nullopt) << "released at the run's end";

  loadFixture();
  const RankStats rerun = run("2020-10-20");
  EXPECT_FALSE(rerun.AlreadyDone);
  EXPECT_TRUE(rerun.Recorded);
}

TEST_F(RankRunTest, RunningKeyIsTakenOnceRenewedAndReleased) {
  checkRunningKey(*pkg::redis::Client(), "friends-week-month-rank-running:2020-10-20");
}

// Clubs 2001 and up with `members` members each, all of them in one room on 2020-10-20.
void addClubs(models::testing::TestDatabases& dbs, int clubs, int members) {
  std::string clubList, rooms, players;
  for (int c = 2001; c < 2001 + clubs; ++c) {
    clubList += (clubList.empty() ? "(" : ",(") + std::to_string(c) + ")";
    const std::string hash = "'crowd" + std::to_string(c) + "'";
    rooms +=
        (rooms.empty() ? "(" : ",(") + hash + "," + std::to_string(c) + ",'2020-10-20 10:00:00')";
    for (int u = 0; u < members; ++u) {
      players += (players.empty() ? "(" : ",(") + hash + "," + std::to_string(c * 10000 + u) + ")";
    }
  }
  ASSERT_TRUE(dbs.AddClubs(clubList));
  ASSERT_TRUE(dbs.AddRooms(rooms));
  ASSERT_TRUE(dbs.AddPlayers(players));
}

// Every ranking key goes out in one transaction: a reader polling a key while the run rewrites it
// sees all of its old scores or all of its new ones, never a mix.
TEST_F(RankRunTest, ReaderNeverSeesAHalfWrittenKey) {
  constexpr int kCrowded = 8;
  constexpr int kMembers = 2000;
  addClubs(*dbs_, kCrowded, kMembers);
  std::vector<std::string> weekKeys;
  for (int c = 2001; c < 2001 + kCrowded; ++c) {
    weekKeys.push_back("friends-member-rank-week-43-" + std::to_string(c));
    pkg::redis::Pipeline fill;  // the scores of an earlier run: 7 for everyone
    for (int u = 0; u < kMembers; ++u) {
      fill.Add({"ZADD", weekKeys.back(), "7", std::to_string(c * 10000 + u)});
    }
    ASSERT_TRUE(redis_->Exec(fill).Ok());
  }

  std::atomic<bool> done{false};
  int snapshots = 0, mixed = 0, rewritten = 0, readErrors = 0;
  std::jthread reader([&] {
    pkg::redis::Options options = redis_->Settings();
    pkg::redis::Redis own(options);
    while (!done.load()) {
      for (const std::string& key : weekKeys) {
        // The members holding the new score, in one command: a mix shows as a count between.
        auto fresh = own.Do({"ZCOUNT", key, "1", "1"});
        if (!fresh.Ok()) {
          ++readErrors;
          continue;
        }
        ++snapshots;
        if (fresh->Integer != 0 && fresh->Integer != kMembers) {
          ++mixed;
        }
        rewritten += fresh->Integer == kMembers;
      }
    }
  });
  const RankStats stats = run("2020-10-20");
  done = true;
  reader.join();
  EXPECT_TRUE(stats.Recorded);
  EXPECT_EQ(stats.WeekMembers, kCrowded * kMembers);
  EXPECT_EQ(readErrors, 0);
  EXPECT_EQ(mixed, 0) << "of " << snapshots << " snapshots, " << rewritten << " after the rewrite";
  for (const std::string& key : weekKeys) {
    SCOPED_TRACE(key);
    const Scores after = scores(key);
    EXPECT_EQ(after.size(), static_cast<std::size_t>(kMembers));
    EXPECT_TRUE(
        std::all_of(after.begin(), after.end(), [](const auto& m) { return m.second == 1; }));
  }
}

// Redis goes away while clubs are being ranked: the run ends with the failure counted and the date
// left for a rerun, and the clubs after that fail fast instead of each re-dialling the server.
TEST_F(RankRunTest, RedisStoppedMidRunIsNotStormed) {
  pkg::redis::testing::PrivateRedis server({});
  ASSERT_TRUE(server.Start()) << "redis-server did not start";
  ASSERT_TRUE(pkg::redis::Init(server.Addr(), "", 0, 0, 0).Ok());
  const std::shared_ptr<pkg::redis::Commands> client = pkg::redis::Client();
  constexpr int kManyClubs = 400;
  addClubs(*dbs_, kManyClubs, 3);

  std::jthread saboteur([&] {
    // Waits for the first ranking key to appear, then takes the server away.
    pkg::redis::Options options;
    options.Addr = server.Addr();
    pkg::redis::Redis watcher(options);
    (void)tests::support::WaitUntil(
        [&] {
          auto found = watcher.Keys("friends-member-rank-*");
          return found.Ok() && !found->empty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1));
    server.Stop();
  });
  const RankStats failed = run("2020-10-20");
  saboteur.join();
  EXPECT_FALSE(failed.Recorded);
  EXPECT_EQ(failed.Clubs, kManyClubs);
  EXPECT_GT(failed.Failed, 0);
  EXPECT_LT(failed.WeekMembers, 3 * kManyClubs);
  EXPECT_THAT(lines_, Contains("ERR end【rank】 --time=2020-10-20 failed! " +
                               std::to_string(failed.Failed) + " of " + std::to_string(kManyClubs) +
                               " clubs failed, date not recorded, run it again"));
  EXPECT_THAT(lines_, Contains(testing::MatchesRegex("ERR saveData club:[0-9]+ key:friends-member-"
                                                     "rank-week-43-[0-9]+ err:.*")));
  // Far fewer connection attempts than clubs, let alone members: the workers' first dials when
  // the server went, then one now and then.
  EXPECT_LE(client->Stats().Dials, 3 * kRankWorkers);

  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(pkg::redis::Init(server.Addr(), "", 0, 0, 0).Ok());
  const RankStats rerun = run("2020-10-20");
  EXPECT_TRUE(rerun.Recorded);
  EXPECT_EQ(rerun.WeekMembers, 3 * kManyClubs);
  EXPECT_EQ(rerun.MonthMembers, 3 * kManyClubs);
}

// The commands a client sent, as RESP arrays of bulk strings, taken off the front of `buffer`;
// an incomplete one is left there for the next read.
std::vector<std::vector<std::string>> takeCommands(std::string& buffer) {
  std::vector<std::vector<std::string>> commands;
  std::size_t at = 0;
  while (at < buffer.size() && buffer[at] == '*') {
    std::size_t pos = at;
    auto line = [&]() -> std::optional<std::string> {
      const std::size_t end = buffer.find("\r\n", pos);
      if (end == std::string::npos) {
        return std::nullopt;
      }
      std::string text = buffer.substr(pos + 1, end - pos - 1);
      pos = end + 2;
      return text;
    };
    const auto count = line();
    std::vector<std::string> args;
    bool whole = count.has_value();
    for (int i = 0; whole && i < std::stoi(*count); ++i) {
      const auto size = line();
      const std::size_t n = size ? std::stoul(*size) : 0;
      whole = size.has_value() && pos + n + 2 <= buffer.size();
      if (whole) {
        args.push_back(buffer.substr(pos, n));
        pos += n + 2;
      }
    }
    if (!whole) {
      break;
    }
    commands.push_back(std::move(args));
    at = pos;
  }
  buffer.erase(0, at);
  return commands;
}

// Redis as far as a run needs it, with chosen replies to a ranking key's transaction: `queued` for
// each command inside MULTI, and an EXEC array of `zadd` for each ZADD and `expire` for EXPIRE.
class FakeRedis {
 public:
  FakeRedis(std::string queued, std::string zadd, std::string expire)
      : queued_(std::move(queued)),
        zadd_(std::move(zadd)),
        expire_(std::move(expire)),
        server_([this](int fd, std::stop_token stop) { serve(fd, stop); }) {}

  std::string Addr() const { return server_.Addr(); }
  bool Recorded() const { return recorded_.load(); }  // a SADD came

 private:
  void serve(int fd, std::stop_token stop) {
    std::string buffer;
    int inBlock = -1;  // commands queued since MULTI; -1 outside a transaction
    char chunk[4096];
    while (!stop.stop_requested()) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::string out;
      for (const auto& args : takeCommands(buffer)) {
        const std::string& name = args.front();
        if (name == "MULTI") {
          inBlock = 0;
          out += "+OK\r\n";
        } else if (name == "EXEC") {
          out += "*" + std::to_string(inBlock) + "\r\n";
          for (int i = 0; i + 1 < inBlock; ++i) {
            out += zadd_;
          }
          out += expire_;
          inBlock = -1;
        } else if (inBlock >= 0) {
          ++inBlock;
          out += queued_;
        } else if (name == "INFO") {
          out += "$0\r\n\r\n";
        } else if (name == "PING") {
          out += "+PONG\r\n";
        } else if (name == "SET") {
          out += "+OK\r\n";
        } else if (name == "SADD") {
          recorded_ = true;
          out += ":1\r\n";
        } else {
          out += ":0\r\n";  // SISMEMBER, EXPIRE of a key without members, EVAL
        }
      }
      if (!pkg::redis::testing::FakeServer::Send(fd, out)) {
        return;
      }
    }
  }

  std::string queued_, zadd_, expire_;
  std::atomic<bool> recorded_{false};
  pkg::redis::testing::FakeServer server_;  // declared last: serves once the rest exists
};

class RankFakeRedisTest : public RankDatabasesTest {
 protected:
  RankFakeRedisTest() : RankDatabasesTest("rank_fake") {}
};

// A transaction is written only when EXEC answers each ZADD with an integer and EXPIRE with 1, and
// every command was queued: any other answer fails the club, and the date is not recorded.
TEST_F(RankFakeRedisTest, TransactionRepliesAreCheckedByKind) {
  ASSERT_TRUE(dbs_->AddClubs("(101)"));
  ASSERT_TRUE(dbs_->AddRooms("('r1',101,'2020-10-20 10:00:00')"));
  ASSERT_TRUE(dbs_->AddPlayers("('r1',1),('r1',2)"));
  struct Case {
    const char* what;
    std::string queued, zadd, expire;
    std::string err;  // empty: written
  };
  const std::string mismatch = "redis: EXEC reply does not answer the transaction";
  const Case cases[] = {
      {"as Redis answers", "+QUEUED\r\n", ":1\r\n", ":1\r\n", ""},
      {"a ZADD answered with an array", "+QUEUED\r\n", "*1\r\n:1\r\n", ":1\r\n", mismatch},
      {"a ZADD answered QUEUED", "+QUEUED\r\n", "+QUEUED\r\n", ":1\r\n", mismatch},
      {"a ZADD answered with a string", "+QUEUED\r\n", "$1\r\n1\r\n", ":1\r\n", mismatch},
      {"EXPIRE answered OK", "+QUEUED\r\n", ":1\r\n", "+OK\r\n", mismatch},
      {"EXPIRE answered 0", "+QUEUED\r\n", ":1\r\n", ":0\r\n", mismatch},
      {"commands answered OK in place of QUEUED", "+OK\r\n", ":1\r\n", ":1\r\n",
       "redis: the transaction's commands were not queued"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRedis fake(c.queued, c.zadd, c.expire);
    ASSERT_TRUE(pkg::redis::Init(fake.Addr(), "", 0, 0, 0).Ok());
    const RankStats stats = run("2020-10-20");
    const std::vector<std::string> lines = messages(output_);
    if (c.err.empty()) {
      EXPECT_EQ(stats.Failed, 0);
      EXPECT_TRUE(stats.Recorded);
      EXPECT_TRUE(fake.Recorded());
      EXPECT_EQ(stats.WeekMembers, 2);
      continue;
    }
    EXPECT_EQ(stats.Failed, 1);
    EXPECT_FALSE(stats.Recorded);
    EXPECT_FALSE(fake.Recorded()) << "the date went into the guard set";
    EXPECT_THAT(lines,
                Contains("ERR saveData club:101 key:friends-member-rank-week-43-101 err:" + c.err));
    EXPECT_THAT(lines, Contains("ERR end【rank】 --time=2020-10-20 failed! 1 of 1 clubs failed, "
                                "date not recorded, run it again"));
  }
}

}  // namespace
}  // namespace internal::handler::command
