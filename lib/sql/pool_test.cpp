// Pool behaviour on a scripted in-process driver, so limits and failures are exact.
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "lib/sql/sql.h"
#include "tests/support/wait.h"

namespace lib::sql {
namespace {

using lib::base::Error;
using lib::base::Result;
using namespace std::chrono_literals;

// Counters and switches shared between a test and the connections dialled for its data source.
// They are atomic because pool threads update them while the test thread reads them.
struct FakeState {
  std::atomic<int> open{0};
  std::atomic<int> peak{0};
  // Also the source of connection ids: the first connection gets 1, so a test that expects id 3
  // expects the third dial.
  std::atomic<int> dialed{0};
  std::atomic<int> closed{0};
  std::atomic<bool> failDial{false};
  std::atomic<bool> badConnWhenReused{false};  // statements on a used connection: ErrBadConn
  std::atomic<int> generation{0};              // connections dialled before a bump are dead
};

// A result of at most one row. An empty vector stands for a result without rows, and then without
// columns too.
class FakeRows final : public DriverRows {
 public:
  FakeRows(std::vector<Value> row) : row_(std::move(row)) {
    for (std::size_t i = 0; i < row_.size(); ++i) {
      ColumnType c;
      c.Name = 'c' + std::to_string(i);
      cols_.push_back(c);
    }
  }
  const std::vector<ColumnType>& Columns() const override { return cols_; }
  // The row goes out once; `done_` makes the second call report the end.
  bool Next(std::vector<Value>& row) override {
    if (done_ || row_.empty()) {
      return false;
    }
    done_ = true;
    row = row_;
    return true;
  }
  Error Err() const override { return {}; }
  Error Close() override { return {}; }

 private:
  std::vector<ColumnType> cols_;
  std::vector<Value> row_;
  bool done_ = false;
};

// The constructor and destructor do the counting, so `open` and `closed` follow the lifetime of
// the objects exactly and show when the pool really destroys a connection.
class FakeConn final : public DriverConn {
 public:
  FakeConn(FakeState* st, int id) : st_(st), id_(id), generation_(st->generation) {
    const int now = ++st_->open;
    int peak = st_->peak;
    // A failed exchange reloads `peak`, so the loop ends as soon as another thread has stored a
    // value at least as high. With now 3 and peak 2 it stores 3; if another thread got 4 in first,
    // it stops.
    while (now > peak && !st_->peak.compare_exchange_weak(peak, now)) {
    }
  }
  ~FakeConn() override {
    --st_->open;
    ++st_->closed;
  }
  // The row is the connection's id followed by the arguments, so Query("id", 7) on connection 1
  // yields {1, 7}. The pointer returned leads into `rows_`: the connection owns the result, and
  // the next Query replaces it.
  Result<DriverRows*> Query(std::string_view query, std::span<const Value> args) override {
    if (Error err = statement(); !err.Ok()) {
      return err;
    }
    if (query == "none") {
      return &rows_.emplace(std::vector<Value>{});
    }
    if (query == "poison") {
      // The query itself still succeeds. Only IsValid() changes, so the pool can notice no earlier
      // than when it looks at the connection again.
      valid_ = false;
    }
    std::vector<Value> row{std::int64_t{id_}};
    row.insert(row.end(), args.begin(), args.end());
    return &rows_.emplace(std::move(row));
  }
  Result<ExecResult> Exec(std::string_view, std::span<const Value>) override {
    if (Error err = statement(); !err.Ok()) {
      return err;
    }
    return ExecResult(id_, 1);
  }
  Error Ping() override { return statement(); }
  // Compares with the generation copied at construction, so one increment in the state kills each
  // connection dialled before it and none dialled after.
  bool IsAlive() override { return generation_ == st_->generation; }
  bool IsValid() const override { return valid_; }

 private:
  // The first statement on a connection succeeds whatever the switch says; later ones fail while
  // it is on. A retry on a freshly dialled connection therefore gets through.
  Error statement() {
    if (used_ && st_->badConnWhenReused) {
      return ErrBadConn();
    }
    used_ = true;
    return {};
  }

  // Not owned. The connector holds a reference to the state, and so does the map of the static
  // driver, which drops no entry; that keeps the pointer good even for a connection that outlives
  // its Pool.
  FakeState* st_;
  int id_;
  int generation_;
  bool used_ = false;
  bool valid_ = true;
  std::optional<FakeRows> rows_;
};

class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(std::shared_ptr<FakeState> st) : st_(std::move(st)) {}
  Result<std::unique_ptr<DriverConn>> Connect() override {
    if (st_->failDial) {
      return Error("dial tcp: connection refused");
    }
    // The counter moves only after the `failDial` check, so a refused dial uses up no id and does
    // not show in `dialed`.
    return std::unique_ptr<DriverConn>(new FakeConn(st_.get(), ++st_->dialed));
  }

 private:
  std::shared_ptr<FakeState> st_;
};

// The data source names the state a test watches.
class FakeDriver final : public Driver {
 public:
  Result<std::shared_ptr<Connector>> OpenConnector(std::string_view dataSource) override {
    if (dataSource.empty()) {
      return Error("fake: empty data source");
    }
    return std::shared_ptr<Connector>(std::make_shared<FakeConnector>(State(dataSource)));
  }
  // Creates the state on first request and returns the same one afterwards, which lets a test
  // fetch it before the pool opens and still watch the pool's own connections.
  std::shared_ptr<FakeState> State(std::string_view name) {
    std::lock_guard lock(mu_);
    auto& st = states_[std::string(name)];
    if (st == nullptr) {
      st = std::make_shared<FakeState>();
    }
    return st;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeState>> states_;
};

FakeDriver& fakeDriver() {
  // The static initialiser registers the driver once per process, however many tests call this; a
  // second Register under the same name would fail.
  static auto driver = [] {
    auto d = std::make_shared<FakeDriver>();
    EXPECT_TRUE(Register("pooltest", d).Ok());
    return d;
  }();
  return *driver;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The test's name is the data source, so tests do not see each other's counters. Expected ids
    // count from the first dial on that state.
    state_ = fakeDriver().State(name);
    auto pool = Open("pooltest", name);
    ASSERT_TRUE(pool.Ok()) << pool.Err().Message();
    pool_ = *pool;
  }

  // The id of the connection a statement ran on.
  std::int64_t connId() {
    std::int64_t id = 0;
    Error err = pool_->QueryRow("id").Scan(&id);
    EXPECT_TRUE(err.Ok()) << err.Message();
    return id;
  }

  std::shared_ptr<FakeState> state_;
  std::shared_ptr<Pool> pool_;
};

// 40 threads run 50 queries each, 2000 in all, over 3 connections.
TEST_F(PoolTest, OpenLimitHoldsUnderManyThreadsAndCallersWait) {
  pool_->SetMaxOpenConns(3);
  // The idle limit has to match the open limit here. With a lower one, released connections could
  // be closed and dialled again, and `dialed` would pass 3.
  pool_->SetMaxIdleConns(3);
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto rows = pool_->Query("id");
        if (!rows.Ok()) {
          ++failures;
          continue;
        }
        std::this_thread::sleep_for(50us);  // hold the connection a little
        (void)rows->Close();
      }
    });
  }
  // Destroying a jthread joins it, so all queries are finished before the counters are read.
  threads.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(state_->peak, 3);
  EXPECT_EQ(state_->dialed, 3) << "connections are reused, not redialled";
  const PoolStats s = pool_->Stats();
  EXPECT_EQ(s.InUse, 0);
  EXPECT_EQ(s.OpenConnections, 3);
  EXPECT_EQ(s.Idle, 3);
}

TEST_F(PoolTest, WaitingCallerGetsTheReleasedConnection) {
  pool_->SetMaxOpenConns(1);
  auto held = pool_->Query("id");
  ASSERT_TRUE(held.Ok());
  auto waiter = std::async(std::launch::async, [&] { return connId(); });
  // Wait until the pool has counted the waiter. Releasing earlier could let connId() find a free
  // connection, and the test would pass without any waiting.
  ASSERT_TRUE(tests::support::WaitUntil([&] { return pool_->Stats().WaitCount != 0; }, 5s, 10ms));
  EXPECT_EQ(pool_->Stats().WaitCount, 1);
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "must wait at the limit";
  (void)held->Close();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  // Id 1 together with a single dial shows that the waiter got the very connection that was
  // released.
  EXPECT_EQ(waiter.get(), 1);
  EXPECT_EQ(state_->dialed, 1);
}

TEST_F(PoolTest, IdleLimit) {
  pool_->SetMaxIdleConns(2);
  // Holding all five results at once forces five dials; closing each in turn would reuse one
  // connection.
  std::vector<Rows> held;
  for (int i = 0; i < 5; ++i) {
    auto rows = pool_->Query("id");
    ASSERT_TRUE(rows.Ok());
    held.push_back(std::move(*rows));
  }
  EXPECT_EQ(state_->open, 5);
  // Destroying the Rows gives the connections back: two fit the idle limit, and the other three
  // are closed and counted in MaxIdleClosed.
  held.clear();
  EXPECT_EQ(state_->open, 2);
  EXPECT_EQ(pool_->Stats().Idle, 2);
  EXPECT_EQ(pool_->Stats().MaxIdleClosed, 3);

  pool_->SetMaxOpenConns(1);  // the idle limit follows the open limit down
  EXPECT_EQ(state_->open, 1);
  // An open limit of 0 does not forbid connections, since connId() below still gets one. What
  // closes it after use is the idle limit of 0.
  pool_->SetMaxOpenConns(0);
  pool_->SetMaxIdleConns(0);
  EXPECT_EQ(state_->open, 0);
  connId();
  EXPECT_EQ(state_->open, 0) << "no idle connection is kept";
}

TEST_F(PoolTest, Lifetime) {
  pool_->SetConnMaxLifetime(std::chrono::nanoseconds(-1));
  const std::int64_t first = connId();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(connId(), first) << "0 or less: never retired";

  pool_->SetConnMaxLifetime(10ms);
  // The sleep takes the idle connection past its 10 ms lifetime, so the next statement must run on
  // a new one, leaving one open and one counted as retired.
  std::this_thread::sleep_for(30ms);
  EXPECT_NE(connId(), first);
  EXPECT_EQ(pool_->Stats().MaxLifetimeClosed, 1);
  EXPECT_EQ(state_->open, 1);
}

TEST_F(PoolTest, BrokenConnectionsAreDiscardedAndReplaced) {
  // Both results stay open together so that connections 1 and 2 are both dialled before the server
  // "drops" them.
  std::vector<Rows> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(pool_->Query("id").Value());
  }
  held.clear();
  ASSERT_EQ(pool_->Stats().Idle, 2);
  ++state_->generation;  // the server dropped both idle connections
  EXPECT_EQ(connId(), 3);
  EXPECT_EQ(state_->open, 1);
  EXPECT_EQ(pool_->Stats().OpenConnections, 1);

  // Found bad only when used: the statement moves on to a fresh connection.
  state_->badConnWhenReused = true;
  // Connection 3 has already run a statement, so it answers ErrBadConn. Its replacement, 4, is on
  // its first statement and succeeds, and the caller sees no error.
  EXPECT_EQ(connId(), 4);
  EXPECT_EQ(state_->open, 1);

  // A connection that saw a network failure is not kept.
  state_->badConnWhenReused = false;
  auto rows = pool_->Query("poison");
  ASSERT_TRUE(rows.Ok());
  (void)rows->Close();
  EXPECT_EQ(pool_->Stats().OpenConnections, 0);
  EXPECT_EQ(state_->open, 0);
}

// With one slot and eight callers, some may be queued when the dial fails. No connection will ever
// be released to them, so the failure itself has to end their wait.
TEST_F(PoolTest, DialFailureReachesEveryCallerWithoutHanging) {
  pool_->SetMaxOpenConns(1);
  state_->failDial = true;
  std::vector<std::future<Error>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return pool_->Ping(); }));
  }
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(c.get().Message(), "dial tcp: connection refused");
  }
  state_->failDial = false;
  EXPECT_TRUE(pool_->Ping().Ok()) << "recovers once the server answers";
  EXPECT_EQ(pool_->Stats().OpenConnections, 1);
}

TEST_F(PoolTest, CloseFailsLaterStatementsAndWakesWaiters) {
  pool_->SetMaxOpenConns(1);
  auto held = pool_->Query("id");
  ASSERT_TRUE(held.Ok());
  auto waiter = std::async(std::launch::async, [&] { return pool_->Exec("x").Err(); });
  (void)tests::support::WaitUntil([&] { return pool_->Stats().WaitCount != 0; }, 30s, 1ms);
  // Close must come while the Exec is queued; otherwise the test would only show that a late
  // statement is refused, not that a waiter is woken.
  ASSERT_EQ(pool_->Stats().WaitCount, 1) << "the caller is not waiting for the connection";
  EXPECT_TRUE(pool_->Close().Ok());
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), ErrDBClosed());
  EXPECT_EQ(state_->open, 1) << "the connection in use stays until its rows close";
  (void)held->Close();
  EXPECT_EQ(state_->open, 0);
  EXPECT_EQ(pool_->Query("id").Err(), ErrDBClosed());
  EXPECT_EQ(pool_->Ping(), ErrDBClosed());
  // QueryRow returns no error of its own, so the failure surfaces in Scan.
  EXPECT_EQ(pool_->QueryRow("id").Scan(), ErrDBClosed());
  EXPECT_TRUE(pool_->Close().Ok());
}

// The pool's state outlives the Pool while a connection is out: open rows stay readable and
// give their connection back (which then closes) after the last reference to the Pool is gone.
TEST_F(PoolTest, RowsStillOpenWhenThePoolGoesCloseTheirConnectionLater) {
  auto rows = pool_->Query("id", 7);
  ASSERT_TRUE(rows.Ok());
  // The first connection is still held by `rows`, so this one has to be dialled.
  connId();  // a second connection, idle afterwards
  ASSERT_EQ(state_->open, 2);
  pool_.reset();
  EXPECT_EQ(state_->open, 1) << "the idle connection closes with the pool, the one in use not";
  ASSERT_TRUE(rows->Next());
  std::int64_t id = 0;
  std::int64_t n = 0;
  ASSERT_TRUE(rows->Scan(&id, &n).Ok());
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(rows->Close().Ok());
  EXPECT_EQ(state_->open, 0);
}

// A thread gets back the connection it used last, even when another thread gave one back
// after it: connections do not wander from thread to thread.
TEST_F(PoolTest, AThreadGetsItsOwnConnectionBack) {
  // The promises fix the order: both connections are out at once, this thread releases first, the
  // other thread second. A pool that simply handed out the latest release would then give this
  // thread the wrong connection.
  auto mine = pool_->Query("id");
  ASSERT_TRUE(mine.Ok());
  std::promise<void> theirsHeld;
  std::promise<void> mineReleased;
  std::promise<void> theirsReleased;
  auto other = std::async(std::launch::async, [&] {
    auto theirs = pool_->Query("id");
    theirsHeld.set_value();
    mineReleased.get_future().wait();
    (void)theirs->Close();  // the most recently used connection from here on
    theirsReleased.set_value();
  });
  theirsHeld.get_future().wait();
  std::int64_t mineId = 0;
  // The result is kept and asserted only after the other thread is done. A fatal assertion here
  // would return early and hang: the destructor of `other` waits for its thread, which waits for
  // `mineReleased`.
  const bool read = mine->Next() && mine->Scan(&mineId).Ok();
  (void)mine->Close();
  mineReleased.set_value();
  theirsReleased.get_future().wait();
  other.get();
  ASSERT_TRUE(read);
  ASSERT_EQ(pool_->Stats().Idle, 2);
  EXPECT_EQ(connId(), mineId);
}

TEST_F(PoolTest, RowsAndRow) {
  auto rows = pool_->Query("id", 5, "five", nullptr);
  ASSERT_TRUE(rows.Ok());
  EXPECT_EQ(*rows->Columns(), (std::vector<std::string>{"c0", "c1", "c2", "c3"}));
  EXPECT_EQ(rows->Scan().Message(), "sql: Scan called without calling Next");
  ASSERT_TRUE(rows->Next());
  std::int64_t id = 0, n = 0;
  std::string text;
  // Starts out valid, so the check below proves that scanning NULL cleared the flag.
  NullInt64 null{1, true};
  EXPECT_EQ(rows->Scan(&id, &n).Message(), "sql: expected 4 destination arguments in Scan, not 2");
  ASSERT_TRUE(rows->Scan(&id, &n, &text, &null).Ok());
  EXPECT_EQ(n, 5);
  EXPECT_EQ(text, "five");
  EXPECT_FALSE(null.Valid);
  // The first two columns, 1 and 5, convert; "five" is the first that cannot. The index in the
  // message counts from zero.
  EXPECT_EQ(rows->Scan(&id, &id, &id, &id).Message(),
            "sql: Scan error on column index 2, name \"c2\": converting \"five\" to a int64: "
            "invalid syntax");
  // Reaching the end also closes the rows, which is why Columns() reports ErrRowsClosed while
  // Err() stays clean.
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err().Ok());
  EXPECT_EQ(rows->Columns().Err(), ErrRowsClosed());
  EXPECT_EQ(pool_->Stats().InUse, 0) << "the end of the rows gives the connection back";

  EXPECT_EQ(pool_->QueryRow("none").Scan(&id), ErrNoRows());
  EXPECT_EQ(pool_->Stats().InUse, 0);
}

TEST(RegistryTest, NamesAndErrors) {
  // Makes sure the driver is registered even when this test runs alone.
  fakeDriver();
  const auto names = Drivers();
  EXPECT_NE(std::find(names.begin(), names.end(), "mysql"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "pooltest"), names.end());
  EXPECT_FALSE(Register("pooltest", std::make_shared<FakeDriver>()).Ok());
  EXPECT_FALSE(Register("", std::make_shared<FakeDriver>()).Ok());
  EXPECT_EQ(Open("nosuch", "x").Err().Message(), "sql: unknown driver \"nosuch\"");
  EXPECT_EQ(Open("pooltest", "").Err().Message(), "fake: empty data source");
}

}  // namespace
}  // namespace lib::sql
