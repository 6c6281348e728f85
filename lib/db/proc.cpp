// Stored procedures, called in the Transact-SQL form "EXEC name ?,?" on whatever pool the handle
// holds; the library registers the "mssql" driver for SQL Server (library.cpp).
#include "lib/db/database.h"

namespace lib::db {

using lib::base::Error;
using lib::base::Result;

std::string Database::GetProcPlaceholder(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += i == 0 ? "?" : ",?";
  }
  return out;
}

std::string Database::ProcStatement(std::string_view name, std::size_t argCount) {
  std::string statement = "EXEC ";
  statement += name;
  statement += ' ';
  statement += GetProcPlaceholder(static_cast<int>(argCount));
  return statement;
}

Result<std::int64_t> Database::ExecProcArgs(std::string_view name,
                                            std::span<const lib::sql::Value> args) {
  auto result = ExecArgs(ProcStatement(name, args.size()), args);
  if (!result.Ok()) {
    return result.Err();
  }
  auto affected = result->RowsAffected();
  if (!affected.Ok()) {
    return affected.Err();
  }
  // SQL Server drivers seldom know an inserted id: the count is the answer then.
  auto id = result->LastInsertId();
  return id.Ok() ? *id : *affected;
}

std::pair<long, std::string> Database::ProcStatusArgs(std::string_view name,
                                                      std::span<const lib::sql::Value> args) {
  long status = 0;
  std::string message;
  if (Error err = QueryRowArgs(ProcStatement(name, args.size()), args).Scan(&status, &message);
      !err.Ok()) {
    return {-99, err.Message()};
  }
  return {status, message};
}

}  // namespace lib::db
