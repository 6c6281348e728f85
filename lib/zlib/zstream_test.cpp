#include "lib/zlib/zstream.h"

#include <gtest/gtest.h>

namespace lib::zlib {
namespace {

std::string gunzip(const std::string& data) {
  auto raw = Gunzip(data);
  EXPECT_TRUE(raw.Ok()) << raw.Err().Message();
  return raw.Ok() ? *raw : std::string();
}

// One gzip member of the whole input: the wrapper's magic, deflate, no name or time, the level
// in the extra flags (2: best compression, 4: fastest), and the input back on reading it.
TEST(GzipTest, OneMemberWithTheWholeInput) {
  std::string repetitive;
  for (int i = 0; i < 2000; ++i) {
    repetitive += "field " + std::to_string(i % 7) + ";";
  }
  const struct {
    std::string raw;
    int level;
    char extraFlags;
  } cases[] = {
      {"", Z_BEST_COMPRESSION, 2},
      {"abc", Z_BEST_COMPRESSION, 2},
      {repetitive, Z_BEST_COMPRESSION, 2},
      {repetitive, Z_BEST_SPEED, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.size());
    const auto out = Gzip(c.raw, c.level);
    ASSERT_TRUE(out.Ok()) << out.Err().Message();
    ASSERT_GE(out->size(), 18u);
    EXPECT_EQ(out->substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ((*out)[8], c.extraFlags);
    EXPECT_EQ(gunzip(*out), c.raw);
  }
  EXPECT_LT(Gzip(repetitive, Z_BEST_COMPRESSION)->size(), repetitive.size() / 10);
  EXPECT_FALSE(Gzip("abc", 42).Ok());  // no such level
}

// Output many times the input grows as needed; a member cut short or followed by more is refused.
TEST(GzipTest, GunzipTakesOneWholeMember) {
  const std::string zeros(1 << 20, '\0');
  const std::string packed = *Gzip(zeros, Z_BEST_COMPRESSION);
  ASSERT_LT(packed.size(), zeros.size() / 100);
  EXPECT_EQ(gunzip(packed), zeros);
  EXPECT_FALSE(Gunzip(packed.substr(0, packed.size() - 4)).Ok());
  EXPECT_FALSE(Gunzip(packed + "x").Ok());
  EXPECT_FALSE(Gunzip("not gzip").Ok());
}

}  // namespace
}  // namespace lib::zlib
