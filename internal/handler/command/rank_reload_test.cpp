// A ranking run while the configuration is reloaded over and over and other threads read it: the
// reloads restart the logger and replace the shared Redis client under the 40 workers. Meant for
// the ThreadSanitizer build as much as for the ordinary one.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "config/bootstrap.h"
#include "config/config.h"
#include "internal/handler/command/rank.h"
#include "internal/handler/command/testing/rank_service.h"
#include "internal/models/testing/databases.h"
#include "lib/base/format.h"
#include "pkg/dbx/dbx.h"
#include "pkg/redis/holder.h"
#include "pkg/redis/redis.h"
#include "tests/support/wait.h"

namespace internal::handler::command {
namespace {

using lib::base::Sprintf;

constexpr int kClubs = 400;

class RankReloadTest : public RankServiceTest {
 protected:
  RankReloadTest() : RankServiceTest("rank_reload") {}

  void SetUp() override {
    RankServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    logDir_ =
        std::filesystem::temp_directory_path() / ("rank_reload_test_" + std::to_string(::getpid()));

    // Club c has a room on the 5th (month window only) and one on the 20th (both windows), each
    // played by users 10c, 10c+1 and 10c+2.
    std::string clubs, rooms, players;
    for (int c = 1; c <= kClubs; ++c) {
      clubs += Sprintf("%s(%d)", c == 1 ? "" : ",", c);
      rooms += Sprintf("%s('a%d',%d,'2020-10-05 10:00:00'),('b%d',%d,'2020-10-20 10:00:00')",
                       c == 1 ? "" : ",", c, c, c, c);
      for (int u = 0; u < 3; ++u) {
        players += Sprintf("%s('a%d',%d),('b%d',%d)", players.empty() ? "" : ",", c, 10 * c + u, c,
                           10 * c + u);
      }
    }
    ASSERT_TRUE(dbs_->AddClubs(clubs));
    ASSERT_TRUE(dbs_->AddRooms(rooms));
    ASSERT_TRUE(dbs_->AddPlayers(players));
  }

  void TearDown() override {
    RankServiceTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(logDir_, ec);
  }

  // The configuration of reload number `i`: a Redis pool size that changes every time and a log
  // level that changes every eighth time.
  config::EntityServer version(int i) const {
    config::EntityServer s;
    s.RunMode = "test";
    s.Log = std::make_shared<config::EntityLog>(
        config::EntityLog{logDir_.string(), "rank", (i / 8) % 2 == 0 ? 2 : 3, true});
    s.Mysql = std::make_shared<config::EntityMysql>();
    s.Mysql->Host = host_;
    s.Mysql->DBName = dbs_->Club();
    s.ZjMysql = std::make_shared<config::EntityMysql>();
    s.ZjMysql->Host = host_;
    s.ZjMysql->DBName = dbs_->Zhanji();
    s.Redis = std::make_shared<config::EntityRedis>(
        config::EntityRedis{redisAddr_, "", redisDb_, 1 + i % 16, 3});
    return s;
  }

  std::filesystem::path logDir_;
};

TEST_F(RankReloadTest, RunCompletesWhileTheConfigurationIsReloaded) {
  testing::internal::CaptureStdout();  // every reload prints the summary
  config::Reload(version(0), {});
  ASSERT_NE(pkg::redis::Client(), nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> reloads{0};
  std::atomic<int> badReads{0};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 1; !stop; ++i) {
      config::Reload(version(i), {});
      reloads.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        const config::EntityRedis r = config::GetRedis();
        const config::EntityLog l = config::GetLog();
        const config::EntityMysql m = config::GetMysql();
        const config::EntityMysql z = config::GetZjMysql();
        // Every published version is whole: no mix of two, no empty section.
        if (r.Addr != redisAddr_ || r.PoolSize < 1 || r.PoolSize > 16 || l.File != "rank" ||
            (l.Level != 2 && l.Level != 3) || m.DBName != dbs_->Club() ||
            z.DBName != dbs_->Zhanji() || config::Current().Redis == nullptr) {
          badReads.fetch_add(1);
        }
      }
    });
  }

  // The run starts once reloads are under way, so that it meets some however the threads are
  // scheduled.
  (void)tests::support::WaitUntil([&] { return reloads.load() != 0; }, std::chrono::seconds(30),
                                  std::chrono::milliseconds(1));
  TimeOption() = "2020-10-20";
  const RankStats stats = runRankStats();
  stop = true;
  threads.clear();
  (void)testing::internal::GetCapturedStdout();

  EXPECT_GT(reloads.load(), 0);
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(stats.Clubs, kClubs);
  EXPECT_EQ(stats.Failed, 0);
  EXPECT_TRUE(stats.Recorded);
  EXPECT_EQ(stats.WeekMembers, 3 * kClubs);
  EXPECT_EQ(stats.MonthMembers, 3 * kClubs);
  for (int c = 1; c <= kClubs; c += 37) {
    SCOPED_TRACE(c);
    auto week = redis_->ZRangeWithScores(Sprintf("friends-member-rank-week-43-%d", c), 0, -1);
    auto month =
        redis_->ZRangeWithScores(Sprintf("friends-member-rank-month-2020-10-%d", c), 0, -1);
    ASSERT_TRUE(week.Ok() && month.Ok());
    ASSERT_EQ(week->size(), 3u);
    ASSERT_EQ(month->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*week)[i].second, 1);
      EXPECT_EQ((*month)[i].second, 2);
    }
  }
}

}  // namespace
}  // namespace internal::handler::command
