/*
 * Checks the shared and a privately built zlibProcessor against exact bytes, against inflation
 * back to the input and under concurrent use. Since the processor works in pooled buffers, the
 * tests keep results or run threads side by side to show that one result is not overwritten by
 * another.
 */
#include "sdk/prop/compressor.h"

#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "lib/zlib/zstream.h"

namespace sdk::prop {
namespace {

// The whole of the zlib stream `stream`, inflated; any failure to is the test's.
std::string inflateAll(const std::string& stream) {
  auto raw = lib::zlib::Inflate(stream, 15);
  EXPECT_TRUE(raw.Ok()) << raw.Err().Message();
  return raw.Ok() ? *raw : std::string();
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
  // A stored block carries a 16-bit length, so 65535 is the most one block can hold and 65536
  // needs at least two.
  for (std::size_t size : {0u, 1u, 100u, 65535u, 65536u, 200000u}) {
    std::string input(size, '\0');
    for (char& c : input) {
      c = static_cast<char>(rng());
    }
    kept.emplace_back(input, processor.Compress(input));
  }
  // Checked only after every Compress call is done, so a result still tied to a reused buffer
  // would show up here.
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
      // Length and letter both differ by thread, so a mixed-up stream cannot pass: thread 2 sends
      // 2034 times 'c'.
      const std::string input(1000 + t * 517, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(inflateAll(Compressor.Compress(input)), input);
      }
    });
  }
}

}  // namespace
}  // namespace sdk::prop
