#include "lib/db/queue.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "lib/sql/testing/mysql_env.h"
#include "tests/support/wait.h"

namespace lib::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MYSQL_TEST_ENV(env_);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(scratch_[i].Create(*env_, "dbqueue").Ok());
      auto pool = lib::sql::Open("mysql", env_->DataSource(scratch_[i].Name()));
      ASSERT_TRUE(pool.Ok()) << pool.Err().Message();
      db_[i].DB = *pool;
      ASSERT_TRUE(
          db_[i].Exec("CREATE TABLE log (tag VARCHAR(20), at DATETIME(6) DEFAULT NULL)").Ok());
    }
  }
  void TearDown() override {
    for (int i = 0; i < 2; ++i) {
      if (db_[i].DB != nullptr) {
        db_[i].Close();
      }
      scratch_[i].Drop();
    }
  }

  bool has(Database& db, const std::string& tag) {
    auto row = db.SelectOne("SELECT COUNT(*) AS n FROM log WHERE tag = ?", tag);
    return row.Ok() && row->GetInt("n") > 0;
  }
  // Polls until `done` holds; the time it took, or nothing after `limit`.
  template <class Done>
  static std::optional<Clock::duration> waitUntil(Done done, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    if (!tests::support::WaitUntil(done, limit, 20ms)) {
      return std::nullopt;
    }
    return Clock::now() - start;
  }
  // Until the row is there.
  std::optional<Clock::duration> waitFor(Database& db, const std::string& tag,
                                         std::chrono::milliseconds limit) {
    return waitUntil([&] { return has(db, tag); }, limit);
  }
  // Until the server runs a statement on this test's first database whose text holds
  // `fragment`.
  bool waitRunning(Database& db, const std::string& fragment, std::chrono::milliseconds limit) {
    return waitUntil([&] { return running(db, fragment); }, limit).has_value();
  }
  bool running(Database& db, const std::string& fragment) {
    auto row = db.SelectOne(
        "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = ? AND "
        "ID <> CONNECTION_ID() AND INFO LIKE CONCAT('%', ?, '%')",
        scratch_[0].Name(), fragment);
    return row.Ok() && row->GetInt("n") > 0;
  }

  std::optional<lib::sql::testing::MysqlTestEnv> env_;
  lib::sql::testing::ScratchDatabase scratch_[2];
  Database db_[2];
};

TEST_F(QueueTest, RunsInOrderAcrossHandles) {
  const char* kInsert = "INSERT INTO log (tag, at) VALUES (?, SYSDATE(6))";
  const auto start = Clock::now();
  db_[0].Queue("DO SLEEP(1)");  // what follows cannot have run within the second
  db_[0].Queue(kInsert, "first");
  db_[1].Queue(kInsert, "second");
  db_[0].Queue("INSERT INTO missing_table VALUES (1)");  // rejected, and dropped silently
  db_[0].Queue(kInsert, "third");
  EXPECT_LT(Clock::now() - start, 1s) << "Queue returns before anything ran";
  ASSERT_TRUE(waitFor(db_[0], "third", 30s));

  auto a = db_[0].Select("SELECT tag, at FROM log ORDER BY at");
  auto b = db_[1].Select("SELECT tag, at FROM log ORDER BY at");
  ASSERT_TRUE(a.Ok() && b.Ok());
  ASSERT_EQ(a->size(), 2u);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*a)[0].Get("tag"), "first");
  EXPECT_EQ((*b)[0].Get("tag"), "second");
  EXPECT_EQ((*a)[1].Get("tag"), "third");
  EXPECT_LT((*a)[0].Get("at"), (*b)[0].Get("at"));
  EXPECT_LT((*b)[0].Get("at"), (*a)[1].Get("at"));
}

// The queues below are private, so that stopping them leaves the process's queue running for the
// other tests, and their wake-up is the test's: a short one where the test waits for it, one far
// longer than the test where it must not be waited for.
constexpr auto kLongWakeUp = 10min;

TEST_F(QueueTest, IdleQueueStartsWithinTheWakeUp) {
  constexpr auto kWakeUp = 400ms;
  StatementQueue q(kWakeUp);
  std::thread consumer([&] { q.Start(); });
  // An idle waiter shows nothing to wait for: over two periods it has found the list empty and
  // gone back to sleep.
  std::this_thread::sleep_for(2 * kWakeUp);
  q.Push(
      std::make_shared<QueueItem>(QueueItem{db_[0], "INSERT INTO log (tag) VALUES ('idle')", {}}));
  auto took = waitFor(db_[0], "idle", 30s);
  q.Stop();
  consumer.join();
  ASSERT_TRUE(took);
  // Within a wake-up, and a margin for a loaded machine.
  EXPECT_LT(*took, kWakeUp + 1500ms);
}

TEST_F(QueueTest, StopFinishesTheRunningStatementAndNothingAfter) {
  StatementQueue q(kLongWakeUp);
  auto item = [&](const char* query) {
    return std::make_shared<QueueItem>(QueueItem{db_[0], query, {}});
  };
  q.Push(item("INSERT INTO log (tag) SELECT IF(SLEEP(0.8) = 0, 'slow', 'slow')"));
  std::thread consumer([&] { q.Start(); });
  const bool started = waitRunning(db_[0], "SLEEP(0.8)", 30s);
  EXPECT_TRUE(started) << "the slow statement did not start";
  q.Stop();
  // Stop waited for the statement in progress: it is over, and it completed.
  EXPECT_FALSE(running(db_[0], "SLEEP(0.8)")) << "Stop returned while the statement ran";
  EXPECT_TRUE(has(db_[0], "slow")) << "the statement in progress completed";
  auto joined = std::async(std::launch::async, [&] { consumer.join(); });
  ASSERT_EQ(joined.wait_for(30s), std::future_status::ready) << "the consumer ended";

  q.Push(item("INSERT INTO log (tag) VALUES ('after')"));
  const auto again = Clock::now();
  q.Stop();   // already stopped: returns at once, not after a wake-up
  q.Start();  // and a stopped queue stays stopped: nothing more runs
  EXPECT_LT(Clock::now() - again, 10s);
  EXPECT_FALSE(has(db_[0], "after"));
}

TEST_F(QueueTest, StopWhileIdle) {
  StatementQueue q(kLongWakeUp);
  std::thread consumer([&] { q.Start(); });
  // Either order is right; a moment's head start makes the likelier one a waiter already asleep.
  std::this_thread::sleep_for(100ms);
  const auto stopAt = Clock::now();
  q.Stop();
  EXPECT_LT(Clock::now() - stopAt, 10s)
      << "the idle waiter takes the request at once, not at its next wake-up";
  consumer.join();
}

// The consumer may be in the middle of a statement when the program ends; exit must neither
// crash nor wait for it. Run in a fresh process so that the consumer starts at initialisation.
TEST_F(QueueTest, ExitWhileAStatementRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Database& db = db_[0];
  EXPECT_EXIT(
      {
        db.Queue("INSERT INTO log (tag) SELECT IF(SLEEP(30) = 0, 'never', 'never')");
        if (!waitRunning(db, "SLEEP(30)", 30s)) {
          std::exit(1);  // the statement never started
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A program that blocks SIGTERM in main and waits for it with sigwait must get it, even though
// the consumer thread started before main could block anything.
TEST(QueueSignalTest, ConsumerTakesNoSignals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)SharedQueue();
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        kill(getpid(), SIGTERM);
        int sig = 0;
        sigwait(&set, &sig);
        std::exit(sig == SIGTERM ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace lib::db
