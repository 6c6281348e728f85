// Finding the next byte of a fixed set, which is where the escapers and tag stripping spend
// their time on long inputs with little to change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lib::utils {

// A set of bytes: any set of ASCII bytes plus, above 0x7F, either every byte, none, or one.
class byteSet {
 public:
  // `ascii` lists the members below 0x80; `allHigh` adds every byte from 0x80 up; `oneHigh`
  // (when not 0) adds just that byte.
  byteSet(std::string_view ascii, bool allHigh, unsigned char oneHigh = 0);

  bool Has(unsigned char b) const { return has_[b]; }
  // The index of the first member at or after `from`, or s.size().
  std::size_t Find(std::string_view s, std::size_t from) const;
  // Bit k set when p[k] is a member, for the 64 bytes from p (all of them must be readable).
  std::uint64_t Mask64(const char* p) const;

 private:
  std::array<bool, 256> has_{};
  // Nibble tables: byte b < 0x80 is a member when lo_[b & 15] has bit (b >> 4).
  alignas(16) std::array<std::uint8_t, 16> lo_{};
  alignas(16) std::array<std::uint8_t, 16> hi_{};
  bool allHigh_ = false;
  unsigned char oneHigh_ = 0;
};

// Tests only, with nothing else running: turns the AVX2 or SSSE3 scans off (never on where the
// processor lacks them) so that every path can be checked on one machine.
void LimitVectorScansForTesting(bool avx2, bool ssse3);

// Calls visit(k) for each member index k of s in order; visit returns the index to go on from
// (more than k), so that a member inside a character visit already handled is skipped. Dense
// stretches are classified 64 bytes at a time, sparse ones skipped by Find.
template <class Visit>
void forEachMember(const byteSet& set, std::string_view s, Visit&& visit) {
  const std::size_t n = s.size();
  std::size_t i = set.Find(s, 0);
  while (i < n) {
    std::size_t next = i;
    if (i + 64 <= n) {
      std::uint64_t mask = set.Mask64(s.data() + i);
      const std::size_t base = i;
      while (mask != 0) {
        const std::size_t k = base + static_cast<std::size_t>(__builtin_ctzll(mask));
        mask &= mask - 1;
        if (k >= next) {
          next = visit(k);
        }
      }
      next = next > base + 64 ? next : base + 64;
    } else {
      next = visit(i);
    }
    i = set.Find(s, next);
  }
}

}  // namespace lib::utils
