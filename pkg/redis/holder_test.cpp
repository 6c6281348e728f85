#include "pkg/redis/holder.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/redis/testing/server.h"

namespace pkg::redis {
namespace {

using ::testing::HasSubstr;

// The holder is process-wide: what it holds before its first client is seen in a process of its
// own (a death-test child started afresh), whichever tests ran before in this one.
TEST(HolderTest, NothingInstalledBeforeTheFirstSuccess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const tests::support::ClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  EXPECT_EXIT(
      {
        const bool emptyAtFirst = Client() == nullptr;
        const lib::base::Error err = Init(closed.Address(), "", 0, 0, 0);
        std::fprintf(stderr, "empty at first:%d; init: %s; empty after:%d\n", emptyAtFirst,
                     err.Message().c_str(), Client() == nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "empty at first:1; init: dial tcp 127.0.0.1:[0-9]+: Connection refused; empty after:1");
}

// Runs at exit, after every static made since it was registered has been destroyed: as the
// configuration client's listener would, reloading while the process ends through std::exit.
void useTheHolderAtExit() {
  const std::shared_ptr<Commands> client = Client();
  const bool pinged = client != nullptr && client->Ping().Ok();
  const bool reloaded = Init(std::getenv("TEST_REDIS_ADDR"), "", 0, 0, 0).Ok();
  std::fprintf(stderr, "at exit: pinged %d, reloaded %d\n", pinged, reloaded);
  std::_Exit(pinged && reloaded ? 0 : 3);
}

// The holder's client and lock outlive the static destructors std::exit runs: the handler is
// registered before their first use, so it runs after anything they register would have.
TEST(HolderTest, UsableWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string addr;
  REQUIRE_TEST_REDIS(addr);
  EXPECT_EXIT(
      {
        std::atexit(useTheHolderAtExit);
        if (!Init(addr, "", 0, 0, 0).Ok()) {
          std::_Exit(4);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "at exit: pinged 1, reloaded 1");
}

// A failed reload keeps the installed client, a good one replaces it.
TEST(HolderTest, InstallKeepAndReplace) {
  std::string addr;
  REQUIRE_TEST_REDIS(addr);
  const tests::support::ClosedPort closed;
  const std::string unreachable = closed.Address();

  ASSERT_TRUE(Init(addr, "", 0, 5, 2).Ok());
  std::shared_ptr<Commands> first = Client();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Settings().Addr, addr);
  EXPECT_EQ(first->Settings().PoolSize, 5);
  EXPECT_EQ(first->Settings().ReadTimeout, std::chrono::seconds(2));

  EXPECT_FALSE(Init(unreachable, "", 0, 5, 2).Ok());
  EXPECT_EQ(Client(), first);

  ASSERT_TRUE(Init(addr, "", 11, 0, 0).Ok());
  std::shared_ptr<Commands> second = Client();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Settings().DB, 11);
  EXPECT_EQ(second->Settings().ReadTimeout, std::chrono::seconds(3));  // 0 leaves the default
  EXPECT_EQ(Client(), second);
  // Whoever got the first client before the replacement can still finish with it.
  EXPECT_TRUE(first->Ping().Ok());
  EXPECT_THAT(first->Do({"CLIENT", "INFO"})->Str, HasSubstr(" db=0 "));
  EXPECT_THAT(second->Do({"CLIENT", "INFO"})->Str, HasSubstr(" db=11 "));
}

TEST(HolderTest, ReplacedUnderLoad) {
  std::string addr;
  REQUIRE_TEST_REDIS(addr);
  ASSERT_TRUE(Init(addr, "", 0, 0, 0).Ok());
  const std::string rank = "pkg_redis_holder_test:" + std::to_string(::getpid()) + ":rank";
  constexpr int kThreads = 40;
  constexpr int kEach = 300;
  int failures = 0;
  std::atomic<bool> done{false};
  {
    std::jthread reloader([&] {
      for (std::int64_t size = 1; !done; size = size % 16 + 1) {
        EXPECT_TRUE(Init(addr, "", 0, size, 0).Ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    failures = testing::FailuresOnThreads(kThreads, kEach, [&](int t, int i) {
      return Client()->ZAdd(rank, i, std::to_string(t * kEach + i)).Ok();
    });
    done = true;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Client()->Do({"ZCARD", rank})->Integer, kThreads * kEach);
  EXPECT_EQ(*Client()->Del(rank), 1);
}

TEST(HolderTest, TimeoutPasswordAndDatabase) {
  std::string unused;
  REQUIRE_TEST_REDIS(unused);
  const std::string password = "holder-secret";
  testing::PrivateRedis server({"--requirepass", password, "--enable-debug-command", "yes"});
  ASSERT_TRUE(server.Start());

  std::shared_ptr<Commands> before = Client();
  EXPECT_THAT(Init(server.Addr(), "wrong", 3, 0, 1).Message(), HasSubstr("WRONGPASS"));
  EXPECT_EQ(Client(), before);

  ASSERT_TRUE(Init(server.Addr(), password, 3, 0, 1).Ok());
  EXPECT_THAT(Client()->Do({"CLIENT", "INFO"})->Str, HasSubstr(" db=3 "));
  auto start = std::chrono::steady_clock::now();
  auto slept = Client()->Do({"DEBUG", "SLEEP", "5"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(slept.Err().Message(), HasSubstr("i/o timeout"));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(4000)) << "the reply was waited for";
}

// Read time-outs at the extremes of the setting: negative means the client's default, a huge one
// is clamped; none may overflow into a time-out that never ends.
TEST(HolderTest, ExtremeReadTimeouts) {
  std::string addr;
  REQUIRE_TEST_REDIS(addr);
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // -9223372036854776 s is -9223372036854776000 ms: one step from wrapping when converted.
  for (const std::int64_t seconds : {kMin, std::int64_t{-9223372036854776}, std::int64_t{-1}}) {
    SCOPED_TRACE(seconds);
    ASSERT_TRUE(Init(addr, "", 0, 0, seconds).Ok());
    EXPECT_EQ(Client()->Settings().ReadTimeout, std::chrono::seconds(3));
  }
  for (const std::int64_t seconds : {kMax, std::int64_t{9223372036854776}}) {
    SCOPED_TRACE(seconds);
    ASSERT_TRUE(Init(addr, "", 0, 0, seconds).Ok());
    EXPECT_GE(Client()->Settings().ReadTimeout, std::chrono::hours(24));
    EXPECT_TRUE(Client()->Ping().Ok());
  }

  // A server that accepts and never answers: start-up gives up after the default time-out.
  testing::FakeServer silent([](int fd, std::stop_token stop) {
    while (testing::FakeServer::ReadRequest(fd) && !stop.stop_requested()) {
    }
  });
  for (const std::int64_t seconds : {kMin, std::int64_t{-9223372036854776}}) {
    SCOPED_TRACE(seconds);
    EXPECT_THAT(Init(silent.Addr(), "", 0, 0, seconds).Message(), HasSubstr("i/o timeout"));
  }
}

}  // namespace
}  // namespace pkg::redis
