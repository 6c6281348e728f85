// The MySQL driver and the pool against the MariaDB test server.
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib/sql/sql.h"
#include "lib/sql/testing/mysql_env.h"
#include "lib/sql/testing/peers.h"
#include "tests/support/wait.h"

namespace lib::sql {
namespace {

using lib::base::Error;
using namespace std::chrono_literals;

std::string text(const Value& v) {
  return AsText(v);
}

class MysqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MYSQL_TEST_ENV(env_);
    ASSERT_TRUE(db_.Create(*env_, "sqltest").Ok());
    pool_ = open(env_->DataSource(db_.Name()));
    ASSERT_TRUE(pool_
                    ->Exec("CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, a VARCHAR(200), "
                           "b BIGINT, c VARCHAR(200))")
                    .Ok());
  }
  void TearDown() override {
    if (pool_ != nullptr) {
      (void)pool_->Close();
    }
    db_.Drop();
  }

  static std::shared_ptr<Pool> open(const std::string& dsn) {
    auto pool = Open("mysql", dsn);
    EXPECT_TRUE(pool.Ok()) << pool.Err().Message();
    return pool.Ok() ? *pool : nullptr;
  }

  // Polls the server as root until `query` (one boolean) is true, at most 30 s.
  bool waitForServer(const std::string& query) {
    return tests::support::WaitUntil(
        [&] {
          std::int64_t yes = 0;
          return db_.Admin().QueryRow(query).Scan(&yes).Ok() && yes == 1;
        },
        30s);
  }

  // The test database's data source with `params`, by way of `proxy`.
  std::string throughProxy(const testing::StallingProxy& proxy, const std::string& params) {
    return env_->User + ":" + env_->Password + "@tcp(127.0.0.1:" + std::to_string(proxy.Port()) +
           ")/" + db_.Name() + "?" + params;
  }

  // After a statement timed out: its connection is gone, and the pool carries on with another.
  static void expectAFreshConnectionServes(Pool& pool) {
    EXPECT_EQ(pool.Stats().OpenConnections, 0) << "the timed-out connection is not kept";
    std::int64_t n = 0;
    ASSERT_TRUE(pool.QueryRow("SELECT ?", 3).Scan(&n).Ok());
    EXPECT_EQ(n, 3);
  }

  std::int64_t connectionId(Pool& pool) {
    std::int64_t id = 0;
    Error err = pool.QueryRow("SELECT CONNECTION_ID()").Scan(&id);
    EXPECT_TRUE(err.Ok()) << err.Message();
    return id;
  }

  std::optional<testing::MysqlTestEnv> env_;
  testing::ScratchDatabase db_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(MysqlTest, PlaceholdersAreBoundInOrderNeverSpliced) {
  const std::string hostile = "it's \"quoted\" \\ ?'); DROP TABLE t; -- ";
  auto r = pool_->Exec("INSERT INTO t (a, b, c) VALUES (?, ?, ?)", hostile, -5, "?");
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  ASSERT_TRUE(pool_->Exec("INSERT INTO t (a, b, c) VALUES (?, ?, ?)", "x", 6, nullptr).Ok());

  auto rows = pool_->Query("SELECT a, b, c FROM t WHERE b < ? ORDER BY id", 100);
  ASSERT_TRUE(rows.Ok()) << rows.Err().Message();
  std::string a;
  std::int64_t b = 0;
  NullString c;
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Scan(&a, &b, &c).Ok());
  EXPECT_EQ(a, hostile);
  EXPECT_EQ(b, -5);
  EXPECT_EQ(c.String, "?");
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Scan(&a, &b, &c).Ok());
  EXPECT_EQ(a, "x");
  EXPECT_FALSE(c.Valid);
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err().Ok());

  std::int64_t first = 0, third = 0;
  std::string second;
  ASSERT_TRUE(pool_->QueryRow("SELECT ?, ?, ?", 1, "two", 3).Scan(&first, &second, &third).Ok());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, "two");
  EXPECT_EQ(third, 3);
}

TEST_F(MysqlTest, ValuesComeInTheClientsOwnForm) {
  ASSERT_TRUE(pool_
                  ->Exec("CREATE TABLE v (ti TINYINT, ub BIGINT UNSIGNED, f FLOAT, d DOUBLE, "
                         "dec_ DECIMAL(10,2), dt DATE, dtm DATETIME(3), tm TIME, ts TIMESTAMP NULL,"
                         " s VARCHAR(20), blob_ LONGBLOB, n INT)")
                  .Ok());
  const std::string big(100000, 'z');  // larger than the first fetch buffer
  auto ins = pool_->Exec(
      "INSERT INTO v VALUES (-7, 18446744073709551615, 1.1, 2.5, 12.50, '2020-10-20', "
      "'2020-10-20 23:59:59.125', '-838:59:59', '2021-01-02 03:04:05', ?, ?, NULL)",
      "\xF0\x9F\x8E\xB2 dice", big);
  ASSERT_TRUE(ins.Ok()) << ins.Err().Message();

  for (int round = 0; round < 2; ++round) {  // the second round runs on the cached statement
    SCOPED_TRACE(round);
    auto rows = pool_->Query("SELECT * FROM v");
    ASSERT_TRUE(rows.Ok()) << rows.Err().Message();
    auto types = rows->ColumnTypes();
    ASSERT_TRUE(types.Ok());
    EXPECT_EQ((*types)[1].DatabaseTypeName, "UNSIGNED BIGINT");
    EXPECT_EQ((*types)[4].DatabaseTypeName, "DECIMAL");
    ASSERT_TRUE(rows->Next()) << rows->Err().Message();
    auto v = rows->Values();
    ASSERT_EQ(v.size(), 12u);
    EXPECT_EQ(v[0], Value(std::int64_t{-7}));
    EXPECT_EQ(v[1], Value(std::uint64_t{18446744073709551615u}));
    EXPECT_EQ(v[2], Value(1.1f));
    EXPECT_EQ(v[3], Value(2.5));
    const std::pair<int, const char*> texts[] = {
        {4, "12.50"},      {5, "2020-10-20"},          {6, "2020-10-20 23:59:59.125"},
        {7, "-838:59:59"}, {8, "2021-01-02 03:04:05"}, {9, "\xF0\x9F\x8E\xB2 dice"},
    };
    for (const auto& [i, want] : texts) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(std::holds_alternative<Bytes>(v[i]));
      EXPECT_EQ(text(v[i]), want);
    }
    EXPECT_EQ(text(v[10]), big);
    EXPECT_TRUE(IsNull(v[11]));
    EXPECT_FALSE(rows->Next());
  }
}

TEST_F(MysqlTest, CharacterSetIsAppliedToTheConnection) {
  std::string client, connection, results;
  ASSERT_TRUE(pool_
                  ->QueryRow("SELECT @@character_set_client, @@character_set_connection, "
                             "@@character_set_results")
                  .Scan(&client, &connection, &results)
                  .Ok());
  EXPECT_EQ(client, "utf8mb4");
  EXPECT_EQ(connection, "utf8mb4");
  EXPECT_EQ(results, "utf8mb4");
}

TEST_F(MysqlTest, StatementResultsAndServerErrors) {
  auto first = pool_->Exec("INSERT INTO t (a) VALUES (?), (?)", "p", "q");
  ASSERT_TRUE(first.Ok());
  EXPECT_EQ(*first->LastInsertId(), 1);  // the first id of a multi-row insert, as the server says
  EXPECT_EQ(*first->RowsAffected(), 2);
  auto none = pool_->Exec("UPDATE t SET b = 1 WHERE a = ?", "nobody");
  ASSERT_TRUE(none.Ok());
  EXPECT_EQ(*none->RowsAffected(), 0);

  const std::pair<const char*, const char*> rejected[] = {
      {"SELEC 1", "Error 1064 (42000): You have an error in your SQL syntax"},
      {"SELECT * FROM missing", "Error 1146 (42S02): Table '"},
      {"INSERT INTO t (id) VALUES (1)", "Error 1062 (23000): Duplicate entry '1'"},
  };
  for (const auto& [query, prefix] : rejected) {
    SCOPED_TRACE(query);
    auto q = pool_->Query(query);
    ASSERT_FALSE(q.Ok());
    EXPECT_EQ(q.Err().Message().rfind(prefix, 0), 0u) << q.Err().Message();
  }
  EXPECT_EQ(pool_->Exec("SELECT ?, ?", 1).Err().Message(), "sql: expected 2 arguments, got 1");
  EXPECT_EQ(pool_->QueryRow("SELECT a FROM t WHERE a = ?", "nobody").Scan(), ErrNoRows());
  EXPECT_EQ(pool_->Stats().OpenConnections, 1) << "errors do not cost the connection";

  ASSERT_TRUE(pool_->Close().Ok());
  EXPECT_EQ(pool_->Exec("SELECT 1").Err(), ErrDBClosed());
  EXPECT_EQ(pool_->Query("SELECT 1").Err(), ErrDBClosed());
}

TEST_F(MysqlTest, ConnectionFailuresCarryTheClientsText) {
  const std::string wrong = env_->User + ":wrong-Pa55@tcp(" + env_->Addr() + ")/" + db_.Name();
  Error err = open(wrong)->Ping();
  EXPECT_NE(err.Message().find("Access denied"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("wrong-Pa55"), std::string::npos);
  EXPECT_EQ(err.Kind(), lib::base::ErrorKind::kOther) << "the server answered";

  err = open(env_->DataSource("no_such_db_here"))->Ping();
  EXPECT_NE(err.Message().find("Unknown database"), std::string::npos) << err.Message();

  // A port with nothing listening: bind one, close it, use it.
  err = open(env_->User + ":x@tcp(127.0.0.1:1)/db?timeout=2s")->Ping();
  EXPECT_NE(err.Message().find("Can't connect"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Kind(), lib::base::ErrorKind::kConnection);
}

TEST_F(MysqlTest, KilledConnectionsAreDiscardedAndReplaced) {
  pool_->SetMaxIdleConns(4);
  std::set<std::int64_t> killed;
  {
    std::vector<Rows> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(pool_->Query("SELECT CONNECTION_ID()").Value());
      ASSERT_TRUE(held.back().Next());
      std::int64_t id = 0;
      ASSERT_TRUE(held.back().Scan(&id).Ok());
      killed.insert(id);
    }
  }
  ASSERT_EQ(pool_->Stats().Idle, 4);
  for (std::int64_t id : killed) {
    ASSERT_TRUE(db_.Admin().Exec("KILL CONNECTION " + std::to_string(id)).Ok());
  }
  // Until the server has closed their sockets: their sessions are gone.
  std::string ids;
  for (std::int64_t id : killed) {
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  }
  ASSERT_TRUE(waitForServer(
      "SELECT COUNT(*) = 0 FROM information_schema.PROCESSLIST WHERE ID IN (" + ids + ")"));
  for (int i = 0; i < 10; ++i) {
    const std::int64_t id = connectionId(*pool_);
    EXPECT_FALSE(killed.contains(id)) << "statement ran on a killed connection";
  }
  EXPECT_EQ(pool_->Stats().OpenConnections, 1);

  // Killed in the middle of a statement: that statement fails, the next one works.
  const std::int64_t victim = connectionId(*pool_);
  auto sleeper = std::async(std::launch::async, [&] {
    std::int64_t slept = 0;
    return pool_->QueryRow("SELECT SLEEP(30)").Scan(&slept);
  });
  ASSERT_TRUE(waitForServer("SELECT COUNT(*) > 0 FROM information_schema.PROCESSLIST WHERE ID = " +
                            std::to_string(victim) + " AND INFO LIKE 'SELECT SLEEP(30)%'"))
      << "the statement did not start";
  ASSERT_TRUE(db_.Admin().Exec("KILL CONNECTION " + std::to_string(victim)).Ok());
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  Error err = sleeper.get();
  EXPECT_FALSE(err.Ok());
  EXPECT_NE(connectionId(*pool_), victim);
}

// The server stops answering in the middle of a run: a statement waiting on it fails once the
// read time-out has passed, whether the connection had the statement prepared already or has to
// prepare it first, and the pool carries on with a fresh connection.
TEST_F(MysqlTest, StatementOnAServerThatStopsAnsweringTimesOut) {
  testing::StallingProxy proxy(std::stoi(env_->Port));
  ASSERT_TRUE(proxy.Ok());
  auto pool = open(throughProxy(proxy, "readTimeout=1s"));
  std::int64_t n = 0;
  ASSERT_TRUE(pool->QueryRow("SELECT ?", 1).Scan(&n).Ok());
  const char* statements[] = {"SELECT ?", "SELECT ? + 1"};  // kept, then new to the connection
  for (const char* statement : statements) {
    SCOPED_TRACE(statement);
    ASSERT_EQ(pool->Stats().OpenConnections, 1);
    ASSERT_TRUE(proxy.Freeze());
    auto stuck =
        std::async(std::launch::async, [&] { return pool->QueryRow(statement, 2).Scan(&n); });
    ASSERT_EQ(stuck.wait_for(60s), std::future_status::ready)
        << "still waiting a minute into a 1 s read time-out";
    const Error err = stuck.get();
    EXPECT_NE(err.Message().find("read timed out after 1s"), std::string::npos) << err.Message();
    EXPECT_EQ(err.Kind(), lib::base::ErrorKind::kTimeout);
    expectAFreshConnectionServes(*pool);
  }
}

// A server (or a proxy in front of it) that sends its reply a byte at a time never lets the read
// time-out pass: the statement time-out ends such a statement, and 0 lets it run to its end.
TEST_F(MysqlTest, StatementOnAServerThatDripsItsReplyEndsAtTheStatementTimeOut) {
  const std::string payload(100, 'd');  // more than 100 bytes at 20 ms each: 2 s at least
  struct Case {
    const char* params;
    bool fails;
  };
  const Case cases[] = {
      {"readTimeout=1s&statementTimeout=1s", true},
      {"readTimeout=1s&statementTimeout=0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    testing::StallingProxy proxy(std::stoi(env_->Port));
    ASSERT_TRUE(proxy.Ok());
    auto pool = open(throughProxy(proxy, c.params));
    std::string echo;
    ASSERT_TRUE(pool->QueryRow("SELECT ?", "x").Scan(&echo).Ok());
    ASSERT_TRUE(proxy.Drip(20ms));
    auto dripped = std::async(std::launch::async,
                              [&] { return pool->QueryRow("SELECT ?", payload).Scan(&echo); });
    ASSERT_EQ(dripped.wait_for(30s), std::future_status::ready)
        << "still reading the reply half a minute into it";
    const Error err = dripped.get();
    if (!c.fails) {
      ASSERT_TRUE(err.Ok()) << err.Message();
      EXPECT_EQ(echo, payload);
      continue;
    }
    EXPECT_NE(err.Message().find("statement timed out after 1s"), std::string::npos)
        << err.Message();
    EXPECT_EQ(err.Kind(), lib::base::ErrorKind::kTimeout);
    expectAFreshConnectionServes(*pool);
  }
}

// Rows that take too long fail once the first has been read: the next one does not come within
// the read time-out (the first is larger than the server's send buffer, so it is not held back
// with the rest), or the reader takes its time over rows that the server has sent already, which
// are read without a wait, until past the statement's deadline (counted from its start).
TEST_F(MysqlTest, RowsThatTakeTooLongFail) {
  struct Case {
    const char* params;
    const char* query;
    bool readerDawdles;
    const char* want;
  };
  const Case cases[] = {
      {"readTimeout=1s",
       "SELECT IF(n = 1, REPEAT('x', 100000), SLEEP(5)) FROM (SELECT 1 AS n UNION ALL SELECT 2) "
       "AS two",
       false,
       "Error 2013 (HY000): Lost connection to server during query: read timed out after 1s"},
      {"statementTimeout=1s",
       "WITH RECURSIVE s (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 100) "
       "SELECT n FROM s",
       true, "statement timed out after 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto pool = open(env_->DataSource(db_.Name()) + "&" + c.params);
    const auto start = std::chrono::steady_clock::now();
    auto rows = pool->Query(c.query);
    ASSERT_TRUE(rows.Ok()) << rows.Err().Message();
    ASSERT_TRUE(rows->Next()) << rows->Err().Message();
    if (c.readerDawdles) {
      ASSERT_TRUE(tests::support::WaitUntil(
          [&] { return std::chrono::steady_clock::now() > start + 1100ms; }, 10s));
    }
    EXPECT_FALSE(rows->Next()) << "a row read past the deadline";
    EXPECT_NE(rows->Err().Message().find(c.want), std::string::npos) << rows->Err().Message();
    EXPECT_EQ(rows->Err().Kind(), lib::base::ErrorKind::kTimeout);
    expectAFreshConnectionServes(*pool);
  }
}

TEST_F(MysqlTest, FortyThreadsShareABoundedPool) {
  pool_->SetMaxOpenConns(8);
  pool_->SetMaxIdleConns(8);
  std::mutex mu;
  std::set<std::int64_t> ids;
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::int64_t id = 0, echo = 0;
        Error err = pool_->QueryRow("SELECT CONNECTION_ID(), ?", t * 1000 + i).Scan(&id, &echo);
        if (!err.Ok() || echo != t * 1000 + i) {
          ++failures;
          continue;
        }
        std::lock_guard lock(mu);
        ids.insert(id);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(ids.size(), 8u);
  EXPECT_LE(pool_->Stats().OpenConnections, 8);
}

TEST_F(MysqlTest, CachedStatementsFollowSchemaChangesAndEviction) {
  ASSERT_TRUE(pool_->Exec("INSERT INTO t (a) VALUES ('r')").Ok());
  auto before = pool_->Query("SELECT * FROM t");
  ASSERT_TRUE(before.Ok());
  EXPECT_EQ(before->Columns()->size(), 4u);
  (void)before->Close();
  ASSERT_TRUE(pool_->Exec("ALTER TABLE t ADD COLUMN z INT DEFAULT 7, MODIFY b VARCHAR(10)").Ok());
  ASSERT_TRUE(pool_->Exec("UPDATE t SET b = 'text'").Ok());
  auto after = pool_->Query("SELECT * FROM t");
  ASSERT_TRUE(after.Ok()) << after.Err().Message();
  ASSERT_EQ(after->Columns()->size(), 5u);
  ASSERT_TRUE(after->Next()) << after->Err().Message();
  EXPECT_EQ(text(after->Values()[2]), "text");
  EXPECT_EQ(after->Values()[4], Value(std::int64_t{7}));
  (void)after->Close();

  // More distinct statements than one connection keeps prepared.
  for (int i = 0; i < 200; ++i) {
    std::int64_t n = 0;
    ASSERT_TRUE(pool_->QueryRow("SELECT " + std::to_string(i) + " + ?", 1).Scan(&n).Ok());
    ASSERT_EQ(n, i + 1);
  }
}

}  // namespace
}  // namespace lib::sql
