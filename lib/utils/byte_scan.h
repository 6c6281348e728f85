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

 private:
  std::array<bool, 256> has_{};
  // Nibble tables: byte b < 0x80 is a member when lo_[b & 15] has bit (b >> 4).
  alignas(16) std::array<std::uint8_t, 16> lo_{};
  alignas(16) std::array<std::uint8_t, 16> hi_{};
  bool allHigh_ = false;
  unsigned char oneHigh_ = 0;
};

}  // namespace lib::utils
