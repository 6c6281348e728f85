/*
 * Checks lookups in raw tag strings, then walks a small record's field table to read names and
 * write a member.
 */
#include "lib/base/fields.h"

#include <string>

#include <gtest/gtest.h>

namespace lib::base {
namespace {

TEST(LookupTagTest, Table) {
  constexpr std::string_view tags =
      R"(yaml:"max_conncetion" json:"max_connection,omitempty" sql:"-")";
  EXPECT_EQ(LookupTag(tags, "yaml"), "max_conncetion");
  EXPECT_EQ(LookupTag(tags, "json"), "max_connection,omitempty");
  EXPECT_EQ(LookupTag(tags, "sql"), "-");
  EXPECT_EQ(LookupTag(tags, "config"), std::nullopt);
  EXPECT_EQ(LookupTag("", "yaml"), std::nullopt);
  // The escaped quote does not end the value, and its backslash stays in the result.
  EXPECT_EQ(LookupTag(R"(yaml:"a\"b")", "yaml"), R"(a\"b)");
  EXPECT_EQ(LookupTag(R"(yaml:"unterminated)", "yaml"), std::nullopt);
  // An empty value counts as found, unlike an unclosed one.
  EXPECT_EQ(LookupTag(R"(yaml:"")", "yaml"), "");
}

struct Pair {
  int A = 1;
  std::string B = "x";
  static constexpr auto Fields() {
    return std::tuple{Field{"A", &Pair::A, R"(yaml:"a")"}, Field{"B", &Pair::B}};
  }
};

TEST(ForEachFieldTest, VisitsInDeclarationOrderAndWritesThrough) {
  Pair p;
  std::string names;
  ForEachField(p, [&](const auto& field, auto& value) {
    names += std::string(field.name) + ";";
    // The visitor runs for both member types; this keeps the write to A.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, int>) {
      value = 5;
    }
  });
  EXPECT_EQ(names, "A;B;");
  EXPECT_EQ(p.A, 5);
}

}  // namespace
}  // namespace lib::base
