#include "lib/sql/odbc_driver.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include <sql.h>
#include <sqlext.h>

namespace lib::sql {

using lib::base::Error;
using lib::base::Result;

namespace {

constexpr std::size_t kChunk = 4096;     // SQLGetData piece for texts and binaries
constexpr SQLULEN kMaxVarLength = 8000;  // beyond it a parameter travels as a long type

bool succeeded(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// The diagnostic records of `handle` as one message. Connection failures (SQLSTATE class 08)
// also set *lost.
Error diagnose(SQLSMALLINT type, SQLHANDLE handle, std::string_view what, bool* lost = nullptr) {
  std::string message = "odbc: " + std::string(what);
  bool any = false;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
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
    if (lost != nullptr && std::strncmp(reinterpret_cast<const char*>(state), "08", 2) == 0) {
      *lost = true;
    }
  }
  if (!any) {
    message += ": failed without a diagnostic";
  }
  return Error(message);
}

struct Env {
  SQLHENV h = SQL_NULL_HENV;
  ~Env() {
    if (h != SQL_NULL_HENV) {
      SQLFreeHandle(SQL_HANDLE_ENV, h);
    }
  }
};

// Keys of an ODBC connection text, upper-cased; values in braces may hold ';'.
std::vector<std::string> connectionKeys(std::string_view text) {
  std::vector<std::string> keys;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t eq = text.find('=', i);
    const std::size_t semi = text.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      if (semi == std::string_view::npos) {
        break;
      }
      i = semi + 1;
      continue;
    }
    std::string key(text.substr(i, eq - i));
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    keys.push_back(std::move(key));
    i = eq + 1;
    while (i < text.size() && text[i] == ' ') {
      ++i;
    }
    if (i < text.size() && text[i] == '{') {
      const std::size_t close = text.find('}', i);
      i = close == std::string_view::npos ? text.size() : close + 1;
    }
    const std::size_t next = text.find(';', i);
    i = next == std::string_view::npos ? text.size() : next + 1;
  }
  return keys;
}

class OdbcRows final : public DriverRows {
 public:
  // Takes the statement handle; `stmt` may be SQL_NULL_HSTMT for a result without rows.
  OdbcRows(SQLHSTMT stmt, bool* lost) : stmt_(stmt), lost_(lost) {
    if (stmt_ != SQL_NULL_HSTMT) {
      describe();
    }
  }
  ~OdbcRows() override { (void)Close(); }

  const std::vector<ColumnType>& Columns() const override { return columns_; }
  Error Err() const override { return err_; }

  bool Next(std::vector<Value>& row) override {
    if (stmt_ == SQL_NULL_HSTMT || done_) {
      return false;
    }
    const SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) {
      done_ = true;
      return false;
    }
    if (!succeeded(rc)) {
      err_ = diagnose(SQL_HANDLE_STMT, stmt_, "fetch", lost_);
      done_ = true;
      return false;
    }
    row.resize(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (Error err = readColumn(i, row[i]); !err.Ok()) {
        err_ = err;
        done_ = true;
        return false;
      }
    }
    return true;
  }

  Error Close() override {
    if (stmt_ != SQL_NULL_HSTMT) {
      SQLFreeHandle(SQL_HANDLE_STMT, stmt_);  // discards unread rows and results
      stmt_ = SQL_NULL_HSTMT;
    }
    return {};
  }

 private:
  enum class Kind { kInteger, kReal, kDouble, kBinary, kText };

  void describe() {
    SQLSMALLINT count = 0;
    SQLNumResultCols(stmt_, &count);
    columns_.resize(static_cast<std::size_t>(count));
    kinds_.resize(columns_.size());
    for (SQLUSMALLINT i = 0; i < static_cast<SQLUSMALLINT>(count); ++i) {
      SQLCHAR name[256] = {};
      SQLSMALLINT nameLength = 0;
      SQLSMALLINT dataType = 0;
      SQLULEN size = 0;
      SQLSMALLINT digits = 0;
      SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
      SQLDescribeCol(stmt_, i + 1, name, sizeof name, &nameLength, &dataType, &size, &digits,
                     &nullable);
      ColumnType& c = columns_[i];
      c.Name = reinterpret_cast<const char*>(name);
      c.Nullable = nullable != SQL_NO_NULLS;
      c.Length = static_cast<std::int64_t>(size);
      c.Decimals = digits;
      switch (dataType) {
        case SQL_BIT:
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

  Error readColumn(std::size_t i, Value& out) {
    const auto column = static_cast<SQLUSMALLINT>(i + 1);
    SQLLEN indicator = 0;
    switch (kinds_[i]) {
      case Kind::kInteger: {
        SQLBIGINT n = 0;
        if (!succeeded(SQLGetData(stmt_, column, SQL_C_SBIGINT, &n, sizeof n, &indicator))) {
          return diagnose(SQL_HANDLE_STMT, stmt_, "read column " + columns_[i].Name, lost_);
        }
        out = indicator == SQL_NULL_DATA ? Value() : Value(static_cast<std::int64_t>(n));
        return {};
      }
      case Kind::kReal: {
        SQLREAL f = 0;
        if (!succeeded(SQLGetData(stmt_, column, SQL_C_FLOAT, &f, sizeof f, &indicator))) {
          return diagnose(SQL_HANDLE_STMT, stmt_, "read column " + columns_[i].Name, lost_);
        }
        out = indicator == SQL_NULL_DATA ? Value() : Value(static_cast<float>(f));
        return {};
      }
      case Kind::kDouble: {
        SQLDOUBLE d = 0;
        if (!succeeded(SQLGetData(stmt_, column, SQL_C_DOUBLE, &d, sizeof d, &indicator))) {
          return diagnose(SQL_HANDLE_STMT, stmt_, "read column " + columns_[i].Name, lost_);
        }
        out = indicator == SQL_NULL_DATA ? Value() : Value(static_cast<double>(d));
        return {};
      }
      case Kind::kBinary:
      case Kind::kText:
        return readVariable(i, out);
    }
    return {};
  }

  // Long values come in pieces: each call hands the next part until SQL_NO_DATA.
  Error readVariable(std::size_t i, Value& out) {
    const bool text = kinds_[i] == Kind::kText;
    const SQLSMALLINT cType = text ? SQL_C_CHAR : SQL_C_BINARY;
    Bytes bytes;
    char buf[kChunk];
    while (true) {
      SQLLEN indicator = 0;
      const SQLRETURN rc =
          SQLGetData(stmt_, static_cast<SQLUSMALLINT>(i + 1), cType, buf, sizeof buf, &indicator);
      if (rc == SQL_NO_DATA) {
        break;
      }
      if (!succeeded(rc)) {
        return diagnose(SQL_HANDLE_STMT, stmt_, "read column " + columns_[i].Name, lost_);
      }
      if (indicator == SQL_NULL_DATA) {
        out = Value();
        return {};
      }
      // A text piece ends with a NUL that is not part of the value.
      const std::size_t room = text ? sizeof buf - 1 : sizeof buf;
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

  SQLHSTMT stmt_;
  bool* lost_;
  std::vector<ColumnType> columns_;
  std::vector<Kind> kinds_;
  bool done_ = false;
  Error err_;
};

class OdbcConn final : public DriverConn {
 public:
  OdbcConn(std::shared_ptr<Env> env, SQLHDBC dbc) : env_(std::move(env)), dbc_(dbc) {}
  ~OdbcConn() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  Result<std::unique_ptr<DriverRows>> Query(std::string_view query,
                                            std::span<const Value> args) override {
    auto stmt = execute(query, args);
    if (!stmt.Ok()) {
      return stmt.Err();
    }
    // A procedure may send row counts before its rows: the first result with columns is the
    // answer, and none at all gives no rows.
    while (true) {
      SQLSMALLINT count = 0;
      SQLNumResultCols(*stmt, &count);
      if (count > 0) {
        return std::unique_ptr<DriverRows>(new OdbcRows(*stmt, &lost_));
      }
      const SQLRETURN rc = SQLMoreResults(*stmt);
      if (rc == SQL_NO_DATA) {
        SQLFreeHandle(SQL_HANDLE_STMT, *stmt);
        return std::unique_ptr<DriverRows>(new OdbcRows(SQL_NULL_HSTMT, &lost_));
      }
      if (!succeeded(rc)) {
        Error err = diagnose(SQL_HANDLE_STMT, *stmt, "query", &lost_);
        SQLFreeHandle(SQL_HANDLE_STMT, *stmt);
        return err;
      }
    }
  }

  Result<ExecResult> Exec(std::string_view query, std::span<const Value> args) override {
    auto stmt = execute(query, args);
    if (!stmt.Ok()) {
      return stmt.Err();
    }
    // The count of the last statement that reported one, as a procedure's final word.
    std::int64_t affected = 0;
    Error err;
    while (true) {
      SQLLEN n = -1;
      if (succeeded(SQLRowCount(*stmt, &n)) && n >= 0) {
        affected = static_cast<std::int64_t>(n);
      }
      const SQLRETURN rc = SQLMoreResults(*stmt);
      if (rc == SQL_NO_DATA) {
        break;
      }
      if (!succeeded(rc)) {
        err = diagnose(SQL_HANDLE_STMT, *stmt, "exec", &lost_);
        break;
      }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, *stmt);
    if (!err.Ok()) {
      return err;
    }
    return ExecResult(Result<std::int64_t>(Error("odbc: LastInsertId is not supported")),
                      Result<std::int64_t>(affected));
  }

  Error Ping() override {
    auto rows = Query("SELECT 1", {});
    if (!rows.Ok()) {
      return rows.Err();
    }
    return (*rows)->Close();
  }

  bool IsAlive() override {
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (succeeded(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr))) {
      return dead != SQL_CD_TRUE;
    }
    return true;
  }
  bool IsValid() const override { return !lost_; }

 private:
  // Parameter storage that must outlive SQLExecDirect.
  struct Param {
    SQLBIGINT integer = 0;
    SQLUBIGINT unsignedInteger = 0;
    SQLDOUBLE d = 0;
    SQLREAL f = 0;
    unsigned char bit = 0;
    SQLLEN indicator = 0;
  };

  Result<SQLHSTMT> execute(std::string_view query, std::span<const Value> args) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) {
      return diagnose(SQL_HANDLE_DBC, dbc_, "statement", &lost_);
    }
    std::vector<Param> params(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!bind(stmt, static_cast<SQLUSMALLINT>(i + 1), args[i], params[i])) {
        Error err = diagnose(SQL_HANDLE_STMT, stmt, "bind argument " + std::to_string(i + 1));
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return err;
      }
    }
    std::string text(query);
    const SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()),
                                       static_cast<SQLINTEGER>(text.size()));
    if (!succeeded(rc) && rc != SQL_NO_DATA) {
      Error err = diagnose(SQL_HANDLE_STMT, stmt, "execute", &lost_);
      SQLFreeHandle(SQL_HANDLE_STMT, stmt);
      return err;
    }
    return stmt;
  }

  static bool bind(SQLHSTMT stmt, SQLUSMALLINT n, const Value& v, Param& p) {
    auto bindAs = [&](SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN size, void* data,
                      SQLLEN length) {
      p.indicator = length;
      return succeeded(SQLBindParameter(stmt, n, SQL_PARAM_INPUT, cType, sqlType, size, 0, data,
                                        length > 0 ? length : 0, &p.indicator));
    };
    auto variable = [&](SQLSMALLINT cType, SQLSMALLINT shortType, SQLSMALLINT longType,
                        const void* data, std::size_t size) {
      const auto length = static_cast<SQLULEN>(size);
      return bindAs(cType, length > kMaxVarLength ? longType : shortType,
                    std::max<SQLULEN>(length, 1), const_cast<void*>(data),
                    static_cast<SQLLEN>(size));
    };
    switch (v.index()) {
      case 0:
        return bindAs(SQL_C_CHAR, SQL_VARCHAR, 1, nullptr, SQL_NULL_DATA);
      case 1:
        p.integer = std::get<std::int64_t>(v);
        return bindAs(SQL_C_SBIGINT, SQL_BIGINT, 0, &p.integer, 0);
      case 2:
        p.unsignedInteger = std::get<std::uint64_t>(v);
        return bindAs(SQL_C_UBIGINT, SQL_BIGINT, 0, &p.unsignedInteger, 0);
      case 3:
        p.f = std::get<float>(v);
        return bindAs(SQL_C_FLOAT, SQL_REAL, 0, &p.f, 0);
      case 4:
        p.d = std::get<double>(v);
        return bindAs(SQL_C_DOUBLE, SQL_DOUBLE, 0, &p.d, 0);
      case 5:
        p.bit = std::get<bool>(v) ? 1 : 0;
        return bindAs(SQL_C_BIT, SQL_BIT, 0, &p.bit, 0);
      case 6: {
        const auto& s = std::get<std::string>(v);
        return variable(SQL_C_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR, s.data(), s.size());
      }
      default: {
        const auto& b = std::get<Bytes>(v);
        return variable(SQL_C_BINARY, SQL_VARBINARY, SQL_LONGVARBINARY, b.data(), b.size());
      }
    }
  }

  std::shared_ptr<Env> env_;  // outlives the connection handle
  SQLHDBC dbc_;
  bool lost_ = false;
};

class OdbcConnector final : public Connector {
 public:
  OdbcConnector(std::shared_ptr<Env> env, std::string text)
      : env_(std::move(env)), text_(std::move(text)) {}

  Result<std::unique_ptr<DriverConn>> Connect() override {
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, env_->h, &dbc))) {
      return diagnose(SQL_HANDLE_ENV, env_->h, "connect");
    }
    std::string text = text_;
    SQLSMALLINT outLength = 0;
    const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                          static_cast<SQLSMALLINT>(text.size()), nullptr, 0,
                                          &outLength, SQL_DRIVER_NOPROMPT);
    if (!succeeded(rc)) {
      // The diagnostics never repeat the connection text, so no password reaches the message.
      Error err = diagnose(SQL_HANDLE_DBC, dbc, "connect");
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return err;
    }
    return std::unique_ptr<DriverConn>(new OdbcConn(env_, dbc));
  }

 private:
  std::shared_ptr<Env> env_;
  std::string text_;
};

class OdbcDriver final : public Driver {
 public:
  Result<std::shared_ptr<Connector>> OpenConnector(std::string_view dataSource) override {
    auto text = OdbcConnectionText(dataSource);
    if (!text.Ok()) {
      return text.Err();
    }
    auto env = std::make_shared<Env>();
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env->h))) {
      env->h = SQL_NULL_HENV;
      return Error("odbc: cannot allocate an environment");
    }
    if (!succeeded(SQLSetEnvAttr(env->h, SQL_ATTR_ODBC_VERSION,
                                 reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      return diagnose(SQL_HANDLE_ENV, env->h, "environment");
    }
    return std::shared_ptr<Connector>(new OdbcConnector(std::move(env), std::move(*text)));
  }
};

}  // namespace

Result<std::string> OdbcConnectionText(std::string_view dataSource) {
  if (dataSource.find_first_not_of(" ;") == std::string_view::npos) {
    return Error("odbc: empty connection text");
  }
  for (const std::string& key : connectionKeys(dataSource)) {
    if (key == "DRIVER" || key == "DSN" || key == "FILEDSN") {
      return std::string(dataSource);
    }
  }
  return "DRIVER={" + std::string(kOdbcDefaultDriver) + "};" + std::string(dataSource);
}

std::shared_ptr<Driver> NewOdbcDriver() {
  return std::make_shared<OdbcDriver>();
}

}  // namespace lib::sql
