// The program's two MySQL handles: the club database and the game-record database. Both are
// opened once at start-up, then only read, and closed when the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/db/database.h"

namespace pkg::dbx {

inline constexpr char kDataSourceFormat[] = "%s:%s@tcp(%s)/%s?charset=utf8mb4";
inline constexpr char kCloseMessage[] = "db close success!";

// Opens the club database. On any failure the club handle stays as it was (a pool opened before
// a failed ping is left open). maxIdle > 0: that many idle connections, never retired for age;
// maxConn > 0: at most that many open connections; 0 or less keeps the pool's defaults.
lib::base::Error ConnMySQL(const std::string& host, const std::string& dbName,
                           const std::string& user, const std::string& password,
                           std::int64_t maxIdle, std::int64_t maxConn);

// The same for the game-record database, except that its handle is published before the pool
// is opened: after a failure it is present with an unusable or absent pool (start-up then ends).
lib::base::Error ConnMySQLZhanJi(const std::string& host, const std::string& dbName,
                                 const std::string& user, const std::string& password,
                                 std::int64_t maxIdle, std::int64_t maxConn);

// Closes both pools (errors ignored) and prints kCloseMessage to standard output without a
// line end. Runs once, at the end of the process.
void Close();

// The club database handle, or nullptr before ConnMySQL succeeded.
std::shared_ptr<lib::db::Database> DB();
// The game-record database handle, or nullptr before ConnMySQLZhanJi ran.
std::shared_ptr<lib::db::Database> ZjDB();

// The data-source text for the MySQL driver, parts inserted as they are.
std::string DataSource(const std::string& user, const std::string& password,
                       const std::string& host, const std::string& dbName);

}  // namespace pkg::dbx
