#include "lib/zlib/zstream.h"

#include <type_traits>

#include <gtest/gtest.h>

namespace lib::zlib {
namespace {

constexpr int kZlibWindow = 15;
constexpr int kGzipWindow = 15 + 16;
constexpr int kEitherWindow = 15 + 32;

std::string gunzip(const std::string& data) {
  auto raw = Gunzip(data);
  EXPECT_TRUE(raw.Ok()) << raw.Err().Message();
  return raw.Ok() ? *raw : std::string();
}

static_assert(!std::is_copy_constructible_v<ZStream> && !std::is_copy_assignable_v<ZStream>);
static_assert(std::is_nothrow_move_constructible_v<ZStream> &&
              std::is_nothrow_move_assignable_v<ZStream>);

// An owner hands its stream on whole: zlib's state points back at the z_stream, so a stream that
// moved in memory would refuse every later call. Run under LeakSanitizer, a stream that no owner
// ended shows as a leak.
TEST(ZStreamTest, MovesKeepTheStreamWorkingAndEndItOnce) {
  auto first = ZStream::Deflate(Z_NO_COMPRESSION);
  ASSERT_TRUE(first.Ok()) << first.Err().Message();
  z_stream* const stream = first->get();
  ZStream moved = std::move(*first);
  EXPECT_EQ(first->get(), nullptr);
  EXPECT_EQ(moved.get(), stream);

  auto replaced = ZStream::Inflate();
  ASSERT_TRUE(replaced.Ok()) << replaced.Err().Message();
  *replaced = std::move(moved);  // ends the inflate stream it held
  ASSERT_EQ(replaced->get(), stream);
  ASSERT_EQ(deflateReset(stream), Z_OK);
  std::string out(64, '\0');
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>("abc"));
  stream->avail_in = 3;
  stream->next_out = reinterpret_cast<Bytef*>(out.data());
  stream->avail_out = static_cast<uInt>(out.size());
  ASSERT_EQ(deflate(stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream->total_out);
  const auto inflated = Inflate(out, kZlibWindow);
  ASSERT_TRUE(inflated.Ok()) << inflated.Err().Message();
  EXPECT_EQ(*inflated, "abc");

  EXPECT_FALSE(ZStream::Deflate(42).Ok());  // no such level
  EXPECT_FALSE(ZStream::Deflate(Z_NO_COMPRESSION, 99).Ok());
  EXPECT_FALSE(ZStream::Inflate(99).Ok());
}

// Inflate reads the wrapper its window names and no other, and like Gunzip only one whole stream.
TEST(InflateTest, TheWrapperOfItsWindowOnly) {
  // zlib header, final stored block, LEN 3, NLEN, abc, Adler-32 of abc big-endian
  const std::string zlibbed(
      "\x78\x01\x01\x03\x00\xfc\xff"
      "abc"
      "\x02\x4d\x01\x27",
      14);
  const std::string gzipped = *Gzip("abc", Z_BEST_COMPRESSION);
  const struct {
    const char* name;
    const std::string& data;
    int windowBits;
    bool ok;
  } cases[] = {
      {"zlib as zlib", zlibbed, kZlibWindow, true},
      {"zlib as gzip", zlibbed, kGzipWindow, false},
      {"zlib as either", zlibbed, kEitherWindow, true},
      {"gzip as gzip", gzipped, kGzipWindow, true},
      {"gzip as zlib", gzipped, kZlibWindow, false},
      {"gzip as either", gzipped, kEitherWindow, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = Inflate(c.data, c.windowBits);
    ASSERT_EQ(out.Ok(), c.ok) << out.Err().Message();
    if (c.ok) {
      EXPECT_EQ(*out, "abc");
    }
  }
  EXPECT_FALSE(Inflate(zlibbed.substr(0, zlibbed.size() - 1), kZlibWindow).Ok());
  EXPECT_FALSE(Inflate(zlibbed + "x", kZlibWindow).Ok());
  EXPECT_FALSE(Inflate(zlibbed, 99).Ok());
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
