// Lenient decimal integer and boolean parsing for texts that come from the command line and
// similar places.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lib::utils {

// The value of an optional "+" or "-" followed by decimal digits and nothing else, when it fits
// in 64 bits; nullopt otherwise.
std::optional<std::int64_t> ParseInt64(std::string_view text);

// true for "1", "t", "T", "true", "TRUE" and "True"; false for "0", "f", "F", "false", "FALSE" and
// "False"; nullopt for any other text, other spellings and surrounding blanks included.
std::optional<bool> ParseBool(std::string_view text);

// The number in `text`, or on any failure the first of `defaults` (0 when none is given). A failed
// parse never leaks a partial value.
template <std::integral... Defaults>
std::int64_t Atoi(std::string_view text, Defaults... defaults) {
  if (const auto value = ParseInt64(text)) {
    return *value;
  }
  const std::int64_t fallback[] = {static_cast<std::int64_t>(defaults)..., 0};
  return fallback[0];
}

}  // namespace lib::utils
