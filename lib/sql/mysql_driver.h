// The "mysql" driver on MariaDB Connector/C: every statement is a server-side prepared
// statement (arguments travel as bound parameters), kept per connection for reuse.
#pragma once

#include <memory>

#include "lib/sql/driver.h"

namespace lib::sql {

std::shared_ptr<Driver> NewMysqlDriver();

}  // namespace lib::sql
