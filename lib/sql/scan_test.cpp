/*
 * Checks how SQL values become text, how they land in scan destinations and how call arguments
 * become values. The tests build values by hand and pass them through AsText, ScanDest::Assign or
 * ToValue, with no connection involved. ScanDest picks its conversion from the type of the pointer
 * it is given, so the type of each local variable decides which path a case covers.
 */
#include "lib/sql/scan.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace lib::sql {
namespace {

using lib::base::Error;

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(AsTextTest, FormsOfEachKind) {
  // The cases pin where floating-point text changes form: 123456 stays plain but 1234567 gets an
  // exponent, and 0.0001 stays plain but 0.00001 becomes 1e-05.
  const std::pair<Value, const char*> cases[] = {
      {Value(), ""},
      {Value(std::int64_t{-42}), "-42"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(123456.0), "123456"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(1.1f), "1.1"},  // float keeps its own shortest form, not the widened double's
      {Value(0.0), "0"},
      {Value(true), "true"},
      {Value(bytes("12.50")), "12.50"},
      {Value(std::string("text")), "text"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(AsText(value), want);
  }
}

TEST(ScanDestTest, IntegersFromNumbersAndText) {
  struct Case {
    Value in;
    bool ok;
    std::int64_t want;
  };
  const Case cases[] = {
      {Value(std::int64_t{7}), true, 7},
      {Value(bytes("-42")), true, -42},
      {Value(bytes("+7")), true, 7},
      {Value(bytes(" 7")), false, 0},
      {Value(bytes("12.5")), false, 0},
      {Value(bytes("12a")), false, 0},
      {Value(bytes("99999999999999999999")), false, 0},
      {Value(12.0), true, 12},
      {Value(12.5), false, 0},
      {Value(std::uint64_t{1} << 63), false, 0},
      {Value(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(AsText(c.in));
    // No successful case expects -1, so finding it afterwards shows that Assign wrote nothing.
    std::int64_t out = -1;
    Error err = ScanDest(&out).Assign(c.in);
    EXPECT_EQ(err.Ok(), c.ok) << err.Message();
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    } else {
      EXPECT_EQ(out, -1) << "a failed conversion must leave the holder alone";
    }
  }
}

TEST(ScanDestTest, NarrowIntegersAreRangeChecked) {
  std::int8_t i8 = 0;
  EXPECT_TRUE(ScanDest(&i8).Assign(Value(std::int64_t{127})).Ok());
  EXPECT_EQ(i8, 127);
  // 300 is above the int8 maximum of 127. The type name in the message is the one toInteger takes
  // from intName.
  Error err = ScanDest(&i8).Assign(Value(std::int64_t{300}));
  EXPECT_EQ(err.Message(), "converting 300 to a int8: value out of range");
  std::uint16_t u16 = 0;
  // A negative number must fail for an unsigned holder, both as a number and as text; a bare cast
  // would turn -1 into 65535.
  EXPECT_FALSE(ScanDest(&u16).Assign(Value(std::int64_t{-1})).Ok());
  EXPECT_FALSE(ScanDest(&u16).Assign(Value(bytes("-1"))).Ok());
  EXPECT_TRUE(ScanDest(&u16).Assign(Value(bytes("65535"))).Ok());
  EXPECT_EQ(u16, 65535);
  std::uint64_t u64 = 0;
  EXPECT_TRUE(ScanDest(&u64).Assign(Value(std::uint64_t{18446744073709551615u})).Ok());
  EXPECT_EQ(u64, 18446744073709551615u);
}

TEST(ScanDestTest, NullHandling) {
  std::string text = "keep";
  EXPECT_EQ(ScanDest(&text).Assign(Value()).Message(), "converting NULL to string is unsupported");
  Bytes b = bytes("old");
  EXPECT_TRUE(ScanDest(&b).Assign(Value()).Ok());
  EXPECT_TRUE(b.empty());
  Value v = std::int64_t{1};
  EXPECT_TRUE(ScanDest(&v).Assign(Value()).Ok());
  EXPECT_TRUE(IsNull(v));

  // Starting from {5, true} shows that NULL resets the number as well as Valid.
  NullInt32 n32{5, true};
  EXPECT_TRUE(ScanDest(&n32).Assign(Value()).Ok());
  EXPECT_EQ(n32.Int32, 0);
  EXPECT_FALSE(n32.Valid);
  EXPECT_TRUE(ScanDest(&n32).Assign(Value(bytes("11"))).Ok());
  EXPECT_EQ(n32.Int32, 11);
  EXPECT_TRUE(n32.Valid);
  // 2^40 is 1099511627776, beyond the int32 maximum of 2147483647. A nullable holder reports that
  // as an error, not as NULL; NullInt64 below takes the same number.
  EXPECT_FALSE(ScanDest(&n32).Assign(Value(std::int64_t{1} << 40)).Ok());

  NullInt64 n64{5, true};
  EXPECT_TRUE(ScanDest(&n64).Assign(Value()).Ok());
  EXPECT_FALSE(n64.Valid);
  EXPECT_TRUE(ScanDest(&n64).Assign(Value(std::int64_t{1} << 40)).Ok());
  EXPECT_EQ(n64.Int64, std::int64_t{1} << 40);

  NullString ns{"x", true};
  EXPECT_TRUE(ScanDest(&ns).Assign(Value()).Ok());
  EXPECT_FALSE(ns.Valid);
  EXPECT_EQ(ns.String, "");
}

TEST(ScanDestTest, TextBoolAndFloatingPoint) {
  std::string text;
  EXPECT_TRUE(ScanDest(&text).Assign(Value(std::int64_t{-3})).Ok());
  EXPECT_EQ(text, "-3");
  EXPECT_TRUE(ScanDest(&text).Assign(Value(bytes("a'b\"c"))).Ok());
  EXPECT_EQ(text, "a'b\"c");

  bool flag = false;
  EXPECT_TRUE(ScanDest(&flag).Assign(Value(std::int64_t{1})).Ok());
  EXPECT_TRUE(flag);
  EXPECT_TRUE(ScanDest(&flag).Assign(Value(bytes("0"))).Ok());
  EXPECT_FALSE(flag);
  // A bool does not take just any nonzero number: 1 is accepted, 2 is an error.
  EXPECT_FALSE(ScanDest(&flag).Assign(Value(std::int64_t{2})).Ok());

  double d = 0;
  EXPECT_TRUE(ScanDest(&d).Assign(Value(bytes("12.50"))).Ok());
  EXPECT_DOUBLE_EQ(d, 12.5);
  // Text has to parse to its end; stopping at the comma would yield 1.
  EXPECT_FALSE(ScanDest(&d).Assign(Value(bytes("1,5"))).Ok());
  float f = 0;
  EXPECT_TRUE(ScanDest(&f).Assign(Value(std::int64_t{3})).Ok());
  EXPECT_EQ(f, 3.0f);
}

TEST(ToValueTest, ArgumentsKeepTheirKind) {
  // Comparing index() checks which alternative the Value holds, so int must become the signed
  // 64-bit kind and unsigned int the unsigned one.
  EXPECT_EQ(ToValue(42).index(), Value(std::int64_t{}).index());
  EXPECT_EQ(ToValue(42u).index(), Value(std::uint64_t{}).index());
  EXPECT_EQ(ToValue("x"), Value(std::string("x")));
  EXPECT_EQ(ToValue(std::string_view("y")), Value(std::string("y")));
  EXPECT_TRUE(IsNull(ToValue(nullptr)));
  // A null character pointer has to become NULL, since building a std::string from it would be
  // undefined behaviour.
  EXPECT_TRUE(IsNull(ToValue(static_cast<const char*>(nullptr))));
  EXPECT_TRUE(IsNull(ToValue(std::optional<int>())));
  EXPECT_EQ(ToValue(std::optional<int>(3)), Value(std::int64_t{3}));
  EXPECT_TRUE(IsNull(ToValue(NullInt64{})));
  EXPECT_EQ(ToValue(true), Value(true));
}

}  // namespace
}  // namespace lib::sql
