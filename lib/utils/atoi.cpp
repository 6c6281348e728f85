/*
 * Parses signed decimal integers and fixed boolean spellings strictly, answering nullopt unless
 * the whole text matches. Both functions work on the view alone, so no terminator is needed.
 */
#include "lib/utils/atoi.h"

#include <limits>

namespace lib::utils {

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // Accumulate the magnitude unsigned so that the most negative value needs no special case.
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests magnitude * 10 + digit > limit without overflowing. At 922337203685477580 with the
    // positive limit, a 7 gives quotient 922337203685477580 and passes, while an 8 gives
    // 922337203685477579 and is refused.
    if (magnitude > (limit - digit) / 10) {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // Unsigned subtraction wraps, so a magnitude of 2^63 becomes INT64_MIN without signed
    // overflow.
    return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace lib::utils
