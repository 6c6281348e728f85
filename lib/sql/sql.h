// Generic SQL client: a connection pool opened by driver name and data-source text, on which
// statements run with the driver's positional placeholders ("?" for MySQL). Arguments are bound
// by the driver, never spliced into the statement text.
//
//   auto pool = lib::sql::Open("mysql", "user:pw@tcp(127.0.0.1:3306)/db?charset=utf8mb4");
//   auto rows = (*pool)->Query("SELECT id FROM t WHERE kind = ?", 3);
//   while (rows->Next()) { std::int64_t id; if (auto err = rows->Scan(&id); !err.Ok()) ... }
//
// A Pool is safe for concurrent use; each statement runs on a connection of its own. Rows and
// Row belong to one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/pool.h"
#include "lib/base/result.h"
#include "lib/sql/driver.h"
#include "lib/sql/scan.h"
#include "lib/sql/value.h"

namespace lib::sql {

// A single-row query found no row: "sql: no rows in result set". Compare with ==.
const lib::base::Error& ErrNoRows();
// Statement on a closed pool: "sql: database is closed".
const lib::base::Error& ErrDBClosed();
// Rows used after they were closed: "sql: Rows are closed".
const lib::base::Error& ErrRowsClosed();

class Pool;
namespace pool_detail {

// A connection of a pool and the storage its statements reuse. Defined here so that Rows, which
// hold one, move and go without calls into the library.
struct Conn {
  std::unique_ptr<DriverConn> driver;
  std::vector<Value> row;  // the current row of the connection's open Rows

  bool Alive() { return driver->IsAlive(); }
  bool Usable() const { return driver->IsValid(); }
};
using ConnPool = lib::base::Pool<Conn>;

}  // namespace pool_detail

// A result set. It holds its connection until Close (or until Next has returned false), so
// close it on every path; the destructor closes it too.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&& other) noexcept
      : conn_(std::move(other.conn_)),
        rows_(std::exchange(other.rows_, nullptr)),
        hasRow_(std::exchange(other.hasRow_, false)),
        err_(std::move(other.err_)) {}
  Rows& operator=(Rows&& other) noexcept;
  ~Rows() {
    if (open()) {
      (void)Close();
    }
  }

  // Column names in result order.
  lib::base::Result<std::vector<std::string>> Columns() const;
  lib::base::Result<std::vector<ColumnType>> ColumnTypes() const;
  // Moves to the next row. False at the end or on a failure (see Err); the rows are then closed.
  bool Next();
  // Stores the current row, one destination per column in column order.
  template <class... D>
  lib::base::Error Scan(D*... dest) {
    const std::array<ScanDest, sizeof...(D)> dests{ScanDest(dest)...};
    return Scan(std::span<const ScanDest>(dests));
  }
  lib::base::Error Scan(std::span<const ScanDest> dests);
  // The current row in the client's own form; valid until the next call of Next or Close.
  std::span<const Value> Values() const;
  // The failure that ended Next early, if any.
  lib::base::Error Err() const;
  lib::base::Error Close();

 private:
  friend class Pool;
  Rows(pool_detail::ConnPool::Borrowed conn, DriverRows* rows);
  bool open() const { return static_cast<bool>(conn_); }

  // Held inline, not behind a pointer: a query allocates nothing for its Rows. The current row
  // lives in the connection, whose storage serves statement after statement, and the
  // connection keeps the pool's state alive until it is back.
  pool_detail::ConnPool::Borrowed conn_;  // empty once closed (and when default or moved)
  DriverRows* rows_ = nullptr;            // the connection's own
  bool hasRow_ = false;
  lib::base::Error err_;
};

// The outcome of a single-row query. Its errors, the no-row case included, come from Scan.
class Row {
 public:
  explicit Row(lib::base::Result<Rows>&& rows) : rows_(std::move(rows)) {}

  template <class... D>
  lib::base::Error Scan(D*... dest) {
    const std::array<ScanDest, sizeof...(D)> dests{ScanDest(dest)...};
    return Scan(std::span<const ScanDest>(dests));
  }
  lib::base::Error Scan(std::span<const ScanDest> dests);
  lib::base::Error Err() const { return rows_.Err(); }

 private:
  lib::base::Result<Rows> rows_;
};

struct PoolStats {
  int MaxOpenConnections = 0;  // 0: no limit
  int OpenConnections = 0;     // in use and idle
  int InUse = 0;
  int Idle = 0;
  std::int64_t WaitCount = 0;  // callers that had to wait for a connection
  std::int64_t MaxIdleClosed = 0;
  std::int64_t MaxLifetimeClosed = 0;
};

class Pool {
 public:
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Idle connections kept for reuse (default 2; 0 or less keeps none). Never above the
  // maximum of open connections when that is set.
  void SetMaxIdleConns(int n);
  // Open connections at most, in use or idle (default and 0 or less: no limit). When it is
  // reached, callers wait for a connection to come back.
  void SetMaxOpenConns(int n);
  // Connections older than this are closed instead of reused; 0 or less: never retired.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);

  // Checks that the server can be reached, connecting if need be.
  lib::base::Error Ping();
  // Closes idle connections at once and the others when they come back; statements after it
  // fail with ErrDBClosed. A second Close does nothing.
  lib::base::Error Close();

  template <class... A>
  lib::base::Result<Rows> Query(std::string_view query, const A&... args) {
    const std::array<Value, sizeof...(A)> values{ToValue(args)...};
    return QueryArgs(query, values);
  }
  template <class... A>
  lib::base::Result<ExecResult> Exec(std::string_view query, const A&... args) {
    const std::array<Value, sizeof...(A)> values{ToValue(args)...};
    return ExecArgs(query, values);
  }
  template <class... A>
  Row QueryRow(std::string_view query, const A&... args) {
    const std::array<Value, sizeof...(A)> values{ToValue(args)...};
    return QueryRowArgs(query, values);
  }
  lib::base::Result<Rows> QueryArgs(std::string_view query, std::span<const Value> args);
  lib::base::Result<ExecResult> ExecArgs(std::string_view query, std::span<const Value> args);
  Row QueryRowArgs(std::string_view query, std::span<const Value> args);

  PoolStats Stats() const;

 private:
  friend lib::base::Result<std::shared_ptr<Pool>> Open(std::string_view, std::string_view);

  explicit Pool(std::shared_ptr<Connector> connector);
  // Runs `attempt` on a pooled connection, moving to another one while the driver says the
  // connection was bad before the statement ran.
  template <class R, class F>
  lib::base::Result<R> withRetry(F attempt);

  // The connections and limits. Shared with the connections that are out, so that Rows still
  // open when the Pool goes can give their connection back.
  const std::shared_ptr<pool_detail::ConnPool> core_;
};

// A pool for the driver registered under `driverName`. The data source is checked here, but no
// connection is made until the first statement or Ping.
lib::base::Result<std::shared_ptr<Pool>> Open(std::string_view driverName,
                                              std::string_view dataSource);

}  // namespace lib::sql
