#include "pkg/dbx/dbx.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>

#include "lib/base/format.h"
#include "lib/base/no_destructor.h"
#include "lib/sql/sql.h"

namespace pkg::dbx {

namespace {

using lib::base::Error;

// Never destroyed: worker threads may still read a handle while the process exits.
std::atomic<std::shared_ptr<lib::db::Database>>& clubHandle() {
  static lib::base::NoDestructor<std::atomic<std::shared_ptr<lib::db::Database>>> h;
  return *h;
}

std::atomic<std::shared_ptr<lib::db::Database>>& gameHandle() {
  static lib::base::NoDestructor<std::atomic<std::shared_ptr<lib::db::Database>>> h;
  return *h;
}

int toCount(std::int64_t n) {
  return static_cast<int>(std::min<std::int64_t>(n, std::numeric_limits<int>::max()));
}

// What both connections do once their record exists: open the pool, apply the idle limit
// (with connections then kept whatever their age) and the open limit, in that order, and ping
// the server. The pool is stored in the record as soon as it is open, so a failed ping leaves
// it there, open.
Error openInto(lib::db::Database& record, const std::string& host, const std::string& dbName,
               const std::string& user, const std::string& password, std::int64_t maxIdle,
               std::int64_t maxConn) {
  auto pool = lib::sql::Open("mysql", DataSource(user, password, host, dbName));
  if (!pool.Ok()) {
    return pool.Err();
  }
  record.DB = *pool;
  if (maxIdle > 0) {
    record.DB->SetMaxIdleConns(toCount(maxIdle));
    record.DB->SetConnMaxLifetime(std::chrono::nanoseconds(-1));
  }
  if (maxConn > 0) {
    record.DB->SetMaxOpenConns(toCount(maxConn));
  }
  return record.DB->Ping();
}

}  // namespace

std::string DataSource(const std::string& user, const std::string& password,
                       const std::string& host, const std::string& dbName) {
  return lib::base::Sprintf(kDataSourceFormat, user, password, host, dbName);
}

Error ConnMySQL(const std::string& host, const std::string& dbName, const std::string& user,
                const std::string& password, std::int64_t maxIdle, std::int64_t maxConn) {
  auto record = std::make_shared<lib::db::Database>();
  if (Error err = openInto(*record, host, dbName, user, password, maxIdle, maxConn); !err.Ok()) {
    return err;
  }
  clubHandle().store(std::move(record));
  return {};
}

Error ConnMySQLZhanJi(const std::string& host, const std::string& dbName, const std::string& user,
                      const std::string& password, std::int64_t maxIdle, std::int64_t maxConn) {
  auto record = std::make_shared<lib::db::Database>();
  gameHandle().store(record);
  return openInto(*record, host, dbName, user, password, maxIdle, maxConn);
}

void Close() {
  if (auto club = clubHandle().load(); club != nullptr && club->DB != nullptr) {
    (void)club->DB->Close();
  }
  if (auto game = gameHandle().load(); game != nullptr && game->DB != nullptr) {
    (void)game->DB->Close();
  }
  std::fputs(kCloseMessage, stdout);
  std::fflush(stdout);
}

std::shared_ptr<lib::db::Database> DB() {
  return clubHandle().load();
}

std::shared_ptr<lib::db::Database> ZjDB() {
  return gameHandle().load();
}

}  // namespace pkg::dbx
