/*
 * Runs statements on pooled driver connections and hands back their results. Open finds a driver
 * in a process-wide registry and puts its connector behind a Pool. Statements go through
 * withRetry, which borrows a connection: Exec and Ping give it back when the call ends, while a
 * query moves it into Rows, which keep it until Close. Next fills the row stored in that
 * connection and Scan or Values read it, so a successful Next has to come first.
 */
#include "lib/sql/sql.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "lib/base/no_destructor.h"
#include "lib/sql/mysql_driver.h"

namespace lib::sql {

using lib::base::Error;
using lib::base::Result;

namespace {

// Attempts on a cached or new connection before one attempt on a fresh connection.
constexpr int kMaxBadConnRetries = 2;

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;  // guarded by mu
};

Registry& registry() {
  // Built on first use so that the built-in driver is there whatever the order of static
  // initialisation, and so that linking this file is enough to get it.
  static lib::base::NoDestructor<Registry> r;  // drivers may be looked up during exit
  // Runs once, under the guard of static initialisation, so it takes no lock on mu. It also claims
  // the name first: a later Register for "mysql" gets the duplicate error.
  [[maybe_unused]] static const bool builtIn = r->drivers.emplace("mysql", NewMysqlDriver()).second;
  return *r;
}

}  // namespace

// withRetry repeats a statement on this error alone, so a driver may return it only if the
// statement has not run; otherwise an Exec could take effect twice.
const Error& ErrBadConn() {
  // Never destroyed: workers may still read it at exit.
  static const lib::base::NoDestructor<Error> err("driver: bad connection");
  return *err;
}

const Error& ErrNoRows() {
  // Never destroyed: workers may still read it at exit.
  static const lib::base::NoDestructor<Error> err("sql: no rows in result set");
  return *err;
}

const Error& ErrDBClosed() {
  // Never destroyed: workers may still read it at exit.
  static const lib::base::NoDestructor<Error> err("sql: database is closed");
  return *err;
}

const Error& ErrRowsClosed() {
  // Never destroyed: workers may still read it at exit.
  static const lib::base::NoDestructor<Error> err("sql: Rows are closed");
  return *err;
}

Error Register(std::string_view name, std::shared_ptr<Driver> driver) {
  if (name.empty() || driver == nullptr) {
    return Error("sql: Register driver is nil or has no name");
  }
  Registry& reg = registry();
  std::unique_lock lock(reg.mu);
  if (!reg.drivers.emplace(std::string(name), std::move(driver)).second) {
    return Error("sql: Register called twice for driver " + std::string(name));
  }
  return {};
}

std::vector<std::string> Drivers() {
  Registry& reg = registry();
  std::shared_lock lock(reg.mu);
  std::vector<std::string> names;
  for (const auto& [name, driver] : reg.drivers) {
    names.push_back(name);
  }
  return names;
}

// The shared_ptr is copied under the lock and keeps the driver alive after it; nullptr means an
// unknown name.
std::shared_ptr<Driver> LookupDriver(std::string_view name) {
  Registry& reg = registry();
  std::shared_lock lock(reg.mu);
  auto it = reg.drivers.find(name);
  return it == reg.drivers.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Pool>> Open(std::string_view driverName, std::string_view dataSource) {
  std::shared_ptr<Driver> driver = LookupDriver(driverName);
  if (driver == nullptr) {
    return Error("sql: unknown driver \"" + std::string(driverName) + "\"");
  }
  auto connector = driver->OpenConnector(dataSource);
  if (!connector.Ok()) {
    return connector.Err();
  }
  // Pool's constructor is private and Open is its friend, so make_shared could not call it.
  return std::shared_ptr<Pool>(new Pool(std::move(*connector)));
}

// ---------------------------------------------------------------------------------------------
// Pool

using pool_detail::Conn;
using pool_detail::ConnPool;

Pool::Pool(std::shared_ptr<Connector> connector)
    : core_(std::make_shared<ConnPool>(
          ConnPool::Settings{[connector = std::move(connector)]() -> Result<Conn> {
                               auto driver = connector->Connect();
                               if (!driver.Ok()) {
                                 return driver.Err();
                               }
                               return Conn{std::move(*driver), {}};
                             },
                             ErrDBClosed()})) {}

// Rows that are still open can keep core_ alive beyond the Pool, so it is closed explicitly
// instead of relying on the shared_ptr going away.
Pool::~Pool() {
  (void)Close();
}

void Pool::SetMaxIdleConns(int n) {
  core_->SetMaxIdle(n);
}

void Pool::SetMaxOpenConns(int n) {
  core_->SetMaxOpen(n);
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  core_->SetMaxLifetime(d);
}

Error Pool::Close() {
  core_->Close();
  return {};
}

PoolStats Pool::Stats() const {
  const lib::base::PoolCounts c = core_->Counts();
  PoolStats s;
  s.MaxOpenConnections = static_cast<int>(c.MaxOpen);
  s.OpenConnections = static_cast<int>(c.Open);
  s.Idle = static_cast<int>(c.Idle);
  // Derived from the two counts above: 5 open with 2 idle gives 3 in use.
  s.InUse = s.OpenConnections - s.Idle;
  s.WaitCount = c.WaitCount;
  s.MaxIdleClosed = c.MaxIdleClosed;
  s.MaxLifetimeClosed = c.MaxLifetimeClosed;
  return s;
}

template <class R, class F>
Result<R> Pool::withRetry(F attempt) {
  for (int i = 0; i <= kMaxBadConnRetries; ++i) {
    // With kMaxBadConnRetries at 2, rounds 0 and 1 accept a cached connection and round 2 demands
    // a new one, so `attempt` runs at most three times and must be repeatable.
    const bool alwaysNew = i == kMaxBadConnRetries;
    auto conn = core_->Get(alwaysNew);
    if (!conn.Ok()) {
      return conn.Err();
    }
    // Back in the pool when it goes, unless the attempt took it (open rows).
    ConnPool::Borrowed c = std::move(*conn);
    Result<R> r = attempt(c);
    if (!r.Ok() && lib::base::Is(r.Err(), ErrBadConn()) && !alwaysNew) {
      // Discarded, not returned to the pool, where the next round could pick it up again.
      c.Drop();
      continue;
    }
    return r;
  }
  return ErrBadConn();  // not reached: the last attempt returns
}

Error Pool::Ping() {
  auto r = withRetry<bool>([](ConnPool::Borrowed& c) -> Result<bool> {
    if (Error err = c->driver->Ping(); !err.Ok()) {
      return err;
    }
    return true;
  });
  return r.Err();
}

Result<ExecResult> Pool::ExecArgs(std::string_view query, std::span<const Value> args) {
  return withRetry<ExecResult>([&](ConnPool::Borrowed& c) { return c->driver->Exec(query, args); });
}

// ---------------------------------------------------------------------------------------------
// Rows

Rows::Rows(ConnPool::Borrowed conn, DriverRows* rows) : conn_(std::move(conn)), rows_(rows) {
  // Sized to this result's columns, since Scan checks its argument count against row.size().
  // Values of an earlier statement may remain until Next fills the row; hasRow_ keeps them from
  // being read.
  conn_->row.resize(rows_->Columns().size());
}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    (void)Close();
    conn_ = std::move(other.conn_);
    rows_ = std::exchange(other.rows_, nullptr);
    hasRow_ = std::exchange(other.hasRow_, false);
    err_ = std::move(other.err_);
  }
  return *this;
}

Result<Rows> Pool::QueryArgs(std::string_view query, std::span<const Value> args) {
  return withRetry<Rows>([&](ConnPool::Borrowed& c) -> Result<Rows> {
    auto driverRows = c->driver->Query(query, args);
    if (!driverRows.Ok()) {
      return driverRows.Err();
    }
    // The DriverRows belong to the connection, so both move into Rows together. On the error path
    // above, c is not moved, which leaves withRetry able to drop it.
    return Rows(std::move(c), *driverRows);
  });
}

Row Pool::QueryRowArgs(std::string_view query, std::span<const Value> args) {
  return Row(QueryArgs(query, args));
}

// Works before the first Next but not after the last: Next closes the rows at the end, and this
// then gives ErrRowsClosed.
Result<std::vector<std::string>> Rows::Columns() const {
  if (!open()) {
    return ErrRowsClosed();
  }
  std::vector<std::string> names;
  for (const ColumnType& c : rows_->Columns()) {
    names.push_back(c.Name);
  }
  return names;
}

Result<std::vector<ColumnType>> Rows::ColumnTypes() const {
  if (!open()) {
    return ErrRowsClosed();
  }
  return rows_->Columns();
}

bool Rows::Next() {
  if (!open()) {
    return false;
  }
  hasRow_ = rows_->Next(conn_->row);
  if (!hasRow_) {
    // Has to be read before Close, which sets rows_ to null.
    err_ = rows_->Err();
    (void)Close();
  }
  return hasRow_;
}

Error Rows::Scan(std::span<const ScanDest> dests) {
  if (!open()) {
    return ErrRowsClosed();
  }
  if (!hasRow_) {
    return Error("sql: Scan called without calling Next");
  }
  const std::vector<Value>& row = conn_->row;
  if (dests.size() != row.size()) {
    return Error("sql: expected " + std::to_string(row.size()) +
                 " destination arguments in Scan, not " + std::to_string(dests.size()));
  }
  // Columns are converted in order and a failure stops the loop, so if index 2 fails, destinations
  // 0 and 1 have already been assigned.
  for (std::size_t i = 0; i < dests.size(); ++i) {
    if (Error err = dests[i].Assign(row[i]); !err.Ok()) {
      return Error("sql: Scan error on column index " + std::to_string(i) + ", name \"" +
                   rows_->Columns()[i].Name + "\": " + err.Message());
    }
  }
  return {};
}

std::span<const Value> Rows::Values() const {
  if (!open() || !hasRow_) {
    return {};
  }
  return conn_->row;
}

Error Rows::Err() const {
  return err_;
}

Error Rows::Close() {
  if (!open()) {
    return {};
  }
  hasRow_ = false;
  // The driver's result is finished before Release, because after that another thread may be using
  // the connection.
  Error err = rows_->Close();
  rows_ = nullptr;  // the connection's own: done with before the connection is handed on
  conn_.Release();
  return err;
}

Error Row::Scan(std::span<const ScanDest> dests) {
  if (!rows_.Ok()) {
    return rows_.Err();
  }
  Rows& rows = *rows_;
  // False means either a failure or an empty result, told apart by Err; Next has already closed
  // the rows in both cases.
  if (!rows.Next()) {
    Error err = rows.Err();
    return err.Ok() ? ErrNoRows() : err;
  }
  Error err = rows.Scan(dests);
  // Closed whether or not Scan succeeded, so the connection goes back at once and rows after the
  // first are not read here. A Scan error takes precedence over the close error.
  Error closeErr = rows.Close();
  if (!err.Ok()) {
    return err;
  }
  return closeErr;
}

}  // namespace lib::sql
