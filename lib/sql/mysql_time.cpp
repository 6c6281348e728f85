#include "lib/sql/mysql_time.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace lib::sql {

TimeText FormatMysqlTime(const MYSQL_TIME& t, enum_field_types type, unsigned int decimals) {
  TimeText out;
  char* buf = out.text_.data();
  const int room = static_cast<int>(out.text_.size());
  const bool dateOnly = type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE;
  int n = 0;
  if (dateOnly) {
    n = std::snprintf(buf, room, "%04u-%02u-%02u", t.year, t.month, t.day);
  } else if (type == MYSQL_TYPE_TIME) {
    // Days count as hours, in 64 bits so that no day count wraps around.
    const unsigned long long hours = static_cast<unsigned long long>(t.day) * 24 + t.hour;
    n = std::snprintf(buf, room, "%s%02llu:%02u:%02u", t.neg ? "-" : "", hours, t.minute, t.second);
  } else {
    n = std::snprintf(buf, room, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                      t.minute, t.second);
  }
  // The buffer holds the widest fields, but a cut text is still better than an overrun.
  n = std::clamp(n, 0, room - 1);
  if (!dateOnly && decimals > 0 && decimals <= 6 && n + 1 + static_cast<int>(decimals) < room) {
    char frac[8];
    std::snprintf(frac, sizeof frac, "%06lu", t.second_part % 1000000);
    buf[n++] = '.';
    std::memcpy(buf + n, frac, decimals);
    n += static_cast<int>(decimals);
  }
  out.size_ = static_cast<std::size_t>(n);
  return out;
}

}  // namespace lib::sql
