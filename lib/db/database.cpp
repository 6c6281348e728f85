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

std::pair<std::int64_t, Error> Database::InsertArgs(std::string_view query,
                                                    std::span<const lib::sql::Value> args) {
  auto result = ExecArgs(query, args);
  if (!result.Ok()) {
    return {-1, result.Err()};
  }
  auto id = result->LastInsertId();
  if (!id.Ok()) {
    return {-1, id.Err()};
  }
  return {*id, Error()};
}

std::pair<std::int64_t, Error> Database::UpdateArgs(std::string_view query,
                                                    std::span<const lib::sql::Value> args) {
  auto result = ExecArgs(query, args);
  if (!result.Ok()) {
    return {-1, result.Err()};
  }
  auto count = result->RowsAffected();
  if (!count.Ok()) {
    return {-1, count.Err()};
  }
  return {*count, Error()};
}

}  // namespace lib::db
