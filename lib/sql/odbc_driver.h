// A driver on unixODBC, for SQL Server through the FreeTDS ODBC driver. The data source is an
// ODBC connection text ("Server=host;Port=1433;Database=db;UID=user;PWD=secret;TDS_Version=7.4");
// without a DRIVER, DSN or FILEDSN key the FreeTDS driver as installed in odbcinst.ini is used.
// "?" placeholders are bound as ODBC parameters. Rows affected come from SQLRowCount; ODBC has
// no last inserted id, so asking for it is an error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/sql/driver.h"

namespace lib::sql {

inline constexpr char kOdbcDefaultDriver[] = "FreeTDS";

std::shared_ptr<Driver> NewOdbcDriver();

// The connection text handed to SQLDriverConnect for `dataSource`; an error for an empty text.
lib::base::Result<std::string> OdbcConnectionText(std::string_view dataSource);

}  // namespace lib::sql
