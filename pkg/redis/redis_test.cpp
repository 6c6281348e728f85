#include "pkg/redis/redis.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/redis/test_server.h"

namespace pkg::redis {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t kOtherDb = 11;  // the shared server's db 0 is where everyone else writes

// Shared test server; every key starts with this test process's prefix and is deleted afterwards.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TEST_REDIS(addr_);
    prefix_ = "pkg_redis_test:" + std::to_string(::getpid()) + ":";
  }
  void TearDown() override {
    for (std::int64_t db : {std::int64_t{0}, kOtherDb}) {
      Redis cleaner(options(db));
      auto keys = cleaner.Keys(prefix_ + "*");
      ASSERT_TRUE(keys.Ok()) << keys.Err().Message();
      for (const std::string& key : *keys) {
        EXPECT_TRUE(cleaner.Del(key).Ok());
      }
    }
  }
  Options options(std::int64_t db = 0) const {
    Options o;
    o.Addr = addr_;
    o.DB = db;
    return o;
  }
  std::string key(std::string_view name) const { return prefix_ + std::string(name); }

  std::string addr_;
  std::string prefix_;
};

TEST_F(RedisTest, SetMembersAreBinarySafe) {
  Redis r(options());
  ASSERT_TRUE(r.Ping().Ok());
  // Members that would break or extend a command written as text.
  const std::string members[] = {
      "2020-10-20", "two words", "x\r\nFLUSHALL", "quote\"'", std::string("nul\0byte", 8), "",
  };
  const std::string guard = key("guard \r\n set");
  for (const std::string& m : members) {
    SCOPED_TRACE(::testing::PrintToString(m));
    auto before = r.SIsMember(guard, m);
    ASSERT_TRUE(before.Ok()) << before.Err().Message();
    EXPECT_FALSE(*before);
    auto added = r.SAdd(guard, m);
    ASSERT_TRUE(added.Ok()) << added.Err().Message();
    EXPECT_EQ(*added, 1);
    EXPECT_EQ(*r.SAdd(guard, m), 0);
    EXPECT_TRUE(*r.SIsMember(guard, m));
  }
  auto all = r.Do({"SMEMBERS", guard});
  ASSERT_TRUE(all.Ok()) << all.Err().Message();
  ASSERT_EQ(all->Kind, Reply::Type::kArray);
  std::set<std::string> got;
  for (const Reply& e : all->Elements) {
    EXPECT_EQ(e.Kind, Reply::Type::kString);
    got.insert(e.Str);
  }
  EXPECT_EQ(got, std::set<std::string>(std::begin(members), std::end(members)));
}

TEST_F(RedisTest, ZAddScoresAndExpiry) {
  Redis r(options());
  const std::string rank = key("friends-member-rank-week-43-7");
  EXPECT_EQ(*r.ZAdd(rank, 3, "1001"), 1);
  EXPECT_EQ(*r.ZAdd(rank, 11, "1002"), 1);
  EXPECT_EQ(*r.ZAdd(rank, 2.5, "1003"), 1);
  EXPECT_EQ(*r.ZAdd(rank, 1e17, "1004"), 1);
  EXPECT_EQ(*r.ZAdd(rank, 7, "1001"), 0);  // a later run's count replaces the score
  auto range = r.ZRangeWithScores(rank, 0, -1);
  ASSERT_TRUE(range.Ok()) << range.Err().Message();
  const std::vector<std::pair<std::string, double>> want = {
      {"1003", 2.5}, {"1001", 7}, {"1002", 11}, {"1004", 1e17}};
  EXPECT_EQ(*range, want);
  // The score text must reach the server as the exact number, not rounded or truncated.
  const std::string exact = key("exact");
  EXPECT_EQ(*r.ZAdd(exact, 123456789.125, "m"), 1);
  EXPECT_EQ(r.Do({"ZSCORE", exact, "m"})->Str, "123456789.125");

  EXPECT_EQ(*r.TTL(rank), -1);
  EXPECT_TRUE(*r.Expire(rank, std::chrono::seconds(604800)));
  auto ttl = r.TTL(rank);
  ASSERT_TRUE(ttl.Ok());
  EXPECT_GT(*ttl, 604800 - 10);
  EXPECT_LE(*ttl, 604800);
  EXPECT_FALSE(*r.Expire(key("absent"), std::chrono::seconds(604800)));
  EXPECT_EQ(*r.TTL(key("absent")), -2);
  EXPECT_EQ(*r.Del(rank), 1);
  EXPECT_TRUE(r.ZRangeWithScores(rank, 0, -1)->empty());
}

TEST_F(RedisTest, ServerErrorKeepsTheConnection) {
  Redis r(options());
  const std::string set = key("set");
  ASSERT_EQ(*r.SAdd(set, "a"), 1);
  const std::pair<lib::base::Error, const char*> cases[] = {
      {r.ZAdd(set, 1, "a").Err(), "WRONGTYPE"},
      {r.Do({"NOSUCHCOMMAND", "x"}).Err(), "ERR unknown command"},
      {r.ZAdd(key("z"), std::numeric_limits<double>::quiet_NaN(), "a").Err(), "ERR"},
  };
  for (const auto& [err, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_THAT(err.Message(), StartsWith(want));
  }
  EXPECT_EQ(r.Stats().Open, 1);  // error replies leave the connection in the pool
  EXPECT_EQ(r.Stats().Idle, 1);
  EXPECT_TRUE(r.Ping().Ok());
}

TEST_F(RedisTest, SelectsTheDatabase) {
  Redis other(options(kOtherDb));
  Redis first(options());
  const std::string set = key("db");
  ASSERT_EQ(*other.SAdd(set, "m"), 1);
  EXPECT_TRUE(*other.SIsMember(set, "m"));
  EXPECT_FALSE(*first.SIsMember(set, "m"));
  EXPECT_THAT(other.Do({"CLIENT", "INFO"})->Str, HasSubstr(" db=11 "));

  Redis bad(options(100000));
  EXPECT_THAT(bad.Ping().Message(), HasSubstr("DB index is out of range"));
  EXPECT_EQ(bad.Stats().Open, 0);  // a connection that failed its set-up is not kept
}

TEST_F(RedisTest, KilledConnectionIsReplaced) {
  Redis r(options());
  Redis admin(options());
  auto id = r.Do({"CLIENT", "ID"});
  ASSERT_TRUE(id.Ok()) << id.Err().Message();
  auto killed = admin.Do({"CLIENT", "KILL", "ID", std::to_string(id->Integer)});
  ASSERT_TRUE(killed.Ok()) << killed.Err().Message();
  ASSERT_EQ(killed->Integer, 1);

  // The pooled connection is dead; the command goes through on a fresh one.
  const std::string set = key("after-kill");
  auto added = r.SAdd(set, "m");
  ASSERT_TRUE(added.Ok()) << added.Err().Message();
  EXPECT_EQ(*added, 1);
  EXPECT_EQ(r.Stats().Open, 1);
  EXPECT_NE(r.Do({"CLIENT", "ID"})->Integer, id->Integer);
}

TEST_F(RedisTest, ManyThreadsShareASmallPool) {
  Options o = options();
  o.PoolSize = 8;
  Redis r(o);
  const std::string rank = key("threads");
  constexpr int kThreads = 40;
  constexpr int kEach = 250;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto n = r.ZAdd(rank, i, std::to_string(t * kEach + i));
          if (!n.Ok() || *n != 1) {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(r.Do({"ZCARD", rank})->Integer, kThreads * kEach);
  EXPECT_GT(r.Stats().Open, 0);
  EXPECT_LE(r.Stats().Open, 8);
  EXPECT_EQ(r.Stats().Idle, r.Stats().Open);
}

TEST_F(RedisTest, UnreachableServer) {
  const std::string refused = "127.0.0.1:" + std::to_string(testing::freePort());
  const std::pair<std::string, std::string> cases[] = {
      {refused, "dial tcp " + refused + ": Connection refused"},
      {"127.0.0.1", "missing port in address"},
      {"no-such-host.invalid:6379", "dial tcp no-such-host.invalid:6379: "},
  };
  for (const auto& [addr, want] : cases) {
    SCOPED_TRACE(addr);
    Options o;
    o.Addr = addr;
    Redis r(o);
    EXPECT_THAT(r.Ping().Message(), HasSubstr(want));
    EXPECT_FALSE(r.SIsMember("k", "m").Ok());
    EXPECT_EQ(r.Stats().Open, 0);
  }
}

TEST(RedisDefaults, FilledIn) {
  Redis r(Options{});
  EXPECT_EQ(r.Settings().Addr, "localhost:6379");
  EXPECT_EQ(r.Settings().PoolSize, 10 * std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(r.Settings().ReadTimeout, milliseconds(3000));
  EXPECT_EQ(r.Settings().WaitTimeout, milliseconds(4000));
}

// A private server: a password, a blocked server or a restart must not reach the shared one.
class PrivateRedisTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "p@ss word:/?";
  void SetUp() override {
    std::string unused;
    REQUIRE_TEST_REDIS(unused);  // same switch as the other service tests
    ASSERT_TRUE(server_.Start()) << "redis-server did not start";
  }
  Options options(std::string password = kPassword) const {
    Options o;
    o.Addr = server_.Addr();
    o.Password = std::move(password);
    return o;
  }

  testing::PrivateRedis server_{{"--requirepass", kPassword, "--enable-debug-command", "yes"}};
};

TEST_F(PrivateRedisTest, Auth) {
  const std::pair<std::string, std::string> cases[] = {
      {kPassword, ""},
      {"wrong", "WRONGPASS"},
      {"", "NOAUTH"},
  };
  for (const auto& [password, want] : cases) {
    SCOPED_TRACE(password);
    Redis r(options(password));
    lib::base::Error err = r.Ping();
    if (want.empty()) {
      EXPECT_TRUE(err.Ok()) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), StartsWith(want));
    }
  }
}

TEST_F(PrivateRedisTest, ReadTimeout) {
  Options o = options();
  o.ReadTimeout = milliseconds(300);
  Redis r(o);
  ASSERT_TRUE(r.Ping().Ok());
  auto start = std::chrono::steady_clock::now();
  auto slept = r.Do({"DEBUG", "SLEEP", "3"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(slept.Err().Message(), "read tcp " + server_.Addr() + ": i/o timeout");
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, milliseconds(2500)) << "the reply was waited for";
  // The late reply must not be read as the answer to a later command.
  EXPECT_EQ(r.Stats().Open, 0);
  // Once the server has slept and replied: a patient client's PING comes back only then.
  Options patient = options();
  patient.ReadTimeout = milliseconds(30000);
  ASSERT_TRUE(Redis(patient).Ping().Ok());
  auto echo = r.Do({"ECHO", "next"});
  ASSERT_TRUE(echo.Ok()) << echo.Err().Message();
  EXPECT_EQ(echo->Str, "next");
}

TEST_F(PrivateRedisTest, WaitForAFreeConnectionIsBounded) {
  Options o = options();
  o.PoolSize = 1;
  o.WaitTimeout = milliseconds(200);
  Redis r(o);
  std::jthread busy([&] { EXPECT_TRUE(r.Do({"DEBUG", "SLEEP", "2"}).Ok()); });
  // Until the busy command holds the pool's one connection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(r.Stats().Open == 1 && r.Stats().Idle == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(r.Ping().Message(), "redis: connection pool timeout");
  busy.join();
  EXPECT_TRUE(r.Ping().Ok());  // the busy connection came back to the pool
  EXPECT_EQ(r.Stats().Open, 1);
}

TEST_F(PrivateRedisTest, RecoversWhenTheServerComesBack) {
  Redis r(options());
  ASSERT_TRUE(r.Ping().Ok());
  server_.Stop();
  lib::base::Error err = r.Ping();
  EXPECT_THAT(err.Message(), HasSubstr("Connection refused"));
  EXPECT_EQ(r.Stats().Open, 0);
  ASSERT_TRUE(server_.Start());
  EXPECT_TRUE(r.Ping().Ok());
}

}  // namespace
}  // namespace pkg::redis
