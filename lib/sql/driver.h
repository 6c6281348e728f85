// What a database driver provides to the SQL client, and the registry of drivers by name.
// The pool (lib/sql/sql.h) owns the connections; a driver connection is used by one thread at a
// time and never concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/sql/value.h"

namespace lib::sql {

// A driver returns this from a statement when the connection turned out unusable before anything
// reached the server: the pool then drops the connection and runs the statement on another one.
// A driver must not return it once the statement may have run.
const lib::base::Error& ErrBadConn();

// A driver's failures carry their kind (lib/base/error.h): kConnection when the connection failed
// or was lost, kTimeout when a wait or the statement's deadline ran out; kOther for what the
// server refused.

// Outcome of a statement that returns no rows. Either number may be unknown to a driver: asking
// for it then gives the driver's error.
class ExecResult {
 public:
  ExecResult(std::int64_t lastInsertId, std::int64_t rowsAffected)
      : lastInsertId_(lastInsertId), rowsAffected_(rowsAffected) {}
  ExecResult(const lib::base::Result<std::int64_t>& lastInsertId,
             const lib::base::Result<std::int64_t>& rowsAffected)
      : lastInsertId_(lastInsertId.Ok() ? *lastInsertId : 0),
        rowsAffected_(rowsAffected.Ok() ? *rowsAffected : 0),
        lastInsertIdErr_(lastInsertId.Err()),
        rowsAffectedErr_(rowsAffected.Err()) {}

  lib::base::Result<std::int64_t> LastInsertId() const {
    if (!lastInsertIdErr_.Ok()) {
      return lastInsertIdErr_;
    }
    return lastInsertId_;
  }
  lib::base::Result<std::int64_t> RowsAffected() const {
    if (!rowsAffectedErr_.Ok()) {
      return rowsAffectedErr_;
    }
    return rowsAffected_;
  }

 private:
  std::int64_t lastInsertId_ = 0;
  std::int64_t rowsAffected_ = 0;
  lib::base::Error lastInsertIdErr_;
  lib::base::Error rowsAffectedErr_;
};

// An open result set on a driver connection. The connection runs nothing else until Close.
// It belongs to the connection, which keeps one for its statements (a result set per
// statement on the heap costs an allocation that a busy pool would make at every statement).
class DriverRows {
 public:
  virtual ~DriverRows() = default;
  virtual const std::vector<ColumnType>& Columns() const = 0;
  // Stores the next row into `row` (already sized to the column count; the previous row's
  // storage may be reused). False at the end of the rows or on a failure; Err tells which.
  virtual bool Next(std::vector<Value>& row) = 0;
  virtual lib::base::Error Err() const = 0;
  // Discards unread rows so the connection can run the next statement.
  virtual lib::base::Error Close() = 0;
};

class DriverConn {
 public:
  virtual ~DriverConn() = default;
  // Placeholders are the driver's own ("?" for MySQL); `args` fill them in order. The rows
  // are the connection's own and stay valid until their Close, which comes before the
  // connection's next statement.
  virtual lib::base::Result<DriverRows*> Query(std::string_view query,
                                               std::span<const Value> args) = 0;
  virtual lib::base::Result<ExecResult> Exec(std::string_view query,
                                             std::span<const Value> args) = 0;
  virtual lib::base::Error Ping() = 0;
  // Asked before an idle connection is handed out again; false drops it unused (for example
  // when the server has closed its end meanwhile). Must be cheap.
  virtual bool IsAlive() { return true; }
  // Asked when the connection comes back to the pool; false drops it (it saw a network error).
  virtual bool IsValid() const { return true; }
};

// Makes connections for one data source; shared by every connection of one pool.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual lib::base::Result<std::unique_ptr<DriverConn>> Connect() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Checks the data-source text and prepares to connect; it does not connect.
  virtual lib::base::Result<std::shared_ptr<Connector>> OpenConnector(
      std::string_view dataSource) = 0;
};

// Makes `driver` available to Open under `name`. Fails when the name is taken or empty.
// The "mysql" driver is always registered.
lib::base::Error Register(std::string_view name, std::shared_ptr<Driver> driver);
// The registered names, sorted.
std::vector<std::string> Drivers();
// The driver registered under `name`, or nullptr.
std::shared_ptr<Driver> LookupDriver(std::string_view name);

}  // namespace lib::sql
