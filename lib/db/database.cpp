/*
 * Passes statements straight to the pool and turns an execution's result into the one number
 * Insert, Update or Delete wants. The variadic templates in the header bind their arguments into
 * an array first, then call these.
 */
#include "lib/db/database.h"

namespace lib::db {

using lib::base::Error;
using lib::base::Result;

void Database::Close() {
  (void)DB->Close();
}

Result<lib::sql::ExecResult> Database::ExecArgs(std::string_view query,
                                                std::span<const lib::sql::Value> args) {
  return DB->ExecArgs(query, args);
}

Result<lib::sql::Rows> Database::QueryArgs(std::string_view query,
                                           std::span<const lib::sql::Value> args) {
  return DB->QueryArgs(query, args);
}

lib::sql::Row Database::QueryRowArgs(std::string_view query,
                                     std::span<const lib::sql::Value> args) {
  return DB->QueryRowArgs(query, args);
}

Result<std::int64_t> Database::InsertArgs(std::string_view query,
                                          std::span<const lib::sql::Value> args) {
  auto result = ExecArgs(query, args);
  if (!result.Ok()) {
    return result.Err();
  }
  // A failure here comes after the statement has run, so the -1 that Insert returns does not prove
  // that nothing was written.
  return result->LastInsertId();
}

Result<std::int64_t> Database::UpdateArgs(std::string_view query,
                                          std::span<const lib::sql::Value> args) {
  auto result = ExecArgs(query, args);
  if (!result.Ok()) {
    return result.Err();
  }
  return result->RowsAffected();
}

}  // namespace lib::db
