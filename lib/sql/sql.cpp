#include "lib/sql/sql.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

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

// Tells the calling thread from the others.
const void* thisThread() {
  static thread_local const char token = 0;
  return &token;
}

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

namespace pool_detail {

// The pool proper. Idle connections refer to it as well; Close (run when the Pool goes) closes
// them, which ends that circle.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(std::shared_ptr<Connector> connector) : connector_(std::move(connector)) {}

  void SetMaxIdleConns(int n);
  void SetMaxOpenConns(int n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void Close();
  PoolStats Stats() const;

  Result<std::unique_ptr<Conn>> Acquire(bool alwaysNew);
  // Gives the connection back; `drop` closes it instead of keeping it. A connection to close
  // is handed back to the caller, who lets it go after this call: it may hold the last
  // reference to this Core.
  [[nodiscard]] std::unique_ptr<Conn> Release(std::unique_ptr<Conn> conn, bool drop);

 private:
  // A caller blocked for a connection. Release hands it either a connection or the right to
  // dial one (the open count already includes it).
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Conn> conn;
    bool mayDial = false;
    bool done = false;
    Error err;
  };
  struct IdleConn {
    const void* owner;  // the thread that gave it back
    std::unique_ptr<Conn> conn;
  };

  Result<std::unique_ptr<Conn>> dial();
  bool expiredLocked(const Conn& conn) const;
  void handOutSlotsLocked();
  void trimIdleLocked(std::vector<std::unique_ptr<Conn>>& toClose);

  const std::shared_ptr<Connector> connector_;
  mutable std::mutex mu_;
  std::vector<IdleConn> idle_;               // guarded by mu_; most recently used last
  std::deque<Waiter*> waiters_;              // guarded by mu_; oldest first
  int numOpen_ = 0;                          // guarded by mu_; dialling counts as open
  int maxIdle_ = 2;                          // guarded by mu_
  int maxOpen_ = 0;                          // guarded by mu_
  std::chrono::nanoseconds maxLifetime_{0};  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  std::int64_t waitCount_ = 0;               // guarded by mu_
  std::int64_t maxIdleClosed_ = 0;           // guarded by mu_
  std::int64_t maxLifetimeClosed_ = 0;       // guarded by mu_
};

void Core::SetMaxIdleConns(int n) {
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

void Core::SetMaxOpenConns(int n) {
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

void Core::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    maxLifetime_ = d.count() > 0 ? d : std::chrono::nanoseconds(0);
    auto expired = std::stable_partition(
        idle_.begin(), idle_.end(), [&](const IdleConn& c) { return !expiredLocked(*c.conn); });
    for (auto it = expired; it != idle_.end(); ++it) {
      toClose.push_back(std::move(it->conn));
      --numOpen_;
      ++maxLifetimeClosed_;
    }
    idle_.erase(expired, idle_.end());
    handOutSlotsLocked();
  }
}

void Core::trimIdleLocked(std::vector<std::unique_ptr<Conn>>& toClose) {
  while (static_cast<int>(idle_.size()) > maxIdle_) {
    // The least recently used go first.
    toClose.push_back(std::move(idle_.front().conn));
    idle_.erase(idle_.begin());
    --numOpen_;
    ++maxIdleClosed_;
  }
  handOutSlotsLocked();
}

bool Core::expiredLocked(const Conn& conn) const {
  return maxLifetime_.count() > 0 &&
         std::chrono::steady_clock::now() - conn.createdAt > maxLifetime_;
}

// Lets waiting callers dial while the open limit allows it: after a connection was dropped, a
// dial failed or the limit was raised.
void Core::handOutSlotsLocked() {
  while (!waiters_.empty() && (maxOpen_ <= 0 || numOpen_ < maxOpen_)) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    ++numOpen_;
    w->mayDial = true;
    w->done = true;
    w->cv.notify_one();
  }
}

Result<std::unique_ptr<Conn>> Core::dial() {
  auto driverConn = connector_->Connect();
  if (!driverConn.Ok()) {
    std::lock_guard lock(mu_);
    --numOpen_;
    handOutSlotsLocked();
    return driverConn.Err();
  }
  auto conn = std::make_unique<Conn>();
  conn->driver = std::move(*driverConn);
  conn->core = shared_from_this();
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

Result<std::unique_ptr<Conn>> Core::Acquire(bool alwaysNew) {
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) {
      return ErrDBClosed();
    }
    if (!alwaysNew && !idle_.empty()) {
      // The connection this thread gave back last, when it is idle; else the most recently
      // used one. A connection that stays with its thread keeps its socket, the server thread
      // at the other end and its statements warm on that thread's processor, where one handed
      // from thread to thread at every statement costs each of them more than the pool does.
      const void* me = thisThread();
      auto pick = std::find_if(idle_.rbegin(), idle_.rend(),
                               [&](const IdleConn& c) { return c.owner == me; });
      if (pick == idle_.rend()) {
        pick = idle_.rbegin();
      }
      std::unique_ptr<Conn> conn = std::move(pick->conn);
      idle_.erase(std::next(pick).base());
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
      conn = Release(std::move(conn), true);
      conn.reset();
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

std::unique_ptr<Conn> Core::Release(std::unique_ptr<Conn> conn, bool drop) {
  if (!conn->driver->IsValid()) {
    drop = true;
  }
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
      return nullptr;
    }
    if (static_cast<int>(idle_.size()) < maxIdle_) {
      conn->reused = true;
      idle_.push_back({thisThread(), std::move(conn)});
      return nullptr;
    }
    ++maxIdleClosed_;
  }
  --numOpen_;
  handOutSlotsLocked();
  return conn;  // closed by the caller, outside the lock
}

void Core::Close() {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    for (IdleConn& c : idle_) {
      toClose.push_back(std::move(c.conn));
    }
    idle_.clear();
    numOpen_ -= static_cast<int>(toClose.size());
    for (Waiter* w : waiters_) {
      w->err = ErrDBClosed();
      w->done = true;
      w->cv.notify_one();
    }
    waiters_.clear();
  }
}

PoolStats Core::Stats() const {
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

}  // namespace pool_detail

using pool_detail::Conn;

Pool::Pool(std::shared_ptr<Connector> connector)
    : core_(std::make_shared<pool_detail::Core>(std::move(connector))) {}

Pool::~Pool() {
  (void)Close();
}

void Pool::SetMaxIdleConns(int n) {
  core_->SetMaxIdleConns(n);
}

void Pool::SetMaxOpenConns(int n) {
  core_->SetMaxOpenConns(n);
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  core_->SetConnMaxLifetime(d);
}

Error Pool::Close() {
  core_->Close();
  return {};
}

PoolStats Pool::Stats() const {
  return core_->Stats();
}

template <class R, class F>
Result<R> Pool::withRetry(F attempt) {
  for (int i = 0; i <= kMaxBadConnRetries; ++i) {
    const bool alwaysNew = i == kMaxBadConnRetries;
    auto conn = core_->Acquire(alwaysNew);
    if (!conn.Ok()) {
      return conn.Err();
    }
    std::unique_ptr<Conn> c = std::move(*conn);
    Result<R> r = attempt(c);  // takes the connection when it keeps it (open rows)
    if (!r.Ok() && lib::base::Is(r.Err(), ErrBadConn()) && !alwaysNew) {
      c = core_->Release(std::move(c), true);
      continue;
    }
    if (c != nullptr) {
      c = core_->Release(std::move(c), false);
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

Rows::Rows(std::unique_ptr<Conn> conn, DriverRows* rows) : conn_(std::move(conn)), rows_(rows) {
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
  return withRetry<Rows>([&](std::unique_ptr<Conn>& c) -> Result<Rows> {
    auto driverRows = c->driver->Query(query, args);
    if (!driverRows.Ok()) {
      return driverRows.Err();
    }
    return Rows(std::move(c), *driverRows);
  });
}

Row Pool::QueryRowArgs(std::string_view query, std::span<const Value> args) {
  return Row(QueryArgs(query, args));
}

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
  Error err = rows_->Close();
  rows_ = nullptr;  // the connection's own: done with before the connection is handed on
  pool_detail::Core& core = *conn_->core;
  // A connection to close may hold the last reference to the pool: it goes after release.
  const std::unique_ptr<Conn> closing = core.Release(std::move(conn_), false);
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
