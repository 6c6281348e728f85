// The database access library's handle on one SQL connection pool, and its plain statements.
// Statement texts go to the pool unchanged; "?" placeholders are filled by the arguments in
// order (bound by the driver, never spliced). Nothing here logs, retries or wraps an error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace lib::db {

// Shared by many threads at once: safety comes from the pool, each statement runs on a
// connection of its own. The caller stores an opened pool in DB; statements on a handle
// without one are a caller error.
struct Database {
  std::string Type;                    // a free label; nothing reads it
  std::shared_ptr<lib::sql::Pool> DB;  // owned once stored: Close closes it

  // Closes the pool; its error is discarded. Later statements fail with the pool's
  // closed-pool error.
  void Close();

  // A statement that returns no rows: the pool's result and error unchanged.
  template <class... A>
  lib::base::Result<lib::sql::ExecResult> Exec(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return ExecArgs(query, values);
  }
  // A statement that returns rows. The caller owns the cursor and closes it.
  template <class... A>
  lib::base::Result<lib::sql::Rows> Query(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return QueryArgs(query, values);
  }
  // At most one row; every error, no row included, comes from the row's Scan.
  template <class... A>
  lib::sql::Row QueryRow(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return QueryRowArgs(query, values);
  }
  // Exec, then the last inserted id; -1 with the error when either step fails.
  template <class... A>
  std::pair<std::int64_t, lib::base::Error> Insert(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return InsertArgs(query, values);
  }
  // Exec, then the number of rows affected; -1 with the error when either step fails.
  template <class... A>
  std::pair<std::int64_t, lib::base::Error> Update(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return UpdateArgs(query, values);
  }
  // Exactly Update.
  template <class... A>
  std::pair<std::int64_t, lib::base::Error> Delete(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return UpdateArgs(query, values);
  }

  lib::base::Result<lib::sql::ExecResult> ExecArgs(std::string_view query,
                                                   std::span<const lib::sql::Value> args);
  lib::base::Result<lib::sql::Rows> QueryArgs(std::string_view query,
                                              std::span<const lib::sql::Value> args);
  lib::sql::Row QueryRowArgs(std::string_view query, std::span<const lib::sql::Value> args);
  std::pair<std::int64_t, lib::base::Error> InsertArgs(std::string_view query,
                                                       std::span<const lib::sql::Value> args);
  std::pair<std::int64_t, lib::base::Error> UpdateArgs(std::string_view query,
                                                       std::span<const lib::sql::Value> args);
};

}  // namespace lib::db
