/*
 * Tests the stored-procedure calls of Database without a server, through a driver that plays back
 * a script. A test fills the shared Script, calls a method on db_, and checks both the answer and
 * the statement text and arguments that ScriptedConn recorded. ProcTest resets the script and
 * opens a new pool for each test. The last test leaves the script aside and uses the registered
 * SQL Server driver to check how a failed connection is reported.
 */
#include <functional>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "lib/db/database.h"
#include "lib/sql/driver.h"

namespace lib::db {
namespace {

using lib::base::Error;
using lib::base::Result;
using lib::sql::Value;

// What the scripted driver answers next, and what it was asked.
struct Script {
  // Holds its own copies, since the query view and argument span handed to the driver need not
  // outlive the call.
  struct Call {
    std::string query;
    std::vector<Value> args;
  };
  // Held by ScriptedConn while it records a call and picks the answer. The tests use the script
  // without it, so they should touch it only between database calls.
  std::mutex mu;
  std::vector<Call> calls;
  // When set, both Query and Exec fail with it, but the call is recorded first.
  Error statementErr;
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  std::optional<std::size_t> failAfterRows;  // Next fails once this many rows were read
  Result<std::int64_t> lastInsertId = std::int64_t{0};
  Result<std::int64_t> rowsAffected = std::int64_t{0};
};

// One script for the whole process, because the connections are created by the driver and have no
// link to the fixture. Its contents outlast a test, so SetUp has to reset them.
Script& script() {
  static Script s;
  return s;
}

class ScriptedRows final : public lib::sql::DriverRows {
 public:
  // Takes the rows by value, so changing the script later does not affect a cursor that is already
  // open.
  ScriptedRows(std::vector<std::string> names, std::vector<std::vector<Value>> rows,
               std::optional<std::size_t> failAfter)
      : rows_(std::move(rows)), failAfter_(failAfter) {
    for (auto& n : names) {
      lib::sql::ColumnType c;
      c.Name = std::move(n);
      columns_.push_back(std::move(c));
    }
  }
  const std::vector<lib::sql::ColumnType>& Columns() const override { return columns_; }
  bool Next(std::vector<Value>& row) override {
    // Checked before the end of the rows, so a limit equal to the row count gives a failure
    // instead of a normal end. With a limit of 1, the first call delivers row 0 and the second one
    // fails.
    if (failAfter_ && next_ == *failAfter_) {
      err_ = Error("scripted: connection lost while reading");
      return false;
    }
    if (next_ == rows_.size()) {
      // Next returns false here as well as on a failure; only Err tells the two apart.
      return false;
    }
    row = rows_[next_++];
    return true;
  }
  Error Err() const override { return err_; }
  Error Close() override { return {}; }

 private:
  std::vector<lib::sql::ColumnType> columns_;
  std::vector<std::vector<Value>> rows_;
  std::optional<std::size_t> failAfter_;
  std::size_t next_ = 0;
  Error err_;
};

class ScriptedConn final : public lib::sql::DriverConn {
 public:
  Result<lib::sql::DriverRows*> Query(std::string_view query,
                                      std::span<const Value> args) override {
    Script& s = script();
    std::lock_guard lock(s.mu);
    s.calls.push_back({std::string(query), {args.begin(), args.end()}});
    if (!s.statementErr.Ok()) {
      return s.statementErr;
    }
    // The connection keeps ownership of the cursor and returns a plain pointer. The next Query on
    // the same connection replaces the cursor, and the earlier pointer is then dangling.
    return &rows_.emplace(s.columns, s.rows, s.failAfterRows);
  }
  Result<lib::sql::ExecResult> Exec(std::string_view query, std::span<const Value> args) override {
    Script& s = script();
    std::lock_guard lock(s.mu);
    s.calls.push_back({std::string(query), {args.begin(), args.end()}});
    if (!s.statementErr.Ok()) {
      return s.statementErr;
    }
    // The id and the count are separate Results, so a test can make either one unknown while the
    // statement itself succeeds.
    return lib::sql::ExecResult(s.lastInsertId, s.rowsAffected);
  }
  Error Ping() override { return {}; }

 private:
  std::optional<ScriptedRows> rows_;
};

class ScriptedConnector final : public lib::sql::Connector {
 public:
  Result<std::unique_ptr<lib::sql::DriverConn>> Connect() override {
    return std::unique_ptr<lib::sql::DriverConn>(new ScriptedConn);
  }
};

class ScriptedDriver final : public lib::sql::Driver {
 public:
  // The data source text is ignored, which is why SetUp can open the pool with an empty one.
  Result<std::shared_ptr<lib::sql::Connector>> OpenConnector(std::string_view) override {
    return std::shared_ptr<lib::sql::Connector>(new ScriptedConnector);
  }
};

class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs for every test, but a driver name can be registered only once per process. The
    // static keeps the first outcome, and each test checks it again.
    static const Error registered =
        lib::sql::Register("scripted", std::make_shared<ScriptedDriver>());
    ASSERT_TRUE(registered.Ok()) << registered.Message();
    Script& s = script();
    s.calls.clear();
    s.statementErr = Error();
    s.columns.clear();
    s.rows.clear();
    s.failAfterRows.reset();
    s.lastInsertId = std::int64_t{0};
    s.rowsAffected = std::int64_t{0};
    auto pool = lib::sql::Open("scripted", "");
    ASSERT_TRUE(pool.Ok());
    db_.DB = *pool;
  }
  void TearDown() override { db_.Close(); }

  // The reference points into the script's list and may become invalid when another call is
  // recorded.
  const Script::Call& lastCall() {
    EXPECT_FALSE(script().calls.empty());
    return script().calls.back();
  }

  Database db_;
};

TEST(ProcPlaceholderTest, Counts) {
  // Zero and negative counts never enter the loop and give the empty text.
  const std::pair<int, const char*> cases[] = {
      {0, ""}, {-2, ""}, {1, "?"}, {3, "?,?,?"}, {4, "?,?,?,?"}};
  for (const auto& [count, want] : cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(Database::GetProcPlaceholder(count), want);
  }
}

// Every operation runs the same text for the same call, arguments in order.
TEST_F(ProcTest, StatementTexts) {
  // Two columns and one row, because ProcStatus and the ProcQueryRow entry scan exactly two
  // values; the other operations accept the same answer.
  script().columns = {"status", "msg"};
  script().rows = {{Value(std::int64_t{0}), Value(std::string("ok"))}};
  const std::pair<const char*, std::function<void(Database&)>> calls[] = {
      {"ExecProc", [](Database& db) { (void)db.ExecProc("sp_pay", 7, "x"); }},
      {"GetExecProcErr", [](Database& db) { (void)db.GetExecProcErr("sp_pay", 7, "x"); }},
      {"ProcQuery", [](Database& db) { (void)db.ProcQuery("sp_pay", 7, "x"); }},
      {"ProcQueryRow",
       [](Database& db) {
         long st = 0;
         std::string msg;
         (void)db.ProcQueryRow("sp_pay", 7, "x").Scan(&st, &msg);
       }},
      {"ProcStatus", [](Database& db) { (void)db.ProcStatus("sp_pay", 7, "x"); }},
      {"ProcSelect", [](Database& db) { (void)db.ProcSelect("sp_pay", 7, "x"); }},
      {"ProcSelectOne", [](Database& db) { (void)db.ProcSelectOne("sp_pay", 7, "x"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    call(db_);
    EXPECT_EQ(lastCall().query, "EXEC sp_pay ?,?");
    // The int argument arrives as a 64-bit integer and the literal as std::string, the forms in
    // which Value carries them.
    EXPECT_EQ(lastCall().args,
              (std::vector<Value>{Value(std::int64_t{7}), Value(std::string("x"))}));
  }
  (void)db_.ExecProc("dbo.sp_tick");
  // The blank after the name is added before the placeholders, so it stays when there are none.
  // The name goes into the statement as given, including the schema prefix.
  EXPECT_EQ(lastCall().query, "EXEC dbo.sp_tick ");
  EXPECT_TRUE(lastCall().args.empty());
  (void)db_.ProcSelect("p", 1, 2, 3);
  EXPECT_EQ(lastCall().query, "EXEC p ?,?,?");
}

TEST_F(ProcTest, ExecProcResults) {
  // What the driver answers for the statement, the id and the count, followed by the pair ExecProc
  // should return.
  struct Case {
    const char* name;
    Error statementErr;
    Result<std::int64_t> id;
    Result<std::int64_t> affected;
    std::int64_t want;
    Error wantErr;
  };
  const Error rejected("mssql: Could not find stored procedure 'p'");
  const Error noCount("driver: RowsAffected is not supported");
  const Error noId("driver: LastInsertId is not supported");
  // ExecProcArgs reads the count before the id. A missing count therefore fails the call even
  // though id 5 is known, while a missing id just falls back to the count.
  const Case cases[] = {
      {"statement fails", rejected, std::int64_t{5}, std::int64_t{1}, 0, rejected},
      {"no rows-affected count", Error(), std::int64_t{5}, noCount, 0, noCount},
      {"no inserted id: the count", Error(), noId, std::int64_t{3}, 3, Error()},
      {"the id wins over the count", Error(), std::int64_t{42}, std::int64_t{3}, 42, Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script().statementErr = c.statementErr;
    script().lastInsertId = c.id;
    script().rowsAffected = c.affected;
    // On failure the number is 0, unlike the -1 that Insert, Update and Delete give, so callers
    // have to look at the error.
    EXPECT_EQ(db_.ExecProc("p", 1), std::make_pair(c.want, c.wantErr));
    // Reports the same error without the number; a driver that cannot tell the count is a failure
    // here too.
    EXPECT_EQ(db_.GetExecProcErr("p", 1), c.wantErr);
  }
}

TEST_F(ProcTest, ProcStatus) {
  // The scripted answer and the status and message expected from it.
  struct Case {
    const char* name;
    Error statementErr;
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
    long wantStatus;
    std::string wantMessage;
  };
  // ProcStatus has no separate error: whatever goes wrong becomes status -99 with the error's text
  // as the message. The first two cases succeed, and the second shows Scan converting the text
  // "-3" to a number. A third column is a failure, because Scan requires one destination per
  // column.
  const Case cases[] = {
      {"status and message",
       Error(),
       {"status", "msg"},
       {{Value(std::int64_t{0}), Value(std::string("done"))}},
       0,
       "done"},
      {"status as text",
       Error(),
       {"status", "msg"},
       {{Value(std::string("-3")), Value(std::string("low balance"))}},
       -3,
       "low balance"},
      {"no row", Error(), {"status", "msg"}, {}, -99, "sql: no rows in result set"},
      {"statement fails", Error("mssql: deadlock victim"), {}, {}, -99, "mssql: deadlock victim"},
      {"three columns",
       Error(),
       {"a", "b", "c"},
       {{Value(std::int64_t{1}), Value(std::string("m")), Value(std::int64_t{2})}},
       -99,
       "sql: expected 3 destination arguments in Scan, not 2"},
      {"status no number",
       Error(),
       {"status", "msg"},
       {{Value(std::string("x")), Value(std::string("m"))}},
       -99,
       "sql: Scan error on column index 0, name \"status\": converting \"x\" to a int64: invalid "
       "syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three parts are set again for each case, so the error of one case does not leak into the
    // next.
    script().statementErr = c.statementErr;
    script().columns = c.columns;
    script().rows = c.rows;
    EXPECT_EQ(db_.ProcStatus("sp_state", 9), std::make_pair(c.wantStatus, c.wantMessage));
  }
}

TEST_F(ProcTest, ProcSelectAndQueries) {
  script().columns = {"uid", "name", "score"};
  // The second row has a NULL name and an integer score where the first has a fraction, so the
  // text form of each kind is covered.
  script().rows = {{Value(std::int64_t{1}), Value(std::string("ann")), Value(2.5)},
                   {Value(std::int64_t{2}), Value(), Value(std::int64_t{-7})}};
  auto all = db_.ProcSelect("sp_list", 3);
  ASSERT_TRUE(all.Ok()) << all.Err().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], (OneRow{{"uid", "1"}, {"name", "ann"}, {"score", "2.5"}}));
  // OneRow holds texts, so NULL reads as the empty text and cannot be told from an empty string.
  EXPECT_EQ((*all)[1], (OneRow{{"uid", "2"}, {"name", ""}, {"score", "-7"}}));

  auto first = db_.ProcSelectOne("sp_list", 3);
  ASSERT_TRUE(first.Ok());
  // Two rows are scripted, and the first one is the answer.
  EXPECT_EQ(first->Get("name"), "ann");

  auto rows = db_.ProcQuery("sp_list");
  ASSERT_TRUE(rows.Ok());
  ASSERT_TRUE(rows->Next());
  std::int64_t uid = 0;
  std::string name;
  double score = 0;
  ASSERT_TRUE(rows->Scan(&uid, &name, &score).Ok());
  EXPECT_EQ(uid, 1);
  (void)rows->Close();

  // A cursor failure part-way is not reported: the rows read so far are the answer.
  script().failAfterRows = 1;
  // The script still holds two rows, but the cursor fails when asked for the second.
  auto partial = db_.ProcSelect("sp_list");
  ASSERT_TRUE(partial.Ok());
  EXPECT_EQ(partial->size(), 1u);
  script().failAfterRows.reset();

  script().rows.clear();
  auto none = db_.ProcSelectOne("sp_list");
  ASSERT_TRUE(none.Ok());
  // Having no row is not an error for ProcSelectOne, which gives an empty OneRow. ProcQueryRow
  // below reports the same situation as ErrNoRows from Scan.
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(db_.ProcQueryRow("sp_list").Scan(&uid, &name, &score), lib::sql::ErrNoRows());

  script().statementErr = Error("mssql: permission denied");
  // A statement that fails outright is reported, unlike a cursor that breaks off while rows are
  // being read.
  EXPECT_EQ(db_.ProcSelect("sp_list").Err(), script().statementErr);
  EXPECT_EQ(db_.ProcSelectOne("sp_list").Err(), script().statementErr);
  EXPECT_EQ(db_.ProcQuery("sp_list").Err(), script().statementErr);
}

// The SQL Server driver is there as soon as the library is, with a clear failure when no server
// answers. Nothing listens on port 1 of the loopback.
TEST(SqlServerDriverTest, RegisteredAndFailsClearly) {
  EXPECT_NE(lib::sql::LookupDriver(kSqlServerDriver), nullptr);
  auto pool = lib::sql::Open(kSqlServerDriver,
                             "Server=127.0.0.1;Port=1;UID=app;PWD=hunter2;TDS_Version=7.4;"
                             "LoginTimeout=5");
  // Opening the pool succeeds although no server answers; the connection is first tried when a
  // statement runs.
  ASSERT_TRUE(pool.Ok()) << pool.Err().Message();
  Database db{"mssql", *pool};
  Error err = db.GetExecProcErr("sp_ping");
  ASSERT_FALSE(err.Ok());
  // rfind with position 0 matches only at the start, so this checks the prefix.
  EXPECT_EQ(err.Message().rfind("odbc: connect: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("Unable to connect"), std::string::npos) << err.Message();
  // The connection text contains the password, which must not show up in the error message.
  EXPECT_EQ(err.Message().find("hunter2"), std::string::npos);
  auto [status, message] = db.ProcStatus("sp_ping");
  EXPECT_EQ(status, -99);
  // The connection error takes the same path as a failed statement and arrives unchanged as the
  // message.
  EXPECT_EQ(message, err.Message());
  db.Close();
}

}  // namespace
}  // namespace lib::db
