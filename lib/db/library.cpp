#include "lib/db/library.h"

#include "lib/db/cache.h"
#include "lib/db/queue.h"
#include "lib/sql/odbc_driver.h"
#include "lib/sql/sql.h"

namespace lib::db::library_detail {

bool Load() {
  static const bool loaded = [] {
    (void)cache_detail::sharedCache();
    (void)SharedQueue();
    // Fails only when the name is taken, which leaves whatever registered it first in place.
    (void)lib::sql::Register(kSqlServerDriver, lib::sql::NewOdbcDriver());
    return true;
  }();
  return loaded;
}

}  // namespace lib::db::library_detail
