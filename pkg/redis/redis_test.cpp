#include "pkg/redis/redis.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/redis/testing/server.h"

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
    if (addr_.empty()) {
      return;  // skipped: no server to clean
    }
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
  const int failures = testing::FailuresOnThreads(kThreads, kEach, [&](int t, int i) {
    auto n = r.ZAdd(rank, i, std::to_string(t * kEach + i));
    return n.Ok() && *n == 1;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(r.Do({"ZCARD", rank})->Integer, kThreads * kEach);
  EXPECT_GT(r.Stats().Open, 0);
  EXPECT_LE(r.Stats().Open, 8);
  EXPECT_EQ(r.Stats().Idle, r.Stats().Open);
}

TEST_F(RedisTest, UnreachableServer) {
  const tests::support::ClosedPort closed;
  const std::string refused = closed.Address();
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

TEST_F(RedisTest, PipelineRepliesInOrder) {
  Redis r(options());
  const std::string str = key("str");
  const std::string list = key("list");
  Pipeline p;
  p.Add({"SET", str, "v"})
      .Add({"GET", str})
      .Add({"INCR", str})  // fails alone: the commands after it still run
      .Add({"RPUSH", list, "a", "b"})
      .Add({"LRANGE", list, "0", "-1"})
      .Add({"GET", key("absent")});
  ASSERT_EQ(p.Size(), 6u);
  auto got = r.Exec(p);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  ASSERT_EQ(got->size(), 6u);
  const auto& res = *got;
  ASSERT_TRUE(res[0].Ok() && res[1].Ok() && res[3].Ok() && res[4].Ok() && res[5].Ok());
  EXPECT_EQ(res[0]->Kind, Reply::Type::kStatus);
  EXPECT_EQ(res[0]->Str, "OK");
  EXPECT_EQ(res[1]->Str, "v");
  EXPECT_EQ(res[2].Err().Message(), "ERR value is not an integer or out of range");
  EXPECT_EQ(res[3]->Integer, 2);
  ASSERT_EQ(res[4]->Elements.size(), 2u);
  EXPECT_EQ(res[4]->Elements[1].Str, "b");
  EXPECT_EQ(res[5]->Kind, Reply::Type::kNil);
  EXPECT_EQ(r.Stats().Open, 1);  // error replies leave the connection in the pool
  EXPECT_EQ(r.Stats().Idle, 1);
  EXPECT_EQ(r.Stats().Dials, 1);

  auto none = r.Exec(Pipeline());
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none->empty());

  // A command without arguments fails the batch before anything goes out.
  Pipeline bad;
  bad.Add({"SET", key("never"), "x"}).Add(std::span<const std::string_view>());
  EXPECT_EQ(r.Exec(bad).Err().Message(), "redis: empty command in pipeline");
  EXPECT_EQ(r.Do({"EXISTS", key("never")})->Integer, 0);
}

// More than the socket buffers hold at both ends: replies are read while the batch goes out.
TEST_F(RedisTest, LargePipeline) {
  Redis r(options());
  const std::string rank = key("large");
  constexpr int kMembers = 50000;
  Pipeline p;
  for (int i = 0; i < kMembers; ++i) {
    const std::string member = std::to_string(i);
    p.Add({"ZADD", rank, member, member});
  }
  auto got = r.Exec(p);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kMembers));
  for (const auto& one : *got) {
    ASSERT_TRUE(one.Ok()) << one.Err().Message();
    ASSERT_EQ(one->Integer, 1);
  }
  EXPECT_EQ(r.Do({"ZCARD", rank})->Integer, kMembers);
}

TEST_F(RedisTest, TransactionRepliesComeBackWhole) {
  Redis r(options());
  const std::string str = key("tx");
  const std::string rank = key("tx-rank");
  Pipeline p;
  p.Add({"MULTI"})
      .Add({"SET", str, "x"})
      .Add({"INCR", str})  // queued, and fails when EXEC runs it
      .Add({"ZADD", rank, "1", "m"})
      .Add({"EXEC"});
  auto got = r.Exec(p);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  ASSERT_EQ(got->size(), 5u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ((*got)[i]->Str, "QUEUED") << i;
  }
  const auto& exec = (*got)[4];
  ASSERT_TRUE(exec.Ok()) << exec.Err().Message();
  ASSERT_EQ(exec->Kind, Reply::Type::kArray);
  ASSERT_EQ(exec->Elements.size(), 3u);
  EXPECT_EQ(exec->Elements[0].Kind, Reply::Type::kStatus);
  EXPECT_EQ(exec->Elements[1].Kind, Reply::Type::kError);
  EXPECT_EQ(exec->Elements[1].Str, "ERR value is not an integer or out of range");
  EXPECT_EQ(exec->Elements[2].Kind, Reply::Type::kInteger);
  EXPECT_EQ(exec->Elements[2].Integer, 1);

  // A command refused while queueing makes EXEC discard the whole transaction.
  Pipeline aborted;
  aborted.Add({"MULTI"}).Add({"SET", str, "y"}).Add({"NOSUCHCOMMAND"}).Add({"EXEC"});
  auto abortedGot = r.Exec(aborted);
  ASSERT_TRUE(abortedGot.Ok()) << abortedGot.Err().Message();
  EXPECT_THAT((*abortedGot)[2].Err().Message(), StartsWith("ERR unknown command"));
  EXPECT_THAT((*abortedGot)[3].Err().Message(), StartsWith("EXECABORT "));
  EXPECT_EQ(r.Do({"GET", str})->Str, "x");
  EXPECT_EQ(r.Stats().Open, 1);
}

TEST_F(RedisTest, PipelineOnAConnectionClosedMidBatch) {
  Redis r(options());
  auto id = r.Do({"CLIENT", "ID"});
  ASSERT_TRUE(id.Ok()) << id.Err().Message();
  const std::string before = key("before-kill");
  const std::string after = key("after-kill");
  Pipeline p;
  p.Add({"SET", before, "1"})
      .Add({"CLIENT", "KILL", "ID", std::to_string(id->Integer), "SKIPME", "no"})  // closes it
      .Add({"SET", after, "2"});
  auto got = r.Exec(p);
  EXPECT_THAT(got.Err().Message(), StartsWith("read tcp " + addr_ + ": "));
  EXPECT_EQ(r.Stats().Open, 0);
  // Not sent again on a fresh connection: the rest of the batch never ran.
  EXPECT_EQ(r.Stats().Dials, 1);
  EXPECT_EQ(r.Do({"GET", before})->Str, "1");
  EXPECT_EQ(r.Do({"EXISTS", after})->Integer, 0);
  EXPECT_EQ(r.Stats().Open, 1);
}

TEST_F(RedisTest, StalePooledConnectionIsReplacedBeforeThePipeline) {
  Redis r(options());
  Redis admin(options());
  auto id = r.Do({"CLIENT", "ID"});
  ASSERT_TRUE(id.Ok()) << id.Err().Message();
  ASSERT_EQ(admin.Do({"CLIENT", "KILL", "ID", std::to_string(id->Integer)})->Integer, 1);
  const std::string n = key("stale");
  Pipeline p;
  p.Add({"INCR", n}).Add({"INCR", n});
  auto got = r.Exec(p);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ((*got)[1]->Integer, 2);
  EXPECT_EQ(r.Stats().Dials, 2);
  EXPECT_EQ(r.Stats().Open, 1);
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

TEST_F(PrivateRedisTest, PipelineTimesOutMidBatch) {
  Options o = options();
  o.ReadTimeout = milliseconds(200);
  Redis r(o);
  ASSERT_TRUE(r.Ping().Ok());
  Pipeline p;
  p.Add({"SET", "t", "1"}).Add({"DEBUG", "SLEEP", "0.6"}).Add({"INCR", "t"});
  auto got = r.Exec(p);
  EXPECT_EQ(got.Err().Message(), "read tcp " + server_.Addr() + ": i/o timeout");
  EXPECT_EQ(r.Stats().Open, 0);
  // Once the server is back, the late replies answer nothing and the batch ran exactly once.
  ASSERT_TRUE(testing::WaitUntil([&] { return r.Ping().Ok(); }, std::chrono::seconds(10)));
  auto echo = r.Do({"ECHO", "next"});
  ASSERT_TRUE(echo.Ok()) << echo.Err().Message();
  EXPECT_EQ(echo->Str, "next");
  EXPECT_EQ(r.Do({"GET", "t"})->Str, "2");
}

TEST_F(PrivateRedisTest, WaitForAFreeConnectionIsBounded) {
  Options o = options();
  o.PoolSize = 1;
  o.WaitTimeout = milliseconds(200);
  Redis r(o);
  std::jthread busy([&] { EXPECT_TRUE(r.Do({"DEBUG", "SLEEP", "2"}).Ok()); });
  // Until the busy command holds the pool's one connection.
  (void)testing::WaitUntil([&] { return r.Stats().Open == 1 && r.Stats().Idle == 0; },
                           std::chrono::seconds(30), milliseconds(1));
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

// Peers that misbehave: a time-out bounds a whole reply (or all of a batch's replies), however
// the bytes trickle in, and a reply may not grow past the size limit.
TEST(RedisFakeServerTest, RepliesAreBoundedInTimeAndSize) {
  using testing::FakeServer;
  using Script = std::function<void(int fd, std::stop_token stop)>;
  const auto trickle = [](std::string head, std::string bytes) {
    return [head, bytes](int fd, std::stop_token stop) {
      if (!FakeServer::ReadRequest(fd) || !FakeServer::Send(fd, head)) {
        return;
      }
      for (std::size_t i = 0; i < bytes.size() && FakeServer::Pause(stop, milliseconds(100)); ++i) {
        if (!FakeServer::Send(fd, bytes.substr(i, 1))) {
          return;
        }
      }
    };
  };
  const auto flood = [](std::string head, char fill) {
    return [head, fill](int fd, std::stop_token stop) {
      if (!FakeServer::ReadRequest(fd) || !FakeServer::Send(fd, head)) {
        return;
      }
      const std::string chunk(64 * 1024, fill);
      while (!stop.stop_requested() && FakeServer::Send(fd, chunk)) {
      }
    };
  };
  // Time-outs: short where a trickle must run into one, long where only the size limit may stop
  // the reply however slow the machine.
  constexpr milliseconds kShort(300);
  constexpr milliseconds kLong(60000);
  struct Case {
    const char* name;
    Script serve;
    int commands;  // PINGs sent in one pipeline
    milliseconds timeout;
    std::string want;
  };
  const Case cases[] = {
      {"status a byte at a time", trickle("", "+PONG\r\n"), 1, kShort, "i/o timeout"},
      {"bulk header, then a byte at a time", trickle("$5\r\n", "PONG!\r\n"), 1, kShort,
       "i/o timeout"},
      {"each reply of a batch in time, the batch not",
       [](int fd, std::stop_token stop) {
         if (!FakeServer::ReadRequest(fd)) {
           return;
         }
         for (int i = 0; i < 4 && FakeServer::Pause(stop, milliseconds(150)); ++i) {
           FakeServer::Send(fd, "+PONG\r\n");
         }
       },
       4, kShort, "i/o timeout"},
      {"bulk string of 2 GB announced", flood("$2147483648\r\n", 'x'), 1, kLong,
       "protocol error: bulk string of 2147483648 bytes exceeds"},
      {"array of a billion elements announced", flood("*1000000000\r\n", ':'), 1, kLong,
       "protocol error: array of 1000000000 elements exceeds"},
      {"status line without end", flood("+", 'x'), 1, kLong, "protocol error: reply larger than"},
      {"not a reply", flood("", '?'), 1, kLong, "protocol error: unexpected byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.serve);
    Options o;
    o.Addr = server.Addr();
    o.ReadTimeout = c.timeout;
    Redis r(o);
    Pipeline p;
    for (int i = 0; i < c.commands; ++i) {
      p.Add({"PING"});
    }
    auto got = r.Exec(p);
    EXPECT_THAT(got.Err().Message(), HasSubstr(c.want));
    EXPECT_EQ(r.Stats().Open, 0);  // dropped, never pooled half-read
  }

  // Large but within the limit: read whole.
  const std::string big(8 << 20, 'b');
  FakeServer server([&](int fd, std::stop_token) {
    if (FakeServer::ReadRequest(fd)) {
      FakeServer::Send(fd, "$" + std::to_string(big.size()) + "\r\n" + big + "\r\n");
    }
  });
  Options o;
  o.Addr = server.Addr();
  o.ReadTimeout = kLong;
  Redis r(o);
  auto got = r.Do({"GET", "big"});
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got->Str, big);
}

// A batch's replies count against the size limit together: a peer that answers each command of
// a batch with a reply within the limit must not make the client hold any number of them.
TEST(RedisFakeServerTest, RepliesOfABatchAreBoundedTogether) {
  using testing::FakeServer;
  constexpr std::uint64_t kLimit = std::uint64_t{64} << 20;
  constexpr std::size_t kReply = 16 << 20;  // a quarter of the limit
  const std::string bulk =
      "$" + std::to_string(kReply) + "\r\n" + std::string(kReply, 'q') + "\r\n";
  struct Case {
    int commands;  // PINGs in the batch, each answered with the bulk string
    bool fits;
  };
  const Case cases[] = {{3, true}, {40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands);
    std::atomic<std::uint64_t> sent{0};
    {
      FakeServer server([&](int fd, std::stop_token) {
        if (!FakeServer::ReadRequest(fd)) {
          return;
        }
        for (int i = 0; i < c.commands; ++i) {
          for (std::string_view rest = bulk; !rest.empty();) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) {
              return;  // the client went away
            }
            sent += static_cast<std::uint64_t>(n);
            rest.remove_prefix(static_cast<std::size_t>(n));
          }
        }
      });
      Options o;
      o.Addr = server.Addr();
      o.ReadTimeout = milliseconds(60000);  // only the size limit may stop the replies
      Redis r(o);
      Pipeline p;
      for (int i = 0; i < c.commands; ++i) {
        p.Add({"PING"});
      }
      auto got = r.Exec(p);
      if (c.fits) {
        ASSERT_TRUE(got.Ok()) << got.Err().Message();
        ASSERT_EQ(got->size(), static_cast<std::size_t>(c.commands));
        for (const auto& one : *got) {
          ASSERT_TRUE(one.Ok()) << one.Err().Message();
          EXPECT_EQ(one->Str.size(), kReply);
        }
        EXPECT_EQ(r.Stats().Open, 1);
      } else {
        EXPECT_EQ(got.Err().Message(), "redis: protocol error: replies of one batch larger than " +
                                           std::to_string(kLimit) + " bytes");
        EXPECT_EQ(r.Stats().Open, 0);  // dropped, never pooled half-read
      }
    }  // the server's threads are joined: what they sent is all they will send
    if (!c.fits) {
      // The client stopped reading and closed once past the limit, the socket buffers between
      // them aside: the server could not hand over the 640 MiB it meant to.
      EXPECT_LT(sent.load(), 2 * kLimit);
    }
  }
}

// A loopback port that accepts no connection in time: its listener's queue is held full, so the
// kernel drops every SYN that comes and a dial waits until its own time-out.
class FullBacklog {
 public:
  FullBacklog() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_, 0) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    // A queue of length 0 holds one connection: this one, never accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return;
    }
    // Until the listener counts it queued (for a listener, the queue's length).
    const bool queued = testing::WaitUntil(
        [&] {
          tcp_info info{};
          socklen_t size = sizeof info;
          return ::getsockopt(listen_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                 info.tcpi_unacked >= 1;
        },
        std::chrono::seconds(10), milliseconds(1));
    if (queued) {
      port_ = ntohs(sa.sin_port);
    }
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  ~FullBacklog() {
    for (int fd : {filler_, listen_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  int Port() const { return port_; }  // 0 when it could not be set up
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// Where a failure arises it gets its kind, which callers act on (a stale connection retried, a
// server in trouble spared more commands) without reading texts; the texts stay as they were.
TEST(RedisErrorKindTest, EachFailureCarriesItsKind) {
  using lib::base::ErrorKind;
  using testing::FakeServer;
  using Serve = std::function<void(int fd, std::stop_token stop)>;
  const auto answer = [](std::string bytes) -> Serve {
    return [bytes](int fd, std::stop_token) {
      if (FakeServer::ReadRequest(fd)) {
        FakeServer::Send(fd, bytes);
      }
    };
  };
  const tests::support::ClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  const FullBacklog full;
  ASSERT_NE(full.Port(), 0);
  struct Case {
    std::string name;
    std::string addr;  // used when serve is empty
    Serve serve;
    std::string password;
    ErrorKind kind;
    std::string text;  // in the message
  };
  const Case cases[] = {
      {"dial refused",
       closed.Address(),
       {},
       "",
       ErrorKind::kConnection,
       "dial tcp " + closed.Address() + ": Connection refused"},
      {"no port",
       "127.0.0.1",
       {},
       "",
       ErrorKind::kConnection,
       "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"unknown host",
       "no-such-host.invalid:6379",
       {},
       "",
       ErrorKind::kConnection,
       "dial tcp no-such-host.invalid:6379: "},
      {"dial time-out",
       full.Address(),
       {},
       "",
       ErrorKind::kTimeout,
       "dial tcp " + full.Address() + ": i/o timeout"},
      {"read time-out", "",
       [](int fd, std::stop_token stop) {
         while (FakeServer::ReadRequest(fd) && !stop.stop_requested()) {
         }
       },
       "", ErrorKind::kTimeout, ": i/o timeout"},
      {"closed by the server", "",
       [](int fd, std::stop_token) {
         if (FakeServer::ReadRequest(fd)) {
           ::shutdown(fd, SHUT_WR);
         }
       },
       "", ErrorKind::kClosed, ": EOF"},
      {"not a reply", "", answer("?\r\n"), "", ErrorKind::kProtocol,
       "redis: protocol error: unexpected byte"},
      {"unasked reply after AUTH", "", answer("+OK\r\n+OK\r\n"), "secret", ErrorKind::kProtocol,
       "redis: protocol error: unasked reply on a new connection"},
      {"error reply", "", answer("-ERR no such thing\r\n"), "", ErrorKind::kOther,
       "ERR no such thing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeServer> server;
    if (c.serve) {
      server.emplace(c.serve);
    }
    Options o;
    o.Addr = server ? server->Addr() : c.addr;
    o.Password = c.password;
    o.DialTimeout = milliseconds(200);
    o.ReadTimeout = milliseconds(200);
    Redis r(o);
    const lib::base::Error err = r.Ping();
    EXPECT_EQ(err.Kind(), c.kind) << err.Message();
    EXPECT_THAT(err.Message(), HasSubstr(c.text));
  }

  // All of a pool's connections busy: waiting for one ends in a time-out of its own.
  std::latch release(1);
  FakeServer held([&](int fd, std::stop_token) {
    if (FakeServer::ReadRequest(fd)) {
      release.wait();
      FakeServer::Send(fd, "+PONG\r\n");
    }
  });
  Options o;
  o.Addr = held.Addr();
  o.PoolSize = 1;
  o.WaitTimeout = milliseconds(100);
  Redis r(o);
  lib::base::Error waited;
  {
    std::jthread busy([&] { EXPECT_TRUE(r.Ping().Ok()); });
    (void)testing::WaitUntil([&] { return r.Stats().Open == 1 && r.Stats().Idle == 0; },
                             std::chrono::seconds(30), milliseconds(1));
    waited = r.Ping();
    release.count_down();
  }
  EXPECT_EQ(waited.Kind(), ErrorKind::kTimeout);
  EXPECT_EQ(waited.Message(), "redis: connection pool timeout");
}

// Self-connected sockets. On Linux, connect() picks a source port by walking the ephemeral range
// from an offset kept per destination, in steps of 2 to 16, over ports of the parity of the range
// start first, and skips ports that a socket is bound to. Dialling a loopback port P where nothing
// listens therefore hands out P itself as the source port now and then, and the SYN meets itself:
// the socket is connected to itself and reads back what it writes. With the eight ports below P
// of its parity bound, the walk cannot get past P without handing it out, which lets the test
// steer a client's dials onto it.
class SelfConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    ASSERT_TRUE(range >> low_ >> high_);
    ASSERT_GT(high_ - low_, 1000);
    std::ifstream(std::string("/proc/sys/net/ipv4/ip_local_reserved_ports")) >> reserved_;
  }
  void TearDown() override { release(); }

  static sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    return sa;
  }

  // A bound socket, or -1 when the port is taken (bound, connected from or in TIME-WAIT).
  static int bindTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The ip_local_reserved_ports list ("48270-48279,50000") holds the port: the walk skips it.
  bool reserved(int port) const {
    std::size_t from = 0;
    while (from < reserved_.size()) {
      std::size_t end = reserved_.find(',', from);
      if (end == std::string::npos) {
        end = reserved_.size();
      }
      int first = 0, last = 0;
      const int n = std::sscanf(reserved_.substr(from, end - from).c_str(), "%d-%d", &first, &last);
      if (n >= 1 && port >= first && port <= (n == 2 ? last : first)) {
        return true;
      }
      from = end + 1;
    }
    return false;
  }

  // Binds what it can of the window below `port`, a port of the range start's parity that is
  // itself free (not reserved, bound, connected from or in TIME-WAIT) and nobody listens on: the
  // number of window ports bound, -1 when the port does not suit. On a busy machine many ports are
  // taken; a window with holes only makes a client dial less likely to be handed the port.
  int claim(int port) {
    release();
    if (port - 2 * kWindow < low_ || port >= high_ || reserved(port)) {
      return -1;
    }
    const int self = bindTo(port);
    if (self < 0) {
      return -1;
    }
    ::close(self);
    for (int q = port - 2 * kWindow; q < port; q += 2) {
      if (const int fd = bindTo(q); fd >= 0) {
        window_.push_back(fd);
      }
    }
    port_ = port;
    bool connected = false;
    return probe(connected) != 0 ? static_cast<int>(window_.size()) : -1;
  }
  void release() {
    for (int fd : window_) {
      ::close(fd);
    }
    window_.clear();
  }

  // One connect to the port, reset at once: the source port it was given, or 0 when something
  // that listens there answered.
  int probe(bool& self) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = loopback(port_);
    int err = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      socklen_t errLen = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
    }
    const int source = ntohs(local.sin_port);
    self = err == 0 && source == port_;
    const linger reset{1, 0};  // no TIME-WAIT on the port, whatever became of the connect
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return err == 0 && !self ? 0 : source;
  }

  // A socket of this host, in any state, whose two ends are both 127.0.0.1:port_.
  bool selfConnectionLeft() const {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0100007F:%04X", port_);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote;
      if (fields >> slot >> local >> remote && local == hex && remote == hex) {
        return true;
      }
    }
    return false;
  }

  static constexpr int kWindow = 8;  // ports bound below the target: the longest step is 16
  int low_ = 0, high_ = 0;
  std::string reserved_;
  int port_ = 0;
  std::vector<int> window_;
};

TEST_F(SelfConnectTest, DialsNeverUseASocketConnectedToItself) {
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  const int span = (high_ - low_) / 2;
  int candidate = low_ + 2 * static_cast<int>(random() % static_cast<unsigned>(span));
  const auto next = [&] {
    candidate += 2;
    if (candidate >= high_) {
      candidate = low_ + 2 * kWindow;
    }
    return candidate;
  };
  // One walk around the range takes about (high - low) / 9 connects.
  const int kProbesPerPort = 4 * (high_ - low_) / 9;
  int handedOut = 0;  // client dials that were given the port they dialled
  int dials = 0;
  for (int port = 0; port < 16 && handedOut == 0; ++port) {
    // A port with the whole window bound if there is one nearby, else the best seen.
    int best = -1, bestBound = -1;
    for (int i = 0; i < 2000 && bestBound < kWindow; ++i) {
      if (const int bound = claim(next()); bound > bestBound) {
        best = candidate;
        bestBound = bound;
      }
    }
    if (claim(best) < 0) {
      continue;
    }
    const std::string addr = "127.0.0.1:" + std::to_string(port_);
    const int window = port_ - 2 * kWindow;
    for (int probes = 0; probes < kProbesPerPort && handedOut == 0; ++probes) {
      bool self = false;
      const int at = probe(self);
      if (at == 0) {
        break;  // a server took the port meanwhile: another one
      }
      if (at < window - 16 || at >= window) {
        continue;
      }
      // The walk stands just below the window: among the next eight connects, all of them the
      // client's, one is handed the port when the whole window is bound.
      for (int i = 0; i < kWindow; ++i) {
        Options o;
        o.Addr = addr;
        Redis r(o);  // a client of its own, so no back-off holds a dial
        const std::string err = r.Ping().Message();
        ++dials;
        EXPECT_THAT(err, ::testing::ContainsRegex("[Cc]onnection refused")) << addr;
        EXPECT_EQ(r.Stats().Dials, 1);
        EXPECT_EQ(r.Stats().Open, 0);
        handedOut += err.find("connected to itself") != std::string::npos;
      }
    }
  }
  ASSERT_GE(handedOut, 1) << "the kernel never gave a client dial its own port (" << dials
                          << " dials)";
  // Reset, not closed: no TIME-WAIT is left where a server may be about to bind.
  EXPECT_FALSE(selfConnectionLeft()) << "on port " << port_;
}

}  // namespace
}  // namespace pkg::redis
