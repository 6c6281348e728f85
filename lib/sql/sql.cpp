#include "lib/sql/sql.h"

#include <algorithm>
#include <map>
#include <shared_mutex>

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
  static Registry* r = [] {
    auto* reg = new Registry;  // never destroyed: drivers may be looked up during exit
    reg->drivers.emplace("mysql", NewMysqlDriver());
    return reg;
  }();
  return *r;
}

}  // namespace

const Error& ErrBadConn() {
  static const Error* err =
      new Error("driver: bad connection");  // never destroyed: workers may still read it at exit
  return *err;
}

const Error& ErrNoRows() {
  static const Error* err = new Error(
      "sql: no rows in result set");  // never destroyed: workers may still read it at exit
  return *err;
}

const Error& ErrDBClosed() {
  static const Error* err =
      new Error("sql: database is closed");  // never destroyed: workers may still read it at exit
  return *err;
}

const Error& ErrRowsClosed() {
  static const Error* err =
      new Error("sql: Rows are closed");  // never destroyed: workers may still read it at exit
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
  return std::shared_ptr<Pool>(new Pool(std::move(*connector)));
}

// ---------------------------------------------------------------------------------------------
// Pool

struct Pool::Conn {
  std::unique_ptr<DriverConn> driver;
  std::chrono::steady_clock::time_point createdAt;
  bool reused = false;  // it has been idle in the pool at least once
};

// A caller blocked for a connection. Release hands it either a connection or the right to
// dial one (the open count already includes it).
struct Pool::Waiter {
  std::condition_variable cv;
  std::unique_ptr<Conn> conn;
  bool mayDial = false;
  bool done = false;
  Error err;
};

Pool::Pool(std::shared_ptr<Connector> connector) : connector_(std::move(connector)) {}

Pool::~Pool() {
  (void)Close();
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    maxIdle_ = std::max(n, 0);
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) {
      maxIdle_ = maxOpen_;
    }
    trimIdleLocked(toClose);
  }
}

void Pool::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    maxOpen_ = std::max(n, 0);
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) {
      maxIdle_ = maxOpen_;
      trimIdleLocked(toClose);
    }
    handOutSlotsLocked();
  }
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    maxLifetime_ = d.count() > 0 ? d : std::chrono::nanoseconds(0);
    auto expired = std::stable_partition(idle_.begin(), idle_.end(),
                                         [&](const auto& c) { return !expiredLocked(*c); });
    for (auto it = expired; it != idle_.end(); ++it) {
      toClose.push_back(std::move(*it));
      --numOpen_;
      ++maxLifetimeClosed_;
    }
    idle_.erase(expired, idle_.end());
    handOutSlotsLocked();
  }
}

void Pool::trimIdleLocked(std::vector<std::unique_ptr<Conn>>& toClose) {
  while (static_cast<int>(idle_.size()) > maxIdle_) {
    // The least recently used go first.
    toClose.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --numOpen_;
    ++maxIdleClosed_;
  }
  handOutSlotsLocked();
}

bool Pool::expiredLocked(const Conn& conn) const {
  return maxLifetime_.count() > 0 &&
         std::chrono::steady_clock::now() - conn.createdAt > maxLifetime_;
}

// Lets waiting callers dial while the open limit allows it: after a connection was dropped, a
// dial failed or the limit was raised.
void Pool::handOutSlotsLocked() {
  while (!waiters_.empty() && (maxOpen_ <= 0 || numOpen_ < maxOpen_)) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    ++numOpen_;
    w->mayDial = true;
    w->done = true;
    w->cv.notify_one();
  }
}

Result<std::unique_ptr<Pool::Conn>> Pool::dial() {
  auto driverConn = connector_->Connect();
  if (!driverConn.Ok()) {
    std::lock_guard lock(mu_);
    --numOpen_;
    handOutSlotsLocked();
    return driverConn.Err();
  }
  auto conn = std::make_unique<Conn>();
  conn->driver = std::move(*driverConn);
  conn->createdAt = std::chrono::steady_clock::now();
  bool closedMeanwhile = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      --numOpen_;
      closedMeanwhile = true;
    }
  }
  if (closedMeanwhile) {
    return ErrDBClosed();
  }
  return conn;
}

Result<std::unique_ptr<Pool::Conn>> Pool::acquire(bool alwaysNew) {
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) {
      return ErrDBClosed();
    }
    if (!alwaysNew && !idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      if (expiredLocked(*conn)) {
        --numOpen_;
        ++maxLifetimeClosed_;
        lock.unlock();
        conn.reset();  // closing talks to the server: never under the lock
        lock.lock();
        continue;
      }
      lock.unlock();
      if (conn->driver->IsAlive()) {
        return conn;
      }
      release(std::move(conn), true);
      lock.lock();
      continue;
    }
    if (maxOpen_ <= 0 || numOpen_ < maxOpen_) {
      ++numOpen_;
      lock.unlock();
      return dial();
    }
    Waiter w;
    waiters_.push_back(&w);
    ++waitCount_;
    w.cv.wait(lock, [&] { return w.done; });
    if (!w.err.Ok()) {
      return w.err;
    }
    if (w.mayDial) {
      lock.unlock();
      return dial();
    }
    std::unique_ptr<Conn> conn = std::move(w.conn);
    lock.unlock();
    // A handed-over connection was just in use, so it is as alive as a connection can be
    // known to be; a dead one fails its statement and is dropped like any other.
    return conn;
  }
}

void Pool::release(std::unique_ptr<Conn> conn, bool drop) {
  if (!conn->driver->IsValid()) {
    drop = true;
  }
  {
    std::lock_guard lock(mu_);
    if (!drop && !closed_ && expiredLocked(*conn)) {
      drop = true;
      ++maxLifetimeClosed_;
    }
    if (!drop && !closed_) {
      if (!waiters_.empty()) {
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->conn = std::move(conn);
        w->done = true;
        w->cv.notify_one();
        return;
      }
      if (static_cast<int>(idle_.size()) < maxIdle_) {
        conn->reused = true;
        idle_.push_back(std::move(conn));
        return;
      }
      ++maxIdleClosed_;
    }
    --numOpen_;
    handOutSlotsLocked();
  }
  conn.reset();
}

Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return {};
    }
    closed_ = true;
    toClose.swap(idle_);
    numOpen_ -= static_cast<int>(toClose.size());
    for (Waiter* w : waiters_) {
      w->err = ErrDBClosed();
      w->done = true;
      w->cv.notify_one();
    }
    waiters_.clear();
  }
  return {};
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.MaxOpenConnections = maxOpen_;
  s.OpenConnections = numOpen_;
  s.Idle = static_cast<int>(idle_.size());
  s.InUse = numOpen_ - s.Idle;
  s.WaitCount = waitCount_;
  s.MaxIdleClosed = maxIdleClosed_;
  s.MaxLifetimeClosed = maxLifetimeClosed_;
  return s;
}

template <class R, class F>
Result<R> Pool::withRetry(F attempt) {
  for (int i = 0; i <= kMaxBadConnRetries; ++i) {
    const bool alwaysNew = i == kMaxBadConnRetries;
    auto conn = acquire(alwaysNew);
    if (!conn.Ok()) {
      return conn.Err();
    }
    std::unique_ptr<Conn> c = std::move(*conn);
    Result<R> r = attempt(c);  // takes the connection when it keeps it (open rows)
    if (!r.Ok() && lib::base::Is(r.Err(), ErrBadConn()) && !alwaysNew) {
      release(std::move(c), true);
      continue;
    }
    if (c != nullptr) {
      release(std::move(c), false);
    }
    return r;
  }
  return ErrBadConn();  // not reached: the last attempt returns
}

Error Pool::Ping() {
  auto r = withRetry<bool>([](std::unique_ptr<Conn>& c) -> Result<bool> {
    if (Error err = c->driver->Ping(); !err.Ok()) {
      return err;
    }
    return true;
  });
  return r.Err();
}

Result<ExecResult> Pool::ExecArgs(std::string_view query, std::span<const Value> args) {
  return withRetry<ExecResult>(
      [&](std::unique_ptr<Conn>& c) { return c->driver->Exec(query, args); });
}

// ---------------------------------------------------------------------------------------------
// Rows

struct Rows::State {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Pool::Conn> conn;
  std::unique_ptr<DriverRows> rows;
  std::vector<Value> row;
  bool hasRow = false;
  bool closed = false;
  Error err;
};

Rows::Rows(std::unique_ptr<State> state) : s_(std::move(state)) {}

Rows::Rows(Rows&&) noexcept = default;

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    (void)Close();
    s_ = std::move(other.s_);
  }
  return *this;
}

Rows::~Rows() {
  (void)Close();
}

Result<Rows> Pool::QueryArgs(std::string_view query, std::span<const Value> args) {
  return withRetry<Rows>([&](std::unique_ptr<Conn>& c) -> Result<Rows> {
    auto driverRows = c->driver->Query(query, args);
    if (!driverRows.Ok()) {
      return driverRows.Err();
    }
    auto state = std::make_unique<Rows::State>();
    state->pool = shared_from_this();
    state->rows = std::move(*driverRows);
    state->row.resize(state->rows->Columns().size());
    state->conn = std::move(c);
    return Rows(std::move(state));
  });
}

Row Pool::QueryRowArgs(std::string_view query, std::span<const Value> args) {
  return Row(QueryArgs(query, args));
}

Result<std::vector<std::string>> Rows::Columns() const {
  if (s_ == nullptr || s_->closed) {
    return ErrRowsClosed();
  }
  std::vector<std::string> names;
  for (const ColumnType& c : s_->rows->Columns()) {
    names.push_back(c.Name);
  }
  return names;
}

Result<std::vector<ColumnType>> Rows::ColumnTypes() const {
  if (s_ == nullptr || s_->closed) {
    return ErrRowsClosed();
  }
  return s_->rows->Columns();
}

bool Rows::Next() {
  if (s_ == nullptr || s_->closed) {
    return false;
  }
  s_->hasRow = s_->rows->Next(s_->row);
  if (!s_->hasRow) {
    s_->err = s_->rows->Err();
    (void)Close();
  }
  return s_->hasRow;
}

Error Rows::Scan(std::span<const ScanDest> dests) {
  if (s_ == nullptr || s_->closed) {
    return ErrRowsClosed();
  }
  if (!s_->hasRow) {
    return Error("sql: Scan called without calling Next");
  }
  if (dests.size() != s_->row.size()) {
    return Error("sql: expected " + std::to_string(s_->row.size()) +
                 " destination arguments in Scan, not " + std::to_string(dests.size()));
  }
  for (std::size_t i = 0; i < dests.size(); ++i) {
    if (Error err = dests[i].Assign(s_->row[i]); !err.Ok()) {
      return Error("sql: Scan error on column index " + std::to_string(i) + ", name \"" +
                   s_->rows->Columns()[i].Name + "\": " + err.Message());
    }
  }
  return {};
}

std::span<const Value> Rows::Values() const {
  if (s_ == nullptr || s_->closed || !s_->hasRow) {
    return {};
  }
  return s_->row;
}

Error Rows::Err() const {
  return s_ == nullptr ? Error() : s_->err;
}

Error Rows::Close() {
  if (s_ == nullptr || s_->closed) {
    return {};
  }
  s_->closed = true;
  s_->hasRow = false;
  Error err = s_->rows->Close();
  s_->rows.reset();  // the driver rows refer to the connection: gone before it is handed on
  s_->pool->release(std::move(s_->conn), false);
  s_->pool.reset();
  return err;
}

Error Row::Scan(std::span<const ScanDest> dests) {
  if (!rows_.Ok()) {
    return rows_.Err();
  }
  Rows& rows = *rows_;
  if (!rows.Next()) {
    Error err = rows.Err();
    return err.Ok() ? ErrNoRows() : err;
  }
  Error err = rows.Scan(dests);
  Error closeErr = rows.Close();
  if (!err.Ok()) {
    return err;
  }
  return closeErr;
}

}  // namespace lib::sql
