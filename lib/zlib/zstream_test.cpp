#include "lib/zlib/zstream.h"

#include <gtest/gtest.h>

namespace lib::zlib {
namespace {

std::string gunzip(const std::string& data) {
  auto inflater = ZStream::Inflate(15 + 16);
  EXPECT_TRUE(inflater.Ok());
  if (!inflater.Ok()) {
    return {};
  }
  z_stream& z = *inflater->get();
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(z.total_out);
  return out;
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

}  // namespace
}  // namespace lib::zlib
