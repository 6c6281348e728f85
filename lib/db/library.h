// What loading the database library sets up, before main: the shared cache, the consumer of the
// deferred-statement queue, and the "mssql" driver in the SQL client's registry. Every
// translation unit that includes lib/db/database.h pulls this in, so a program that uses the
// library at all gets it, as its callers expect.
#pragma once

namespace lib::db {

// The SQL client's driver name for SQL Server pools: ODBC with FreeTDS (lib/sql/odbc_driver.h),
// opened with an ODBC connection text such as
// "Server=db.example;Port=1433;Database=game;UID=app;PWD=...;TDS_Version=7.4".
inline constexpr char kSqlServerDriver[] = "mssql";

}  // namespace lib::db

namespace lib::db::library_detail {

// Idempotent; true once done.
bool Load();

[[maybe_unused]] inline const bool kLoaded = Load();

}  // namespace lib::db::library_detail
