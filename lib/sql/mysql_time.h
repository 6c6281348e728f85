// Dates and times of prepared-statement results, written the way the server writes them in text
// results ("2020-10-20", "-838:59:59", "2020-10-20 23:59:59.125").
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <mysql.h>

namespace lib::sql {

// The text of one value, kept inline: rows are formatted without allocating.
class TimeText {
 public:
  std::string_view View() const { return {text_.data(), size_}; }

 private:
  friend TimeText FormatMysqlTime(const MYSQL_TIME& t, enum_field_types type,
                                  unsigned int decimals);
  // Room for every field at its widest (ten digits each, the hours of a TIME twenty) and six
  // fraction digits, so that no value the server sends can overrun it.
  std::array<char, 96> text_{};
  std::size_t size_ = 0;
};

// `type` is the column's type (DATE and NEWDATE: the date alone; TIME: signed hours, minutes,
// seconds; anything else: date and time); `decimals` from 1 to 6 adds that many fraction digits
// to a TIME or a date and time.
TimeText FormatMysqlTime(const MYSQL_TIME& t, enum_field_types type, unsigned int decimals);

}  // namespace lib::sql
