// Rows as maps from column name to text, for queries that have no record type of their own, and
// the library's lenient number parsers.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lib::db {

// One row: column name to the column's value as text. NULL reads as the empty text, so a NULL
// column is present with an empty value. Key order carries no meaning.
class OneRow : public std::unordered_map<std::string, std::string> {
 public:
  using unordered_map::unordered_map;

  bool Exist(const std::string& name) const { return contains(name); }
  // The value, or the empty text when the key is absent.
  std::string Get(const std::string& name) const;
  // 0 when the key is absent or the value is no number.
  long GetInt(const std::string& name) const;
  std::int64_t GetInt64(const std::string& name) const;
  void Set(const std::string& name, std::string value) { insert_or_assign(name, std::move(value)); }
};

// Rows in the order the server returned them.
using Results = std::vector<OneRow>;

namespace rows_detail {
std::optional<std::int64_t> ParseInt64(std::string_view text);
}  // namespace rows_detail

// An optional "+" or "-" and decimal digits, nothing else (no blanks, no other base), within the
// 64-bit range. On any failure: the first default when one is given, else 0. `long` is the
// machine word (64 bits here).
template <std::convertible_to<long>... D>
long Atoi(std::string_view text, D... defaults) {
  if (auto n = rows_detail::ParseInt64(text)) {
    return static_cast<long>(*n);
  }
  if constexpr (sizeof...(D) > 0) {
    return [](auto first, auto...) { return static_cast<long>(first); }(defaults...);
  } else {
    return 0;
  }
}

template <std::convertible_to<std::int64_t>... D>
std::int64_t Atoi64(std::string_view text, D... defaults) {
  if (auto n = rows_detail::ParseInt64(text)) {
    return *n;
  }
  if constexpr (sizeof...(D) > 0) {
    return [](auto first, auto...) { return static_cast<std::int64_t>(first); }(defaults...);
  } else {
    return 0;
  }
}

}  // namespace lib::db
