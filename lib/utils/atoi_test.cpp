/*
 * Checks the integer and boolean parsers with tables of accepted texts and near misses. The
 * integer cases go through Atoi, so they cover ParseInt64 and the fallback together, while
 * ParseBool is compared as an optional to keep false apart from a failed parse.
 */
#include "lib/utils/atoi.h"

#include <gtest/gtest.h>

namespace lib::utils {
namespace {

TEST(AtoiTest, ParsesOrFallsBack) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // No default is passed, so a refused text shows up as 0. No row holds a valid zero, which means
  // every 0 here stands for a refusal. The rows on either side of both 64-bit limits pin down the
  // overflow check.
  const Case cases[] = {
      {"2024", 2024},
      {"2O24", 0},  // letter O: never the digits read so far
      {"13", 13},
      {"+05", 5},
      {"-7", -7},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"0x10", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},  // one past the range
      {"-9223372036854775809", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Atoi(c.text), c.want);
  }
}

TEST(AtoiTest, FirstDefaultOnFailureOnly) {
  EXPECT_EQ(Atoi("2O24", -1), -1);
  // With several defaults the first one wins and the 7 is ignored.
  EXPECT_EQ(Atoi("2O24", -1, 7), -1);
  EXPECT_EQ(Atoi("", 42), 42);
  EXPECT_EQ(Atoi("2024", -1), 2024);
  // Overflow counts as a failure like any other, so the default comes back rather than a clamped
  // value.
  EXPECT_EQ(Atoi("9223372036854775808", 3), 3);
}

TEST(ParseBoolTest, AcceptsTheTwelveSpellingsOnly) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"true", true},
      {"TRUE", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"false", false},
      {"FALSE", false},
      {"False", false},
      {"", std::nullopt},
      {"tRUE", std::nullopt},
      {"tRue", std::nullopt},
      {"yes", std::nullopt},
      {"no", std::nullopt},
      {"on", std::nullopt},
      {"y", std::nullopt},
      {"2", std::nullopt},
      {"01", std::nullopt},
      {"-1", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
      {"truex", std::nullopt},
      {"fals", std::nullopt},
      {"FaLsE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseBool(c.text), c.want);
  }
  // The length bounds the comparison: a "1" followed by more is not "1".
  EXPECT_EQ(ParseBool(std::string_view("1\0", 2)), std::nullopt);
}

}  // namespace
}  // namespace lib::utils
