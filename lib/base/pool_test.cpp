// The pool's own contract on a connection that only counts: a borrowed connection comes back,
// or is closed, on every way out of the code that holds it. The SQL pool's and the Redis client's
// tests cover the limits and waiting on real connections.
#include "lib/base/pool.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace lib::base {
namespace {

struct Counters {
  std::atomic<int> dialed{0};
  std::atomic<int> closed{0};
  std::atomic<bool> failDial{false};
};

class FakeConn {
 public:
  FakeConn(std::shared_ptr<Counters> counters, int id) : counters_(std::move(counters)), id_(id) {}
  FakeConn(FakeConn&& other) noexcept
      : counters_(std::move(other.counters_)), id_(other.id_), usable_(other.usable_) {}
  FakeConn& operator=(FakeConn&&) = delete;
  ~FakeConn() {
    if (counters_ != nullptr) {
      ++counters_->closed;
    }
  }

  int Id() const { return id_; }
  void Fault() { usable_ = false; }  // as a connection does when a call on it failed
  bool Alive() { return true; }
  bool Usable() const { return usable_; }

 private:
  std::shared_ptr<Counters> counters_;  // null once moved from
  int id_;
  bool usable_ = true;
};

using FakePool = Pool<FakeConn>;

class BorrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_shared<FakePool>(FakePool::Settings{[c = counters_]() -> Result<FakeConn> {
                                                            if (c->failDial) {
                                                              return Error("dial: refused");
                                                            }
                                                            return FakeConn(c, ++c->dialed);
                                                          },
                                                          Error("pool: closed")});
    pool_->SetMaxOpen(1);
    // Only a slot lost for good makes a caller wait this long.
    pool_->SetWaitTimeout(std::chrono::seconds(10), timedOut_);
  }
  void TearDown() override { pool_->Close(); }

  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  Error timedOut_{"pool: timed out"};
  std::shared_ptr<FakePool> pool_;
};

TEST_F(BorrowTest, ABorrowedConnectionComesBackOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(FakePool&)> use;
    bool kept;  // back in the pool, not closed
  };
  const Case cases[] = {
      {"to the end of its scope", [](FakePool& p) { ASSERT_TRUE(p.Get().Ok()); }, true},
      {"a return from inside a loop",
       [](FakePool& p) {
         for (;;) {
           auto conn = p.Get();
           if (!conn.Ok() || (*conn)->Id() > 0) {
             return;
           }
         }
       },
       true},
      {"an exception",
       [](FakePool& p) {
         auto conn = p.Get();
         ASSERT_TRUE(conn.Ok());
         throw std::runtime_error("the caller gave up");
       },
       true},
      {"moved to another holder",
       [](FakePool& p) {
         auto conn = p.Get();
         ASSERT_TRUE(conn.Ok());
         FakePool::Borrowed moved = std::move(*conn);
         FakePool::Borrowed again;
         again = std::move(moved);
       },
       true},
      {"after a fault on it",
       [](FakePool& p) {
         auto conn = p.Get();
         ASSERT_TRUE(conn.Ok());
         (*conn)->Fault();
       },
       false},
      {"dropped by its holder",
       [](FakePool& p) {
         auto conn = p.Get();
         ASSERT_TRUE(conn.Ok());
         conn->Drop();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int closedBefore = counters_->closed;
    try {
      c.use(*pool_);
    } catch (const std::runtime_error&) {
    }
    const PoolCounts counts = pool_->Counts();
    EXPECT_EQ(counts.Open, c.kept ? 1 : 0);
    EXPECT_EQ(counts.Idle, counts.Open);
    EXPECT_EQ(counters_->closed - closedBefore, c.kept ? 0 : 1);
    // The pool's one slot is free: the next caller gets a connection rather than the time-out.
    auto next = pool_->Get();
    ASSERT_TRUE(next.Ok()) << next.Err().Message();
    EXPECT_EQ(next->Reused(), c.kept);
  }
}

TEST_F(BorrowTest, RedialReplacesTheConnectionInItsSlot) {
  auto conn = pool_->Get();
  ASSERT_TRUE(conn.Ok());
  EXPECT_TRUE(conn->Redial().Ok());
  EXPECT_EQ((*conn)->Id(), 2);
  EXPECT_FALSE(conn->Reused());
  EXPECT_EQ(counters_->closed, 1) << "the old connection is closed";
  EXPECT_EQ(pool_->Counts().Open, 1);

  // A failed dial gives the slot up.
  counters_->failDial = true;
  EXPECT_EQ(conn->Redial().Message(), "dial: refused");
  EXPECT_FALSE(*conn);
  EXPECT_EQ(pool_->Counts().Open, 0);
  counters_->failDial = false;
  EXPECT_TRUE(pool_->Get().Ok());
}

TEST_F(BorrowTest, WaitAtTheOpenLimitIsBounded) {
  auto held = pool_->Get();
  ASSERT_TRUE(held.Ok());
  pool_->SetWaitTimeout(std::chrono::milliseconds(20), timedOut_);
  EXPECT_EQ(pool_->Get().Err(), timedOut_);
  EXPECT_EQ(pool_->Counts().WaitCount, 1);
  held->Release();
  EXPECT_TRUE(pool_->Get().Ok()) << "a caller that gave up leaves nothing behind in the queue";
}

}  // namespace
}  // namespace lib::base
