#include "lib/sql/mysql_driver.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <time.h>

#include "lib/net/socket.h"
#include "lib/sql/mysql_dsn.h"
#include "lib/sql/mysql_time.h"

namespace lib::sql {

using lib::base::Error;
using lib::base::Result;

namespace {

// Prepared statements kept per connection. The server's own limit (max_prepared_stmt_count,
// 16382 by default) is shared by all connections, so this stays small.
constexpr std::size_t kStmtCacheSize = 64;
constexpr unsigned long kMinFetchBuffer = 32;
constexpr unsigned long kMaxInitialFetchBuffer = 4096;

// The Connector/C handles, each freed once by its owner through the library's call for it.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* h) const {
    (void)Free(h);
  }
};
using MysqlHandle = std::unique_ptr<MYSQL, FreeWith<&mysql_close>>;
using StmtHandle = std::unique_ptr<MYSQL_STMT, FreeWith<&mysql_stmt_close>>;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// When a statement must be done by: its start plus the data source's statement time-out.
struct Deadline {
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point at = kNever;
  milliseconds after{0};  // the time-out it was made from, for the error

  // None for 0; one beyond what the clock can count is as good as none.
  static Deadline After(milliseconds timeout) {
    if (timeout.count() <= 0) {
      return {};
    }
    const Clock::time_point now = Clock::now();
    const auto room = std::chrono::duration_cast<milliseconds>(kNever - now);
    return {timeout < room ? now + timeout : kNever, timeout};
  }
  bool Passed() const { return at != kNever && Clock::now() >= at; }
};

// What the I/O wait hook saw on this thread. Connector/C does a connection's I/O on the thread
// that calls it, and a connection serves one thread at a time, so a thread-local record is the
// connection's own for the duration of a call.
struct WaitWatch {
  bool dialling = false;     // inside Connect: every socket waited on is checked
  lib::base::Error refused;  // the dialled socket turned out connected to itself
  Deadline deadline;         // of the statement the current call belongs to
  bool timedOut = false;     // a wait of the current call ran out of time
  bool timedOutReading = false;
  bool pastDeadline = false;  // ... and it was the statement's deadline that ended it
  int timeoutMs = 0;
};
thread_local WaitWatch tWatch;

// poll() on one socket until `until` (kNever: for ever), at least once, across interrupts and
// waits longer than one poll() can take.
int pollUntil(pollfd& p, Clock::time_point until) {
  constexpr int kLongestPoll = std::numeric_limits<int>::max();
  for (;;) {
    int waitMs = -1;
    if (until != Deadline::kNever) {
      const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<milliseconds::rep>(left, 0, kLongestPoll));
    }
    const int rc = ::poll(&p, 1, waitMs);
    if (rc > 0 || (rc < 0 && errno != EINTR) || (rc == 0 && waitMs < kLongestPoll)) {
      return rc;
    }
  }
}

// Connector/C dials inside mysql_real_connect and gives no socket to its caller before it has
// read the server's greeting. The one place where our code meets the socket in between is the
// I/O wait hook (MARIADB_OPT_IO_WAIT), which stands in for the library's own poll(): it runs
// whenever a socket operation would block, the dial itself included, and at the latest before
// the greeting arrives, since nothing can be read from a freshly connected socket until the
// server speaks. A self-connected socket never has a greeting to read, so the hook is always
// reached on one, and refusing it there fails the dial at once instead of after the connect
// time-out. The same hook ends every wait of a statement at the statement's deadline, and notes
// when a wait runs out of time, which the library itself reports only as a lost connection.
int waitIo(my_socket fd, my_bool isRead, int timeoutMs) {
  WaitWatch& watch = tWatch;
  if (watch.dialling) {
    if (lib::base::Error err = lib::net::RefuseSelfConnect(fd); !err.Ok()) {
      watch.refused = err;
      errno = ECONNREFUSED;
      return -1;
    }
  }
  pollfd p{};
  p.fd = fd;
  p.events = isRead ? POLLIN : POLLOUT;
  // The wait ends at the library's time-out or at the statement's deadline, whichever is first.
  // A clock read costs little beside the poll() it comes with.
  Clock::time_point until = Deadline::kNever;
  bool deadlineFirst = false;
  bool pastDeadline = false;
  if (timeoutMs >= 0 || watch.deadline.at != Deadline::kNever) {
    const Clock::time_point now = Clock::now();
    if (timeoutMs >= 0) {
      until = now + milliseconds(timeoutMs);
    }
    deadlineFirst = watch.deadline.at <= until;
    pastDeadline = watch.deadline.at <= now;
    until = std::min(until, watch.deadline.at);
  }
  const int rc = pastDeadline ? 0 : pollUntil(p, until);
  if (rc == 0) {
    watch.timedOut = true;
    watch.timedOutReading = isRead != 0;
    watch.pastDeadline = deadlineFirst;
    watch.timeoutMs = timeoutMs;
  }
  return rc;
}

std::string durationText(milliseconds::rep ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// Errors after which the connection cannot be trusted with another statement.
bool isConnectionError(unsigned int code) {
  return (code >= 2000 && code < 3000) || code == ER_CONNECTION_KILLED ||
         code == ER_SERVER_SHUTDOWN;
}

Error makeError(unsigned int code, const char* sqlState, const char* message) {
  char head[64];
  std::snprintf(head, sizeof head, "Error %u (%s): ", code,
                sqlState != nullptr && *sqlState != '\0' ? sqlState : "HY000");
  return Error(
      isConnectionError(code) ? lib::base::ErrorKind::kConnection : lib::base::ErrorKind::kOther,
      std::string(head) + (message != nullptr ? message : ""));
}

// A failure of the call in progress on this thread; the library's words for a wait that ran
// out of time ("Lost connection ...") get the reason added.
Error failure(unsigned int code, const char* sqlState, const char* message) {
  Error err = makeError(code, sqlState, message);
  const WaitWatch& watch = tWatch;
  if (watch.timedOut && isConnectionError(code)) {
    if (watch.pastDeadline) {
      return Error(lib::base::ErrorKind::kTimeout, err.Message() + ": statement timed out after " +
                                                       durationText(watch.deadline.after.count()));
    }
    return Error(lib::base::ErrorKind::kTimeout,
                 err.Message() + ": " + (watch.timedOutReading ? "read" : "write") +
                     " timed out after " + durationText(watch.timeoutMs));
  }
  return err;
}

Error connError(MYSQL* m) {
  return failure(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

// A statement call that lost the connection while reading rows may leave the error on the
// connection only.
bool errorOnConnection(MYSQL_STMT* s) {
  return mysql_stmt_errno(s) == 0 && s->mysql != nullptr && mysql_errno(s->mysql) != 0;
}

unsigned int stmtErrno(MYSQL_STMT* s) {
  return errorOnConnection(s) ? mysql_errno(s->mysql) : mysql_stmt_errno(s);
}

Error stmtError(MYSQL_STMT* s) {
  if (errorOnConnection(s)) {
    return connError(s->mysql);
  }
  return failure(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// The first keyword of a statement, upper case, past blanks, comments and opening brackets.
std::string firstKeyword(std::string_view q) {
  std::size_t i = 0;
  while (i < q.size()) {
    const char c = q[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(') {
      ++i;
    } else if (q.substr(i, 2) == "/*") {
      const std::size_t end = q.find("*/", i + 2);
      i = end == std::string_view::npos ? q.size() : end + 2;
    } else if (q.substr(i, 2) == "--" || c == '#') {
      const std::size_t end = q.find('\n', i);
      i = end == std::string_view::npos ? q.size() : end + 1;
    } else {
      break;
    }
  }
  std::string word;
  while (i < q.size() && std::isalpha(static_cast<unsigned char>(q[i]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(q[i])));
    ++i;
  }
  return word;
}

// Statements that only read: running one again after the server reshaped its result is safe.
bool isReadOnly(std::string_view query) {
  const std::string w = firstKeyword(query);
  return w == "SELECT" || w == "WITH" || w == "SHOW" || w == "VALUES" || w == "TABLE" ||
         w == "DESC" || w == "DESCRIBE" || w == "EXPLAIN";
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

const char* typeName(enum_field_types t, bool isUnsigned) {
  switch (t) {
    case MYSQL_TYPE_TINY:
      return isUnsigned ? "UNSIGNED TINYINT" : "TINYINT";
    case MYSQL_TYPE_SHORT:
      return isUnsigned ? "UNSIGNED SMALLINT" : "SMALLINT";
    case MYSQL_TYPE_INT24:
      return isUnsigned ? "UNSIGNED MEDIUMINT" : "MEDIUMINT";
    case MYSQL_TYPE_LONG:
      return isUnsigned ? "UNSIGNED INT" : "INT";
    case MYSQL_TYPE_LONGLONG:
      return isUnsigned ? "UNSIGNED BIGINT" : "BIGINT";
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_TIME:
      return "TIME";
    case MYSQL_TYPE_DATETIME:
      return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      return "VARCHAR";
    case MYSQL_TYPE_STRING:
      return "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
      return "BLOB";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    case MYSQL_TYPE_NULL:
      return "NULL";
    default:
      return "";
  }
}

// Fetch storage of one result column; the MYSQL_BIND of the column points into it.
struct Column {
  enum Kind { kInteger, kFloat, kDouble, kTime, kBytes };
  Kind kind = kBytes;
  enum_field_types type = MYSQL_TYPE_NULL;
  unsigned int flags = 0;
  unsigned int decimals = 0;
  std::int64_t integer = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME time{};
  std::vector<char> buffer;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool truncated = 0;
};

Column::Kind kindOf(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return Column::kInteger;
    case MYSQL_TYPE_FLOAT:
      return Column::kFloat;
    case MYSQL_TYPE_DOUBLE:
      return Column::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Column::kTime;
    default:
      return Column::kBytes;
  }
}

// A prepared statement with the storage its binds point into: move-only through its handle,
// and kept in a node container so that the binds stay valid.
struct Stmt {
  std::string query;
  StmtHandle stmt;
  std::vector<Column> columns;  // sized once per result shape: the binds point into it
  std::vector<MYSQL_BIND> binds;
  std::vector<ColumnType> types;
  std::vector<MYSQL_BIND> params;  // reused between executions
  bool cached = true;

  bool shapeMatches() const {
    if (stmt->field_count != columns.size()) {
      return false;
    }
    for (unsigned int i = 0; i < stmt->field_count; ++i) {
      const MYSQL_FIELD& f = stmt->fields[i];
      if (f.type != columns[i].type ||
          (f.flags & UNSIGNED_FLAG) != (columns[i].flags & UNSIGNED_FLAG) ||
          f.decimals != columns[i].decimals) {
        return false;
      }
    }
    return true;
  }

  void bindColumn(std::size_t i) {
    Column& c = columns[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &c.isNull;
    b.length = &c.length;
    b.error = &c.truncated;
    switch (c.kind) {
      case Column::kInteger:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        b.is_unsigned = (c.flags & UNSIGNED_FLAG) != 0;
        break;
      case Column::kFloat:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.f;
        break;
      case Column::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
        break;
      case Column::kTime:
        b.buffer_type = c.type;
        b.buffer = &c.time;
        break;
      case Column::kBytes:
        b.buffer_type = MYSQL_TYPE_BLOB;  // raw bytes, no conversion
        b.buffer = c.buffer.data();
        b.buffer_length = c.buffer.size();
        break;
    }
  }

  // Describes and binds the current result shape.
  void describe() {
    const unsigned int n = stmt->field_count;
    columns.assign(n, Column{});
    binds.assign(n, MYSQL_BIND{});
    types.assign(n, ColumnType{});
    for (unsigned int i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = stmt->fields[i];
      Column& c = columns[i];
      c.type = f.type;
      c.flags = f.flags;
      c.decimals = f.decimals;
      c.kind = kindOf(f.type);
      if (c.kind == Column::kBytes) {
        c.buffer.resize(
            std::clamp<unsigned long>(f.length + 1, kMinFetchBuffer, kMaxInitialFetchBuffer));
      }
      bindColumn(i);
      ColumnType& t = types[i];
      t.Name.assign(f.name, f.name_length);
      t.Unsigned = (f.flags & UNSIGNED_FLAG) != 0;
      t.DatabaseTypeName = typeName(f.type, t.Unsigned);
      if (t.DatabaseTypeName == "BLOB" && f.charsetnr != 63) {
        t.DatabaseTypeName = "TEXT";  // 63 is the binary character set
      }
      t.Nullable = (f.flags & NOT_NULL_FLAG) == 0;
      t.Length = static_cast<std::int64_t>(f.length);
      t.Decimals = static_cast<int>(f.decimals);
    }
  }
};

// A call into the library that may do I/O, for its duration: time-outs seen by earlier calls
// are not its own, and its waits end at the deadline of the statement it belongs to, if any.
class Call {
 public:
  explicit Call(const Deadline& deadline = {}) {
    tWatch.timedOut = false;
    tWatch.pastDeadline = false;
    tWatch.deadline = deadline;
  }
  ~Call() { tWatch.deadline = {}; }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

class MysqlConn;

class MysqlRows final : public DriverRows {
 public:
  explicit MysqlRows(MysqlConn* conn) : conn_(conn) {}
  // Starts the rows of a statement, which are read by `deadline`; nullptr for a statement
  // without a result set.
  MysqlRows* Open(Stmt* stmt, const Deadline& deadline) {
    stmt_ = stmt;
    deadline_ = deadline;
    done_ = false;
    err_ = {};
    return this;
  }
  const std::vector<ColumnType>& Columns() const override {
    static const std::vector<ColumnType> none;
    return stmt_ != nullptr ? stmt_->types : none;
  }
  bool Next(std::vector<Value>& row) override;
  Error Err() const override { return err_; }
  Error Close() override;

 private:
  bool fail(MYSQL_STMT* st);
  bool failPastDeadline();

  MysqlConn* const conn_;
  Stmt* stmt_ = nullptr;  // nullptr for a statement without a result set
  Deadline deadline_;
  bool done_ = false;
  Error err_;
};

class MysqlConn final : public DriverConn {
 public:
  MysqlConn(MysqlHandle mysql, milliseconds statementTimeout)
      : mysql_(std::move(mysql)), statementTimeout_(statementTimeout) {}
  MysqlConn(MysqlConn&&) = delete;  // its rows point back to it
  MysqlConn& operator=(MysqlConn&&) = delete;

  Result<DriverRows*> Query(std::string_view query, std::span<const Value> args) override {
    const Deadline deadline = Deadline::After(statementTimeout_);
    Call call(deadline);
    auto stmt = execute(query, args);
    if (!stmt.Ok()) {
      return stmt.Err();
    }
    Stmt* s = *stmt;
    MYSQL_STMT* st = s->stmt.get();
    if (st->field_count == 0) {
      return rows_.Open(nullptr, deadline);
    }
    if (!s->shapeMatches()) {
      s->describe();  // the server re-prepared it after a schema change
    }
    if (mysql_stmt_bind_result(st, s->binds.data()) != 0) {
      Error err = stmtError(st);
      (void)finishResults(s);
      return err;
    }
    return rows_.Open(s, deadline);
  }

  Result<ExecResult> Exec(std::string_view query, std::span<const Value> args) override {
    Call call(Deadline::After(statementTimeout_));
    auto stmt = execute(query, args);
    if (!stmt.Ok()) {
      return stmt.Err();
    }
    Stmt* s = *stmt;
    const auto affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(s->stmt.get()));
    const auto insertId = static_cast<std::int64_t>(mysql_stmt_insert_id(s->stmt.get()));
    if (Error err = finishResults(s); !err.Ok()) {
      return err;
    }
    return ExecResult(insertId, affected);
  }

  Error Ping() override {
    Call call;
    if (mysql_ping(mysql_.get()) != 0) {
      noteError(mysql_errno(mysql_.get()));
      return connError(mysql_.get());
    }
    used_ = true;
    return {};
  }

  bool IsAlive() override {
    if (broken_) {
      return false;
    }
    // An idle connection has nothing to read: readable means the server closed it (or sent
    // its last words before doing so).
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(mysql_.get()));
    p.events = POLLIN;
    if (p.fd < 0 || ::poll(&p, 1, 0) > 0) {
      broken_ = true;
      return false;
    }
    return true;
  }

  bool IsValid() const override { return !broken_; }

  void noteError(unsigned int code) {
    if (isConnectionError(code)) {
      broken_ = true;
    }
  }

  // Gives the connection up in the middle of a reply: whatever it would still read or send
  // fails at once, its closing included.
  void cancel() {
    broken_ = true;
    (void)mariadb_cancel(mysql_.get());
  }

  // Discards the rest of the results of `s` so the connection can take the next command.
  Error finishResults(Stmt* s) {
    Error err;
    MYSQL_STMT* st = s->stmt.get();
    if (mysql_stmt_free_result(st) != 0) {
      err = stmtError(st);
      noteError(stmtErrno(st));
    }
    while (err.Ok() && mysql_stmt_more_results(st)) {
      const int rc = mysql_stmt_next_result(st);
      if (rc > 0) {
        err = stmtError(st);
        noteError(stmtErrno(st));
        break;
      }
      if (rc < 0) {
        break;
      }
      if (mysql_stmt_free_result(st) != 0) {
        err = stmtError(st);
        noteError(stmtErrno(st));
      }
    }
    if (!err.Ok()) {
      evict(s);
    }
    return err;
  }

  void evict(Stmt* s) {
    if (!s->cached) {
      if (oneShot_.get() == s) {
        oneShot_.reset();
      }
      return;
    }
    auto it = index_.find(s->query);
    if (it != index_.end()) {
      cache_.erase(it->second);
      index_.erase(it);
    }
  }

 private:
  using Cache = std::list<Stmt>;

  // Before anything ran on this connection a failure is the real one; afterwards a connection
  // failure before execution means the server dropped an idle connection: try another. Not
  // after a wait that ran out of time, though: the server is stuck rather than gone, and
  // another connection would only wait as long again.
  Error beforeExecution(Error err, unsigned int code) {
    noteError(code);
    if (used_ && isConnectionError(code) && !tWatch.timedOut) {
      return ErrBadConn();
    }
    return err;
  }

  Result<Stmt*> prepared(std::string_view query) {
    // Workers repeat one statement: the most recent one is found without hashing the text.
    if (!cache_.empty() && cache_.front().query == query) {
      return &cache_.front();
    }
    if (auto it = index_.find(query); it != index_.end()) {
      cache_.splice(cache_.begin(), cache_, it->second);  // most recently used first
      return &*it->second;
    }
    for (int attempt = 0;; ++attempt) {
      StmtHandle st(mysql_stmt_init(mysql_.get()));
      if (st == nullptr) {
        return beforeExecution(connError(mysql_.get()), mysql_errno(mysql_.get()));
      }
      if (mysql_stmt_prepare(st.get(), query.data(), query.size()) == 0) {
        if (firstKeyword(query) == "CALL") {
          // A procedure may answer each call with results of another shape: prepared anew
          // every time, never kept.
          oneShot_ = std::make_unique<Stmt>();
          oneShot_->query = std::string(query);
          oneShot_->stmt = std::move(st);
          oneShot_->cached = false;
          oneShot_->describe();
          return oneShot_.get();
        }
        if (cache_.size() >= kStmtCacheSize) {
          index_.erase(cache_.back().query);
          cache_.pop_back();
        }
        cache_.emplace_front();
        Stmt& s = cache_.front();
        s.query = std::string(query);
        s.stmt = std::move(st);
        s.describe();
        index_.emplace(s.query, cache_.begin());
        return &s;
      }
      const unsigned int code = stmtErrno(st.get());
      Error err = stmtError(st.get());
      st.reset();
      if (code == ER_MAX_PREPARED_STMT_COUNT_REACHED && attempt == 0 && !cache_.empty()) {
        // Give our own statements back to the server and try once more.
        index_.clear();
        cache_.clear();
        continue;
      }
      return beforeExecution(std::move(err), code);
    }
  }

  Result<Stmt*> execute(std::string_view query, std::span<const Value> args) {
    if (broken_) {
      return ErrBadConn();
    }
    for (int attempt = 0;; ++attempt) {
      auto prep = prepared(query);
      if (!prep.Ok()) {
        return prep.Err();
      }
      Stmt* s = *prep;
      MYSQL_STMT* st = s->stmt.get();
      const unsigned long want = mysql_stmt_param_count(st);
      if (want != args.size()) {
        return Error("sql: expected " + std::to_string(want) + " arguments, got " +
                     std::to_string(args.size()));
      }
      if (want > 0) {
        s->params.assign(want, MYSQL_BIND{});
        for (std::size_t i = 0; i < args.size(); ++i) {
          bindParam(s->params[i], args[i]);
        }
        if (mysql_stmt_bind_param(st, s->params.data()) != 0) {
          Error err = stmtError(st);
          evict(s);
          return err;
        }
      }
      if (mysql_stmt_execute(st) == 0) {
        used_ = true;
        return s;
      }
      const unsigned int code = stmtErrno(st);
      Error err = stmtError(st);
      evict(s);
      if (code == CR_NEW_STMT_METADATA) {
        // A schema change reshaped the result of a kept statement, and the client refuses the
        // result. A read runs once more, freshly prepared; anything else reports the failure,
        // and the connection, whose reply was left half read, is not trusted again.
        if (attempt == 0 && isReadOnly(query)) {
          continue;
        }
        broken_ = true;
        return err;
      }
      noteError(code);
      return err;
    }
  }

  static void bindParam(MYSQL_BIND& b, const Value& v) {
    // The bind points into the caller's values, which outlive the execution.
    const auto point = [&](enum_field_types type, const void* p) {
      b.buffer_type = type;
      b.buffer = const_cast<void*>(p);
    };
    std::visit(Overloaded{
                   [&](const std::monostate&) { b.buffer_type = MYSQL_TYPE_NULL; },
                   [&](const std::int64_t& n) { point(MYSQL_TYPE_LONGLONG, &n); },
                   [&](const std::uint64_t& n) {
                     point(MYSQL_TYPE_LONGLONG, &n);
                     b.is_unsigned = 1;
                   },
                   [&](const float& f) { point(MYSQL_TYPE_FLOAT, &f); },
                   [&](const double& d) { point(MYSQL_TYPE_DOUBLE, &d); },
                   [&](const bool& flag) {
                     static_assert(sizeof(bool) == 1);
                     point(MYSQL_TYPE_TINY, &flag);
                   },
                   [&](const std::string& text) {
                     point(MYSQL_TYPE_STRING, text.data());
                     b.buffer_length = text.size();
                   },
                   [&](const Bytes& bytes) {
                     point(MYSQL_TYPE_BLOB, bytes.data());
                     b.buffer_length = bytes.size();
                   },
               },
               v);
  }

  // Declared first, so destroyed last: the statements are closed through the connection.
  MysqlHandle mysql_;
  Cache cache_;  // most recently used first
  std::unordered_map<std::string, Cache::iterator, StringHash, std::equal_to<>> index_;
  std::unique_ptr<Stmt> oneShot_;  // the last statement that is not kept
  MysqlRows rows_{this};           // the rows of the statement in progress
  const milliseconds statementTimeout_;
  bool broken_ = false;
  bool used_ = false;
};

static_assert(!std::is_copy_constructible_v<Stmt> && !std::is_copy_constructible_v<MysqlConn>,
              "a class that frees a handle must not be copyable");

bool MysqlRows::fail(MYSQL_STMT* st) {
  err_ = stmtError(st);
  conn_->noteError(stmtErrno(st));
  done_ = true;
  return false;
}

// Rows that arrived ahead of being read are fetched without a wait, so the wait hook alone would
// let a statement whose rows keep coming read on past its deadline. It fails in the words of
// one that the hook stopped.
bool MysqlRows::failPastDeadline() {
  tWatch.timedOut = true;
  tWatch.pastDeadline = true;
  err_ = failure(CR_SERVER_LOST, "HY000", "Lost connection to server during query");
  conn_->cancel();
  done_ = true;
  return false;
}

bool MysqlRows::Next(std::vector<Value>& row) {
  if (done_ || stmt_ == nullptr) {
    return false;
  }
  Call call(deadline_);
  if (deadline_.Passed()) {
    return failPastDeadline();
  }
  MYSQL_STMT* st = stmt_->stmt.get();
  const int rc = mysql_stmt_fetch(st);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (rc == 1) {
    return fail(st);
  }
  if (rc == MYSQL_DATA_TRUNCATED) {
    bool rebind = false;
    for (std::size_t i = 0; i < stmt_->columns.size(); ++i) {
      Column& c = stmt_->columns[i];
      if (c.kind != Column::kBytes || !c.truncated || c.isNull) {
        continue;
      }
      // Grow to the full value and fetch the column again; later rows use the larger buffer.
      c.buffer.resize(c.length);
      MYSQL_BIND b = stmt_->binds[i];
      b.buffer = c.buffer.data();
      b.buffer_length = c.buffer.size();
      if (mysql_stmt_fetch_column(st, &b, static_cast<unsigned int>(i), 0) != 0) {
        return fail(st);
      }
      stmt_->bindColumn(i);
      rebind = true;
    }
    if (rebind && mysql_stmt_bind_result(st, stmt_->binds.data()) != 0) {
      return fail(st);
    }
  }
  const auto bytesOf = [](Value& v) -> Bytes& {
    Bytes* b = std::get_if<Bytes>(&v);
    return b != nullptr ? *b : v.emplace<Bytes>();
  };
  for (std::size_t i = 0; i < stmt_->columns.size(); ++i) {
    const Column& c = stmt_->columns[i];
    Value& v = row[i];
    if (c.isNull) {
      v = std::monostate{};
      continue;
    }
    switch (c.kind) {
      case Column::kInteger:
        if ((c.flags & UNSIGNED_FLAG) != 0 && c.integer < 0) {
          v = static_cast<std::uint64_t>(c.integer);  // above the signed range
        } else {
          v = c.integer;
        }
        break;
      case Column::kFloat:
        v = c.f;
        break;
      case Column::kDouble:
        v = c.d;
        break;
      case Column::kTime: {
        const TimeText text = FormatMysqlTime(c.time, c.type, c.decimals);
        bytesOf(v).assign(text.View().begin(), text.View().end());
        break;
      }
      case Column::kBytes: {
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.buffer.data());
        bytesOf(v).assign(data, data + std::min<std::size_t>(c.length, c.buffer.size()));
        break;
      }
    }
  }
  return true;
}

Error MysqlRows::Close() {
  if (stmt_ == nullptr) {
    return {};
  }
  Call call(deadline_);
  Stmt* s = stmt_;
  stmt_ = nullptr;
  return conn_->finishResults(s);
}

class MysqlConnector final : public Connector {
 public:
  explicit MysqlConnector(MysqlConfig cfg) : cfg_(std::move(cfg)) {}

  Result<std::unique_ptr<DriverConn>> Connect() override {
    std::vector<std::string> charsets = cfg_.Charsets;
    if (charsets.empty()) {
      charsets.emplace_back("utf8mb4");
    }
    Error lastErr;
    for (const std::string& charset : charsets) {
      MysqlHandle m(mysql_init(nullptr));
      if (m == nullptr) {
        return Error("mysql: out of memory");
      }
      setOptions(m.get(), charset);
      lastErr = dial(m.get());
      if (lastErr.Ok()) {
        return std::unique_ptr<DriverConn>(new MysqlConn(std::move(m), cfg_.StatementTimeout));
      }
      // Only an unknown character set is worth the next one in the list.
      if (mysql_errno(m.get()) != CR_CANT_READ_CHARSET) {
        break;
      }
    }
    return lastErr;
  }

 private:
  // Connects and logs in; a socket that the kernel connected to itself fails as a refused dial.
  Error dial(MYSQL* m) const {
    const unsigned long flags = CLIENT_MULTI_RESULTS | CLIENT_PS_MULTI_RESULTS;
    const bool tcp = cfg_.Net == "tcp";
    WaitWatch& watch = tWatch;
    Call call;
    watch.refused = {};
    watch.dialling = true;
    const bool connected =
        mysql_real_connect(m, tcp ? cfg_.Host.c_str() : nullptr, cfg_.User.c_str(),
                           cfg_.Passwd.c_str(), cfg_.DBName.empty() ? nullptr : cfg_.DBName.c_str(),
                           tcp ? cfg_.Port : 0, tcp ? nullptr : cfg_.Socket.c_str(),
                           flags) != nullptr;
    watch.dialling = false;
    if (connected) {
      return {};
    }
    if (!watch.refused.Ok()) {
      const std::string message =
          "Can't connect to server on '" + cfg_.Host + "' (" + watch.refused.Message() + ")";
      return makeError(CR_CONNECTION_ERROR, "HY000", message.c_str());
    }
    return connError(m);
  }

  void setOptions(MYSQL* m, const std::string& charset) const {
    // Never reconnect behind the pool's back: a new session would lose the prepared
    // statements and any session state, and the pool replaces broken connections itself.
    my_bool reconnect = 0;
    mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
    unsigned int localInfile = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
    if (cfg_.Net == "tcp") {
      // "localhost" would otherwise mean the local socket.
      unsigned int protocol = MYSQL_PROTOCOL_TCP;
      mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    }
    mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
    mysql_options(m, MARIADB_OPT_IO_WAIT, reinterpret_cast<const void*>(&waitIo));
    // Connector/C counts in whole seconds; a shorter time-out is not rounded down to none. The
    // data source holds none longer than it can count (kLongestConnectorTimeout).
    const auto seconds = [](std::chrono::milliseconds d) {
      return static_cast<unsigned int>((d.count() + 999) / 1000);
    };
    if (cfg_.Timeout.count() > 0) {
      unsigned int t = seconds(cfg_.Timeout);
      mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    }
    if (cfg_.ReadTimeout.count() > 0) {
      unsigned int t = seconds(cfg_.ReadTimeout);
      mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &t);
    }
    if (cfg_.WriteTimeout.count() > 0) {
      unsigned int t = seconds(cfg_.WriteTimeout);
      mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
    }
  }

  const MysqlConfig cfg_;
};

class MysqlDriver final : public Driver {
 public:
  Result<std::shared_ptr<Connector>> OpenConnector(std::string_view dataSource) override {
    auto cfg = ParseMysqlDSN(dataSource);
    if (!cfg.Ok()) {
      return cfg.Err();
    }
    return std::shared_ptr<Connector>(std::make_shared<MysqlConnector>(std::move(*cfg)));
  }
};

}  // namespace

std::shared_ptr<Driver> NewMysqlDriver() {
  // Connector/C's global set-up is not thread-safe; this runs once, before any connection.
  static const bool initialised = mysql_library_init(0, nullptr, nullptr) == 0;
  (void)initialised;
  return std::make_shared<MysqlDriver>();
}

}  // namespace lib::sql
