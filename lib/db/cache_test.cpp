#include "lib/db/cache.h"

#include <string>

#include <gtest/gtest.h>

namespace lib::db {
namespace {

int intOf(const std::any& v) {
  return std::any_cast<int>(v);
}

TEST(CacheTest, GroupRules) {
  Cache c;
  EXPECT_FALSE(c.Get("never").has_value());
  EXPECT_FALSE(c.Get("never", "no-such-group").has_value());

  c.Set("a", 1, "g1");
  EXPECT_FALSE(c.Get("a").has_value()) << "a group's key is not in default";
  EXPECT_EQ(intOf(c.Get("a", "g1")), 1);

  c.Set("a", 2);
  c.Set("a", 3, "g1");  // replaces
  EXPECT_EQ(intOf(c.Get("a")), 2);
  EXPECT_EQ(intOf(c.Get("a", std::string("g1"))), 3);

  // Only the first group name counts.
  c.Set("b", 4, "g2", "g1");
  EXPECT_EQ(intOf(c.Get("b", "g2")), 4);
  EXPECT_FALSE(c.Get("b", "g1").has_value());
  EXPECT_EQ(intOf(c.Get("b", "g2", "g1")), 4);

  // The empty name is a group of its own.
  c.Set("e", 5, "");
  EXPECT_EQ(intOf(c.Get("e", "")), 5);
  EXPECT_FALSE(c.Get("e").has_value());
  c.Set("e", 6);
  EXPECT_EQ(intOf(c.Get("e", "")), 5);

  // Init empties default only, and default stays usable.
  c.Init();
  EXPECT_FALSE(c.Get("a").has_value());
  EXPECT_FALSE(c.Get("e").has_value());
  EXPECT_EQ(intOf(c.Get("a", "g1")), 3);
  c.Set("a", 7);
  EXPECT_EQ(intOf(c.Get("a")), 7);
}

TEST(CacheTest, DelAndValuesAsPassed) {
  Cache c;
  c.Del("absent");
  c.Del("absent", "no-such-group");
  EXPECT_FALSE(c.Get("absent", "no-such-group").has_value()) << "Del created nothing";

  int target = 10;
  c.Set("ptr", &target, "g");
  c.Set("text", std::string("v"), "g");
  target = 11;  // the cache holds the pointer, not a copy of what it points to
  EXPECT_EQ(*std::any_cast<int*>(c.Get("ptr", "g")), 11);
  c.Del("ptr", "g");
  EXPECT_FALSE(c.Get("ptr", "g").has_value());
  EXPECT_EQ(std::any_cast<std::string>(c.Get("text", "g")), "v");
  c.Del("text");  // wrong group: untouched
  EXPECT_TRUE(c.Get("text", "g").has_value());
}

TEST(CacheTest, SharedCacheStartsWithDefault) {
  SharedCache.Set("shared-cache-test", 1);
  EXPECT_EQ(intOf(SharedCache.Get("shared-cache-test")), 1);
  SharedCache.Del("shared-cache-test");
  EXPECT_FALSE(SharedCache.Get("shared-cache-test").has_value());
}

}  // namespace
}  // namespace lib::db
