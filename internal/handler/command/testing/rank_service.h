// Test support: whole ranking runs against the test MariaDB and Redis. RankDatabasesTest gives each
// test process club and game-record databases of its own, connects the job to them and runs the
// command; RankServiceTest adds a Redis database of its own (the job's keys have fixed names) and
// reads back what a run left in it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/handler/command/rank.h"
#include "internal/models/testing/databases.h"
#include "pkg/dbx/dbx.h"
#include "pkg/redis/holder.h"
#include "pkg/redis/redis.h"
#include "pkg/redis/testing/server.h"
#include "tests/support/wait.h"

// In the command's own namespace rather than a nested testing one: the tests deriving from these
// live there and name GoogleTest's matchers as testing::, which a nested testing would shadow.
namespace internal::handler::command {

// The job connected to club and game-record databases of the test process's own.
class RankDatabasesTest : public testing::Test {
 protected:
  // `tag` names this binary's MariaDB databases.
  explicit RankDatabasesTest(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    REQUIRE_TEST_MYSQL(host_, user_, password_);
    dbs_ = std::make_unique<models::testing::TestDatabases>(host_, user_, password_, tag_);
    ASSERT_TRUE(dbs_->Create());
    ASSERT_TRUE(pkg::dbx::ConnMySQL(host_, dbs_->Club(), user_, password_, 0, 0).Ok());
    ASSERT_TRUE(pkg::dbx::ConnMySQLZhanJi(host_, dbs_->Zhanji(), user_, password_, 0, 0).Ok());
    IsCron = false;
  }

  void TearDown() override { TimeOption().clear(); }

  // One run of the command for `date` on the shared Redis client; its log output and what it
  // printed on standard error are kept from the test's output.
  RankStats run(const std::string& date) {
    TimeOption() = date;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    RankStats stats = runRankStats();
    errors_ = testing::internal::GetCapturedStderr();
    output_ = testing::internal::GetCapturedStdout();
    return stats;
  }

  std::string tag_;
  std::string host_, user_, password_;
  std::unique_ptr<models::testing::TestDatabases> dbs_;
  std::string output_;  // what the last run logged
  std::string errors_;  // what it printed on standard error
};

class RankServiceTest : public RankDatabasesTest {
 protected:
  // Shared by every ranking test binary, so that parallel processes take different databases.
  static constexpr std::string_view kClaimKey = "rank_test_claim";

  using RankDatabasesTest::RankDatabasesTest;

  void SetUp() override {
    RankDatabasesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    REQUIRE_TEST_REDIS(redisAddr_);
    // Databases 2 to 10: 11 and 13 belong to the whole-program tests.
    for (std::int64_t db = 2; db <= 10 && redis_ == nullptr; ++db) {
      pkg::redis::Options options;
      options.Addr = redisAddr_;
      options.DB = db;
      auto candidate = std::make_unique<pkg::redis::Redis>(options);
      auto claimed =
          candidate->Do({"SET", kClaimKey, std::to_string(::getpid()), "NX", "EX", "900"});
      ASSERT_TRUE(claimed.Ok()) << claimed.Err().Message();
      if (claimed->Kind == pkg::redis::Reply::Type::kStatus) {
        redis_ = std::move(candidate);
        redisDb_ = db;
      }
    }
    ASSERT_NE(redis_, nullptr) << "no free Redis database for the test";
    clearKeys();
    ASSERT_TRUE(pkg::redis::Init(redisAddr_, "", redisDb_, 0, 0).Ok());
  }

  void TearDown() override {
    if (redis_ != nullptr) {
      clearKeys();
      (void)redis_->Del(kClaimKey);
    }
    RankDatabasesTest::TearDown();
  }

  void clearKeys() {
    auto all = redis_->Keys("friends-*");
    ASSERT_TRUE(all.Ok());
    for (const std::string& key : *all) {
      (void)redis_->Del(key);
    }
  }

  std::map<std::string, double> scores(const std::string& key) {
    auto members = redis_->ZRangeWithScores(key, 0, -1);
    EXPECT_TRUE(members.Ok()) << members.Err().Message();
    std::map<std::string, double> out;
    if (members.Ok()) {
      for (const auto& [member, score] : *members) {
        out[member] = score;
      }
    }
    return out;
  }

  std::vector<std::string> keys() {
    auto all = redis_->Keys("friends-*");
    EXPECT_TRUE(all.Ok());
    return all.Ok() ? *all : std::vector<std::string>{};
  }

  bool recorded(const std::string& guardKey, const std::string& date) {
    auto member = redis_->SIsMember(guardKey, date);
    EXPECT_TRUE(member.Ok());
    return member.Ok() && *member;
  }

  std::string redisAddr_;
  std::unique_ptr<pkg::redis::Redis> redis_;
  std::int64_t redisDb_ = 0;
};

// What `redis` holds under `key`; nullopt when nothing.
inline std::optional<std::string> valueOf(pkg::redis::Commands& redis, const std::string& key) {
  auto got = redis.Do({"GET", key});
  EXPECT_TRUE(got.Ok()) << got.Err().Message();
  if (!got.Ok() || got->Kind != pkg::redis::Reply::Type::kString) {
    return std::nullopt;
  }
  return got->Str;
}

// A running key on the shared client, whose server `redis` reads: taken once, renewed while held,
// and deleted when released, but only while it is still its holder's.
inline void checkRunningKey(pkg::redis::Commands& redis, const std::string& key) {
  using std::chrono::milliseconds;
  {
    RunningKey held(key, milliseconds(20));
    auto taken = held.Take();
    ASSERT_TRUE(taken.Ok()) << taken.Err().Message();
    ASSERT_TRUE(*taken);
    EXPECT_THAT(held.Value(), testing::MatchesRegex(".+:" + std::to_string(::getpid())));
    EXPECT_EQ(valueOf(redis, key), held.Value());
    auto ttl = redis.TTL(key);
    ASSERT_TRUE(ttl.Ok());
    EXPECT_GT(*ttl, 0);
    EXPECT_LE(*ttl, 600);

    RunningKey second(key);
    auto again = second.Take();
    ASSERT_TRUE(again.Ok()) << again.Err().Message();
    EXPECT_FALSE(*again) << "taken twice";

    // Cut short by hand, the expiry comes back to ten minutes at the next renewal.
    ASSERT_TRUE(redis.Expire(key, std::chrono::seconds(100)).Ok());
    EXPECT_TRUE(tests::support::WaitUntil(
        [&] {
          auto left = redis.TTL(key);
          return left.Ok() && *left > 100;
        },
        std::chrono::seconds(30)))
        << "never renewed";
  }
  EXPECT_EQ(valueOf(redis, key), std::nullopt) << "not released";

  // A run whose key expired and was taken by another run leaves the other's key alone.
  {
    RunningKey late(key, milliseconds(20));
    auto taken = late.Take();
    ASSERT_TRUE(taken.Ok() && *taken);
    ASSERT_TRUE(redis.Do({"SET", key, "other-host:1", "EX", "600"}).Ok());
  }
  EXPECT_EQ(valueOf(redis, key), "other-host:1");
  (void)redis.Del(key);
}

}  // namespace internal::handler::command
