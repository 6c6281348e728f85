/*
 * Runs SQL through ODBC behind the library's driver interface. Opening a data source completes its
 * connection text and sets up one environment, which the connector shares with the connections it
 * makes. A connection gives each statement a handle of its own: the arguments are bound and the
 * text executed, then a query passes the handle on to a row reader, while an exec walks the
 * results for a row count. Errors are built from ODBC's diagnostic records, and a connection
 * failure among them sets a flag that the connection and its rows share, after which the
 * connection reports itself invalid.
 */
#include "lib/sql/odbc_driver.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include <sql.h>
#include <sqlext.h>

namespace lib::sql {

using lib::base::Error;
using lib::base::ErrorKind;
using lib::base::Result;

namespace {

constexpr std::size_t kChunk = 4096;     // SQLGetData piece for texts and binaries
constexpr SQLULEN kMaxVarLength = 8000;  // beyond it a parameter travels as a long type

// SQL_NO_DATA is not a success here, so callers for which it is a normal end test for it
// themselves.
bool succeeded(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// The diagnostic records of `handle` as one message; a connection failure (SQLSTATE class 08)
// among them makes it an error of kind kConnection.
Error diagnose(SQLSMALLINT type, SQLHANDLE handle, std::string_view what) {
  // Call this before any other ODBC call on the same handle, since the next call discards the
  // records. Two records read like "odbc: connect: 08001: first; 01000: second".
  std::string message = "odbc: " + std::string(what);
  bool any = false;
  ErrorKind kind = ErrorKind::kOther;
  // Records are numbered from 1, and the first number without a record ends the loop.
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    // A longer message arrives cut, with SQL_SUCCESS_WITH_INFO, and is still used.
    SQLCHAR text[SQL_MAX_MESSAGE_LENGTH] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &length);
    if (!succeeded(rc)) {
      break;
    }
    message += any ? "; " : ": ";
    message += reinterpret_cast<const char*>(state);
    message += ": ";
    message += reinterpret_cast<const char*>(text);
    any = true;
    // The first two characters of an SQLSTATE are its class. One such record is enough: later
    // records do not set the kind back.
    if (std::strncmp(reinterpret_cast<const char*>(state), "08", 2) == 0) {
      kind = ErrorKind::kConnection;
    }
  }
  if (!any) {
    message += ": failed without a diagnostic";
  }
  return Error(kind, message);
}

// Marks the connection lost when `err` says so, and hands `err` on.
Error noteLoss(bool& lost, Error err) {
  // The flag only ever goes from false to true, so a later error of another kind does not revive
  // the connection.
  lost = lost || err.Kind() == ErrorKind::kConnection;
  return err;
}

// Every ODBC handle lives in one of these owners, which free it exactly once.
template <SQLSMALLINT Type>
struct FreeHandle {
  void operator()(SQLHANDLE h) const { SQLFreeHandle(Type, h); }
};
// The handle type is part of the owner's type, so a statement handle cannot be moved into a
// connection's owner by mistake.
template <SQLSMALLINT Type>
using Handle = std::unique_ptr<void, FreeHandle<Type>>;
using EnvHandle = Handle<SQL_HANDLE_ENV>;
using DbcHandle = Handle<SQL_HANDLE_DBC>;
using StmtHandle = Handle<SQL_HANDLE_STMT>;

// A connection handle after a successful SQLDriverConnect: disconnected before it is freed.
struct Disconnect {
  void operator()(SQLHANDLE h) const {
    // ODBC refuses to free a handle that is still connected. Disconnecting also drops the
    // connection's statements, so their owners must have freed them before this runs.
    SQLDisconnect(h);
    SQLFreeHandle(SQL_HANDLE_DBC, h);
  }
};
using SessionHandle = std::unique_ptr<void, Disconnect>;

// A copied owner would free the same handle twice.
static_assert(!std::is_copy_constructible_v<StmtHandle> &&
              !std::is_copy_constructible_v<SessionHandle>);

// A new handle of kind Type under `parent` (of kind ParentType), or the parent's diagnostics.
template <SQLSMALLINT Type, SQLSMALLINT ParentType>
Result<Handle<Type>> allocate(SQLHANDLE parent, std::string_view what) {
  SQLHANDLE h = SQL_NULL_HANDLE;
  // A failed allocation leaves no new handle to ask, so the records are read from the parent.
  if (!succeeded(SQLAllocHandle(Type, parent, &h))) {
    return diagnose(ParentType, parent, what);
  }
  return Handle<Type>(h);
}

// Keys of an ODBC connection text, upper-cased; values in braces may hold ';'.
std::vector<std::string> connectionKeys(std::string_view text) {
  // "Server=a;driver = {x;y}" gives SERVER and DRIVER: the ';' within the braces does not start
  // another key.
  std::vector<std::string> keys;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t eq = text.find('=', i);
    const std::size_t semi = text.find(';', i);
    // A piece with no '=' before its ';' has no key and is skipped, as with ";;"; if no ';'
    // follows either, the scan is over.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      if (semi == std::string_view::npos) {
        break;
      }
      i = semi + 1;
      continue;
    }
    std::string key(text.substr(i, eq - i));
    // For a key of spaces alone both searches give npos: the first erase empties it, and npos + 1
    // wraps to 0 for the second.
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    // toupper is undefined for negative values, hence the unsigned char.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    keys.push_back(std::move(key));
    i = eq + 1;
    while (i < text.size() && text[i] == ' ') {
      ++i;
    }
    // Jumps past the closing brace before looking for the next ';'. A brace that is never closed
    // takes the rest of the text.
    if (i < text.size() && text[i] == '{') {
      const std::size_t close = text.find('}', i);
      i = close == std::string_view::npos ? text.size() : close + 1;
    }
    const std::size_t next = text.find(';', i);
    i = next == std::string_view::npos ? text.size() : next + 1;
  }
  return keys;
}

// Reads one result forwards, from a statement that it owns. It refers to the connection's lost
// flag, so it must not outlive that connection.
class OdbcRows final : public DriverRows {
 public:
  // An empty `stmt` stands for a result without rows. A connection failure while reading them
  // marks the connection `lost`.
  OdbcRows(StmtHandle stmt, bool& lost) : stmt_(std::move(stmt)), lost_(lost) {
    if (stmt_ != nullptr) {
      describe();
    }
  }

  const std::vector<ColumnType>& Columns() const override { return columns_; }
  Error Err() const override { return err_; }

  bool Next(std::vector<Value>& row) override {
    // Once the rows have ended or failed, no further fetch is made; Err() tells the two apart.
    if (stmt_ == nullptr || done_) {
      return false;
    }
    const SQLRETURN rc = SQLFetch(stmt_.get());
    if (rc == SQL_NO_DATA) {
      done_ = true;
      return false;
    }
    if (!succeeded(rc)) {
      err_ = noteLoss(lost_, diagnose(SQL_HANDLE_STMT, stmt_.get(), "fetch"));
      done_ = true;
      return false;
    }
    row.resize(columns_.size());
    // Columns are read from left to right because many ODBC drivers allow SQLGetData only in
    // ascending column order.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (Error err = readColumn(i, row[i]); !err.Ok()) {
        // columnError has already noted a lost connection. The row may be half filled here, so its
        // values must not be used after false.
        err_ = err;
        done_ = true;
        return false;
      }
    }
    return true;
  }

  Error Close() override {
    // Next gives false from here on, while the column descriptions stay available.
    stmt_.reset();  // discards unread rows and results
    return {};
  }

 private:
  // How a column is fetched, settled once in describe so that reading a row need not look at SQL
  // types again.
  enum class Kind { kInteger, kReal, kDouble, kBinary, kText };

  void describe() {
    SQLHSTMT stmt = stmt_.get();
    SQLSMALLINT count = 0;
    SQLNumResultCols(stmt, &count);
    // columns_ and kinds_ run in parallel and count from 0, whereas ODBC counts columns from 1,
    // hence the i + 1 in the calls.
    columns_.resize(static_cast<std::size_t>(count));
    kinds_.resize(columns_.size());
    for (SQLUSMALLINT i = 0; i < static_cast<SQLUSMALLINT>(count); ++i) {
      SQLCHAR name[256] = {};
      SQLSMALLINT nameLength = 0;
      SQLSMALLINT dataType = 0;
      SQLULEN size = 0;
      SQLSMALLINT digits = 0;
      SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
      SQLDescribeCol(stmt, i + 1, name, sizeof name, &nameLength, &dataType, &size, &digits,
                     &nullable);
      ColumnType& c = columns_[i];
      c.Name = reinterpret_cast<const char*>(name);
      // A column whose nullability the driver does not know counts as nullable.
      c.Nullable = nullable != SQL_NO_NULLS;
      c.Length = static_cast<std::int64_t>(size);
      c.Decimals = digits;
      switch (dataType) {
        case SQL_BIT:
          // A BIT is read as an integer too, so it arrives as 0 or 1 in an int64 and not as a
          // bool.
          kinds_[i] = Kind::kInteger;
          c.DatabaseTypeName = "BIT";
          break;
        case SQL_TINYINT:
          kinds_[i] = Kind::kInteger;
          c.DatabaseTypeName = "TINYINT";
          break;
        case SQL_SMALLINT:
          kinds_[i] = Kind::kInteger;
          c.DatabaseTypeName = "SMALLINT";
          break;
        case SQL_INTEGER:
          kinds_[i] = Kind::kInteger;
          c.DatabaseTypeName = "INT";
          break;
        case SQL_BIGINT:
          kinds_[i] = Kind::kInteger;
          c.DatabaseTypeName = "BIGINT";
          break;
        case SQL_REAL:
          kinds_[i] = Kind::kReal;
          c.DatabaseTypeName = "REAL";
          break;
        case SQL_FLOAT:
        case SQL_DOUBLE:
          kinds_[i] = Kind::kDouble;
          c.DatabaseTypeName = "FLOAT";
          break;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
          kinds_[i] = Kind::kBinary;
          c.DatabaseTypeName = "VARBINARY";
          break;
        default:
          // Texts, decimals, dates and times: the driver's text form.
          kinds_[i] = Kind::kText;
          break;
      }
    }
  }

  Error columnError(std::size_t i) const {
    // The method can be const and still set the flag, because constness does not reach through the
    // reference member.
    return noteLoss(lost_,
                    diagnose(SQL_HANDLE_STMT, stmt_.get(), "read column " + columns_[i].Name));
  }

  // Column values go straight into the row's own slots, whose storage the next row reuses.

  // A fixed-size value read as C type CType into a T; NULL gives the empty Value.
  template <class T, SQLSMALLINT CType>
  Error readFixed(std::size_t i, Value& out) const {
    T n{};
    SQLLEN indicator = 0;
    if (!succeeded(SQLGetData(stmt_.get(), static_cast<SQLUSMALLINT>(i + 1), CType, &n, sizeof n,
                              &indicator))) {
      return columnError(i);
    }
    // For NULL the driver sets only the indicator and leaves n alone, so the indicator decides and
    // not the value.
    out = indicator == SQL_NULL_DATA ? Value() : Value(n);
    return {};
  }

  Error readColumn(std::size_t i, Value& out) const {
    switch (kinds_[i]) {
      case Kind::kInteger:
        return readFixed<std::int64_t, SQL_C_SBIGINT>(i, out);
      case Kind::kReal:
        return readFixed<float, SQL_C_FLOAT>(i, out);
      case Kind::kDouble:
        return readFixed<double, SQL_C_DOUBLE>(i, out);
      case Kind::kBinary:
      case Kind::kText:
        break;
    }
    return readVariable(i, out);
  }

  // Long values come in pieces: each call hands the next part until SQL_NO_DATA.
  Error readVariable(std::size_t i, Value& out) const {
    // Texts and binaries both end up as Bytes; they differ in the C type asked for and in the
    // terminating NUL.
    const bool text = kinds_[i] == Kind::kText;
    const SQLSMALLINT cType = text ? SQL_C_CHAR : SQL_C_BINARY;
    Bytes bytes;
    char buf[kChunk];
    while (true) {
      SQLLEN indicator = 0;
      const SQLRETURN rc = SQLGetData(stmt_.get(), static_cast<SQLUSMALLINT>(i + 1), cType, buf,
                                      sizeof buf, &indicator);
      if (rc == SQL_NO_DATA) {
        break;
      }
      if (!succeeded(rc)) {
        return columnError(i);
      }
      // The NULL mark is negative, so it has to be handled before the indicator is used as a
      // length below.
      if (indicator == SQL_NULL_DATA) {
        out = Value();
        return {};
      }
      // A text piece ends with a NUL that is not part of the value.
      const std::size_t room = text ? sizeof buf - 1 : sizeof buf;
      // The indicator gives what was left before this call, not what was put into buf. A text of
      // 10000 bytes reports 10000, then 5905, then 1810, and yields pieces of 4095, 4095 and 1810;
      // the last one fits and ends the loop. SQL_NO_TOTAL means that more remains but its length
      // is unknown, so the piece is full.
      const bool truncated =
          rc == SQL_SUCCESS_WITH_INFO &&
          (indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) > room);
      const std::size_t got = truncated ? room : static_cast<std::size_t>(indicator);
      bytes.insert(bytes.end(), buf, buf + got);
      if (!truncated) {
        break;
      }
    }
    out = std::move(bytes);
    return {};
  }

  StmtHandle stmt_;
  bool& lost_;
  std::vector<ColumnType> columns_;
  std::vector<Kind> kinds_;
  bool done_ = false;
  Error err_;
};

// One session with the database. It keeps the rows of its last query itself, so the pointer that
// Query returns is owned by the connection and must not be used after another Query or Ping.
class OdbcConn final : public DriverConn {
 public:
  OdbcConn(std::shared_ptr<const EnvHandle> env, SessionHandle session)
      : env_(std::move(env)), session_(std::move(session)) {}

  Result<DriverRows*> Query(std::string_view query, std::span<const Value> args) override {
    auto executed = execute(query, args);
    if (!executed.Ok()) {
      return executed.Err();
    }
    StmtHandle stmt = std::move(*executed);
    // A procedure may send row counts before its rows: the first result with columns is the
    // answer, and none at all gives no rows.
    while (true) {
      // A procedure that first updates and then selects has 0 columns in its first result;
      // SQLMoreResults moves on to the second, whose columns make it the answer.
      SQLSMALLINT count = 0;
      SQLNumResultCols(stmt.get(), &count);
      if (count > 0) {
        // Replacing the rows destroys the previous ones and with them their statement.
        return &rows_.emplace(std::move(stmt), lost_);
      }
      const SQLRETURN rc = SQLMoreResults(stmt.get());
      if (rc == SQL_NO_DATA) {
        return &rows_.emplace(nullptr, lost_);
      }
      if (!succeeded(rc)) {
        return noteLoss(lost_, diagnose(SQL_HANDLE_STMT, stmt.get(), "query"));
      }
    }
  }

  Result<ExecResult> Exec(std::string_view query, std::span<const Value> args) override {
    auto executed = execute(query, args);
    if (!executed.Ok()) {
      return executed.Err();
    }
    const StmtHandle stmt = std::move(*executed);
    // The count of the last statement that reported one, as a procedure's final word.
    std::int64_t affected = 0;
    // Every result is visited even though only counts matter, because an error in a later
    // statement of a batch shows up only when SQLMoreResults reaches it.
    while (true) {
      // A result without a count reports -1 and leaves the earlier one standing: 3, -1, 2 gives 2,
      // not the sum.
      SQLLEN n = -1;
      if (succeeded(SQLRowCount(stmt.get(), &n)) && n >= 0) {
        affected = static_cast<std::int64_t>(n);
      }
      const SQLRETURN rc = SQLMoreResults(stmt.get());
      if (rc == SQL_NO_DATA) {
        break;
      }
      if (!succeeded(rc)) {
        return noteLoss(lost_, diagnose(SQL_HANDLE_STMT, stmt.get(), "exec"));
      }
    }
    // A false report of g++ 12 under ThreadSanitizer: it takes the Result holding `affected` for
    // one that may hold an Error, and that Error's shared_ptr for uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    // The missing id is an error inside a successful result: the statement itself has succeeded,
    // and its row count is still there.
    return ExecResult(Result<std::int64_t>(Error("odbc: LastInsertId is not supported")),
                      Result<std::int64_t>(affected));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }

  Error Ping() override {
    // This goes through Query, so it replaces the rows of the query before it.
    auto rows = Query("SELECT 1", {});
    if (!rows.Ok()) {
      return rows.Err();
    }
    return (*rows)->Close();
  }

  bool IsAlive() override {
    // Drivers answer this from the state they last saw, without a round trip. One that cannot
    // answer counts as alive, and a dead connection then shows itself at the next statement.
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (succeeded(SQLGetConnectAttr(session_.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr))) {
      return dead != SQL_CD_TRUE;
    }
    return true;
  }
  bool IsValid() const override {
    // Relies on the flag alone and does not ask the driver.
    return !lost_;
  }

 private:
  // Parameter storage that must outlive SQLExecDirect.
  struct Param {
    // bind fills the member that matches the argument's type and gives ODBC its address; texts and
    // binaries are bound where they lie in the caller's arguments.
    SQLBIGINT integer = 0;
    SQLUBIGINT unsignedInteger = 0;
    SQLDOUBLE d = 0;
    SQLREAL f = 0;
    unsigned char bit = 0;
    SQLLEN indicator = 0;
  };

  Result<StmtHandle> execute(std::string_view query, std::span<const Value> args) {
    auto stmt = allocate<SQL_HANDLE_STMT, SQL_HANDLE_DBC>(session_.get(), "statement");
    if (!stmt.Ok()) {
      return noteLoss(lost_, stmt.Err());
    }
    // Sized once, before binding: ODBC keeps the addresses of these elements until execution, so
    // the vector must not grow in between.
    std::vector<Param> params(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!bind(stmt->get(), static_cast<SQLUSMALLINT>(i + 1), args[i], params[i])) {
        return diagnose(SQL_HANDLE_STMT, stmt->get(), "bind argument " + std::to_string(i + 1));
      }
    }
    // SQLExecDirect takes a pointer to non-const text, which a string_view cannot give.
    std::string text(query);
    const SQLRETURN rc = SQLExecDirect(stmt->get(), reinterpret_cast<SQLCHAR*>(text.data()),
                                       static_cast<SQLINTEGER>(text.size()));
    // ODBC 3 returns SQL_NO_DATA for an UPDATE or DELETE that touched no row, which is not a
    // failure.
    if (!succeeded(rc) && rc != SQL_NO_DATA) {
      return noteLoss(lost_, diagnose(SQL_HANDLE_STMT, stmt->get(), "execute"));
    }
    // The bindings still point into params, which ends here, so the statement may be read from but
    // not executed again.
    return stmt;
  }

  static bool bind(SQLHSTMT stmt, SQLUSMALLINT n, const Value& v, Param& p) {
    auto bindAs = [&](SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN size, void* data,
                      SQLLEN length) {
      // The driver reads the indicator through its address at execution, so it lives in p and not
      // in a local. The buffer length passed beside it is 0 for NULL, whose mark is negative.
      p.indicator = length;
      return succeeded(SQLBindParameter(stmt, n, SQL_PARAM_INPUT, cType, sqlType, size, 0, data,
                                        length > 0 ? length : 0, &p.indicator));
    };
    auto variable = [&](SQLSMALLINT cType, SQLSMALLINT shortType, SQLSMALLINT longType,
                        const void* data, std::size_t size) {
      // 8000 bytes still travel as the short type, 8001 as the long one. An empty value declares a
      // size of 1, since a column size of 0 can be refused, while its indicator still says 0
      // bytes.
      const auto length = static_cast<SQLULEN>(size);
      return bindAs(cType, length > kMaxVarLength ? longType : shortType,
                    std::max<SQLULEN>(length, 1), const_cast<void*>(data),
                    static_cast<SQLLEN>(size));
    };
    return std::visit(
        Overloaded{
            [&](std::monostate) {
              // NULL has no type of its own here, so it goes as a VARCHAR without data, and the
              // indicator alone makes it NULL.
              return bindAs(SQL_C_CHAR, SQL_VARCHAR, 1, nullptr, SQL_NULL_DATA);
            },
            [&](std::int64_t i) {
              // The lambda's parameter is gone once it returns, so the value is copied into p and
              // bound there; the other fixed-size types do the same.
              p.integer = i;
              return bindAs(SQL_C_SBIGINT, SQL_BIGINT, 0, &p.integer, 0);
            },
            [&](std::uint64_t u) {
              p.unsignedInteger = u;
              return bindAs(SQL_C_UBIGINT, SQL_BIGINT, 0, &p.unsignedInteger, 0);
            },
            [&](float f) {
              p.f = f;
              return bindAs(SQL_C_FLOAT, SQL_REAL, 0, &p.f, 0);
            },
            [&](double d) {
              p.d = d;
              return bindAs(SQL_C_DOUBLE, SQL_DOUBLE, 0, &p.d, 0);
            },
            [&](bool b) {
              p.bit = b ? 1 : 0;
              return bindAs(SQL_C_BIT, SQL_BIT, 0, &p.bit, 0);
            },
            [&](const std::string& s) {
              // Taken by reference on purpose: the address of the caller's own string is bound,
              // and a copy would be gone before execution.
              return variable(SQL_C_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR, s.data(), s.size());
            },
            [&](const Bytes& b) {
              return variable(SQL_C_BINARY, SQL_VARBINARY, SQL_LONGVARBINARY, b.data(), b.size());
            },
        },
        v);
  }

  // Declared first, so destroyed last: the environment outlives the connection handle.
  std::shared_ptr<const EnvHandle> env_;
  SessionHandle session_;
  // rows_ holds a reference to this member, so the connection must stay at one address while it
  // has rows.
  bool lost_ = false;
  std::optional<OdbcRows> rows_;  // those of the last query; they free their statement first
};

// Keeps what is needed to connect, so that each Connect call opens a separate session in the same
// environment.
class OdbcConnector final : public Connector {
 public:
  OdbcConnector(std::shared_ptr<const EnvHandle> env, std::string text)
      : env_(std::move(env)), text_(std::move(text)) {}

  Result<std::unique_ptr<DriverConn>> Connect() override {
    auto dbc = allocate<SQL_HANDLE_DBC, SQL_HANDLE_ENV>(env_->get(), "connect");
    if (!dbc.Ok()) {
      return dbc.Err();
    }
    // A copy of its own for each call, since the ODBC function takes a non-const pointer.
    std::string text = text_;
    SQLSMALLINT outLength = 0;
    // Without a window and with SQL_DRIVER_NOPROMPT, a text that lacks something fails instead of
    // opening a dialog.
    const SQLRETURN rc = SQLDriverConnect(
        dbc->get(), nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
        static_cast<SQLSMALLINT>(text.size()), nullptr, 0, &outLength, SQL_DRIVER_NOPROMPT);
    // The handle is still with the owner that only frees it, which is right for one that never
    // connected.
    if (!succeeded(rc)) {
      // The diagnostics never repeat the connection text, so no password reaches the message.
      return diagnose(SQL_HANDLE_DBC, dbc->get(), "connect");
    }
    // Ownership moves to the owner that disconnects first, now that there is a session to end.
    return std::unique_ptr<DriverConn>(new OdbcConn(env_, SessionHandle(dbc->release())));
  }

 private:
  const std::shared_ptr<const EnvHandle> env_;
  const std::string text_;
};

class OdbcDriver final : public Driver {
 public:
  Result<std::shared_ptr<Connector>> OpenConnector(std::string_view dataSource) override {
    // The text is checked before anything is allocated. No server is contacted in this method, so
    // a wrong address or password shows up only at Connect.
    auto text = OdbcConnectionText(dataSource);
    if (!text.Ok()) {
      return text.Err();
    }
    SQLHANDLE h = SQL_NULL_HANDLE;
    // There is no handle yet to read diagnostics from, hence the fixed message.
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h))) {
      return Error("odbc: cannot allocate an environment");
    }
    auto env = std::make_shared<const EnvHandle>(h);
    // ODBC requires the version to be set before a connection is allocated in the environment. The
    // number itself is passed in place of a pointer.
    if (!succeeded(SQLSetEnvAttr(env->get(), SQL_ATTR_ODBC_VERSION,
                                 reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      return diagnose(SQL_HANDLE_ENV, env->get(), "environment");
    }
    return std::shared_ptr<Connector>(new OdbcConnector(std::move(env), std::move(*text)));
  }
};

}  // namespace

Result<std::string> OdbcConnectionText(std::string_view dataSource) {
  // A text of nothing but spaces and semicolons counts as empty.
  if (dataSource.find_first_not_of(" ;") == std::string_view::npos) {
    return Error("odbc: empty connection text");
  }
  // Compares parsed keys instead of searching the text, so "PWD={DRIVER=x}" does not pass for a
  // choice of driver.
  for (const std::string& key : connectionKeys(dataSource)) {
    if (key == "DRIVER" || key == "DSN" || key == "FILEDSN") {
      return std::string(dataSource);
    }
  }
  // "Server=db;UID=u" names no driver, so the default one is put in front and the rest stays as it
  // was.
  return "DRIVER={" + std::string(kOdbcDefaultDriver) + "};" + std::string(dataSource);
}

std::shared_ptr<Driver> NewOdbcDriver() {
  // The driver has no state of its own; environments belong to the connectors that it opens.
  return std::make_shared<OdbcDriver>();
}

}  // namespace lib::sql
