// Test support: whole ranking runs against the test MariaDB and Redis. RankDatabasesTest gives each
// test process club and game-record databases of its own, connects the job to them and runs the
// command; RankServiceTest adds a Redis database of its own (the job's keys have fixed names) and
// reads back what a run left in it.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/handler/command/rank.h"
#include "internal/models/test_databases.h"
#include "pkg/dbx/dbx.h"
#include "pkg/redis/holder.h"
#include "pkg/redis/redis.h"
#include "pkg/redis/test_server.h"

namespace internal::handler::command {

// The job connected to club and game-record databases of the test process's own.
class RankDatabasesTest : public testing::Test {
 protected:
  // `tag` names this binary's MariaDB databases.
  explicit RankDatabasesTest(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    REQUIRE_TEST_MYSQL(host_, user_, password_);
    dbs_ = std::make_unique<models::testdb::TestDatabases>(host_, user_, password_, tag_);
    ASSERT_TRUE(dbs_->Create());
    ASSERT_TRUE(pkg::dbx::ConnMySQL(host_, dbs_->Club(), user_, password_, 0, 0).Ok());
    ASSERT_TRUE(pkg::dbx::ConnMySQLZhanJi(host_, dbs_->Zhanji(), user_, password_, 0, 0).Ok());
    IsCron = false;
  }

  void TearDown() override { TimeOption().clear(); }

  // One run of the command for `date` on the shared Redis client; its log output is kept from the
  // test's output.
  RankStats run(const std::string& date) {
    TimeOption() = date;
    testing::internal::CaptureStdout();
    RankStats stats = runRankStats();
    output_ = testing::internal::GetCapturedStdout();
    return stats;
  }

  std::string tag_;
  std::string host_, user_, password_;
  std::unique_ptr<models::testdb::TestDatabases> dbs_;
  std::string output_;  // what the last run logged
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

}  // namespace internal::handler::command
