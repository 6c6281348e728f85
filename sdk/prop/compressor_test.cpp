#include "sdk/prop/compressor.h"

#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "lib/zlib/zstream.h"

namespace sdk::prop {
namespace {

using lib::zlib::ZStream;

std::string inflateAll(const std::string& stream) {
  auto inflater = ZStream::Inflate();
  EXPECT_TRUE(inflater.Ok()) << inflater.Err().Message();
  if (!inflater.Ok()) {
    return {};
  }
  z_stream& z = *inflater->get();
  std::string out;
  char chunk[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);
  return out;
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
  EXPECT_EQ(inflateAll(out), "abc");

  EXPECT_FALSE(ZStream::Deflate(42).Ok());  // no such level
  EXPECT_FALSE(ZStream::Deflate(Z_NO_COMPRESSION, 99).Ok());
  EXPECT_FALSE(ZStream::Inflate(99).Ok());
}

TEST(CompressorTest, AbcIsOneStoredBlockWithItsChecksum) {
  const std::string out = Compressor.Compress("abc");
  // header, final stored block, LEN 3, NLEN, abc, Adler-32 of abc big-endian
  const std::string want(
      "\x78\x01\x01\x03\x00\xfc\xff"
      "abc"
      "\x02\x4d\x01\x27",
      14);
  EXPECT_EQ(out, want);
  EXPECT_EQ(inflateAll(out), "abc");
}

TEST(CompressorTest, RoundTripsAndKeepsResultsApart) {
  zlibProcessor processor = NewZlibProcessor();
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, std::string>> kept;
  for (std::size_t size : {0u, 1u, 100u, 65535u, 65536u, 200000u}) {
    std::string input(size, '\0');
    for (char& c : input) {
      c = static_cast<char>(rng());
    }
    kept.emplace_back(input, processor.Compress(input));
  }
  for (const auto& [input, stream] : kept) {
    SCOPED_TRACE(input.size());
    ASSERT_GE(stream.size(), 2u);
    EXPECT_EQ(stream.substr(0, 2), std::string("\x78\x01"));
    EXPECT_EQ(inflateAll(stream), input);
    const auto adler = static_cast<std::uint32_t>(
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(input.data()),
                static_cast<uInt>(input.size())));
    const std::string tail = stream.substr(stream.size() - 4);
    EXPECT_EQ(static_cast<std::uint8_t>(tail[0]), adler >> 24);
    EXPECT_EQ(static_cast<std::uint8_t>(tail[3]), adler & 0xff);
  }
}

TEST(CompressorTest, ConcurrentCallsEachGetTheirOwnStream) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      const std::string input(1000 + t * 517, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(inflateAll(Compressor.Compress(input)), input);
      }
    });
  }
}

}  // namespace
}  // namespace sdk::prop
