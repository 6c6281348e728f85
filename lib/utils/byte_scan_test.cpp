#include "lib/utils/byte_scan.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace lib::utils {
namespace {

// The block scan must agree with a byte-by-byte search for every set shape, every position and
// every tail length.
TEST(ByteSetTest, FindAgreesWithPlainSearch) {
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    std::string ascii;
    const int members = std::uniform_int_distribution<int>(0, 20)(rng);
    for (int m = 0; m < members; ++m) {
      ascii += static_cast<char>(std::uniform_int_distribution<int>(0, 127)(rng));
    }
    const int shape = round % 3;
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
    const bool xIsMember = member('x');
    for (char& c : s) {
      // Mostly non-members, so that matches sit at varied depths.
      if (std::uniform_int_distribution<int>(0, 15)(rng) == 0 || xIsMember) {
        c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
      }
    }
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
  }
}

}  // namespace
}  // namespace lib::utils
