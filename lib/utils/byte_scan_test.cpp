/*
 * Checks a byte set's Has, Find and Mask64 and the forEachMember walk against plain loops over
 * random input. The suite runs once for each choice of vector scans: SetUp sets the limit, which
 * is shared state, and TearDown lifts it, so these cases must not run side by side in one process.
 * Fixed seeds make a failing round repeatable.
 */
#include "lib/utils/byte_scan.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lib::utils {
namespace {

// The block scan must agree with a byte-by-byte search for every set shape, every position and
// every tail length.
class ByteSetTest : public ::testing::TestWithParam<std::pair<bool, bool>> {
 protected:
  void SetUp() override { LimitVectorScansForTesting(GetParam().first, GetParam().second); }
  void TearDown() override { LimitVectorScansForTesting(true, true); }
};

// Rounds cycle through three shapes: 0 has no high bytes, 1 has all of them and 2 has one. Lengths
// of 0 to 70 give strings shorter than a 64-byte block and some with room for up to seven block
// positions.
TEST_P(ByteSetTest, FindAndMaskAgreeWithPlainSearch) {
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    std::string ascii;
    const int members = std::uniform_int_distribution<int>(0, 20)(rng);
    for (int m = 0; m < members; ++m) {
      ascii += static_cast<char>(std::uniform_int_distribution<int>(0, 127)(rng));
    }
    const int shape = round % 3;
    // For shapes 0 and 1 this is 0, which adds no byte and cannot equal a b of 0x80 or more in
    // `member`.
    const auto oneHigh = static_cast<unsigned char>(
        shape == 2 ? std::uniform_int_distribution<int>(128, 255)(rng) : 0);
    const byteSet set(ascii, shape == 1, oneHigh);
    const auto member = [&](unsigned char b) {
      if (b >= 0x80) {
        return shape == 1 || b == oneHigh;
      }
      return ascii.find(static_cast<char>(b)) != std::string::npos;
    };
    std::string s(static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 70)(rng)), 'x');
    // If 'x' is a member the filler would match everywhere, so then every byte is redrawn.
    const bool xIsMember = member('x');
    for (char& c : s) {
      // Mostly non-members, so that matches sit at varied depths.
      if (std::uniform_int_distribution<int>(0, 15)(rng) == 0 || xIsMember) {
        c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
      }
    }
    // `from` goes up to s.size() itself, where nothing is left to search and the answer must be
    // s.size().
    for (std::size_t from = 0; from <= s.size(); ++from) {
      std::size_t want = from;
      while (want < s.size() && !member(static_cast<unsigned char>(s[want]))) {
        ++want;
      }
      ASSERT_EQ(set.Find(s, from), want) << "round " << round << " from " << from;
    }
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(set.Has(static_cast<unsigned char>(b)), member(static_cast<unsigned char>(b)));
    }
    for (std::size_t from = 0; from + 64 <= s.size(); ++from) {
      std::uint64_t want = 0;
      for (unsigned k = 0; k < 64; ++k) {
        // Widened before the shift: k reaches 63, too far for the int a bool would become.
        want |= static_cast<std::uint64_t>(member(static_cast<unsigned char>(s[from + k]))) << k;
      }
      ASSERT_EQ(set.Mask64(s.data() + from), want) << "round " << round << " from " << from;
    }
  }
}

// Every member visited once, in order, and members inside a character the visitor consumed
// skipped.
TEST_P(ByteSetTest, ForEachMemberVisitsInOrder) {
  std::mt19937 rng(12);
  const byteSet set("<&", true);
  for (int round = 0; round < 300; ++round) {
    std::string s;
    const int n = std::uniform_int_distribution<int>(0, 200)(rng);
    for (int k = 0; k < n; ++k) {
      static constexpr std::string_view kBytes = "ab<&\xC3\xA9";
      s += kBytes[std::uniform_int_distribution<std::size_t>(0, kBytes.size() - 1)(rng)];
    }
    // A high byte consumes itself and the byte after it.
    std::vector<std::size_t> want;
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (set.Has(static_cast<unsigned char>(s[k]))) {
        want.push_back(k);
        if (static_cast<unsigned char>(s[k]) >= 0x80) {
          ++k;
        }
      }
    }
    std::vector<std::size_t> got;
    forEachMember(set, s, [&](std::size_t k) {
      got.push_back(k);
      // After a high last byte this is s.size() + 1, so the walk must also end when sent past the
      // end. From the last byte of a 64-byte block it skips the first byte of the next.
      return static_cast<unsigned char>(s[k]) >= 0x80 ? k + 2 : k + 1;
    });
    ASSERT_EQ(got, want) << testing::PrintToString(s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ByteSetTest,
    ::testing::Values(std::pair{true, true}, std::pair{false, true}, std::pair{false, false}),
    [](const auto& p) {
      return std::string(p.param.first ? "AVX2" : p.param.second ? "SSSE3" : "Scalar");
    });

}  // namespace
}  // namespace lib::utils
