#include "pkg/redis/slot.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace pkg::redis {

namespace {

constexpr std::array<std::uint16_t, 256> makeTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned crc = byte << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    table[byte] = static_cast<std::uint16_t>(crc);
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> kTable = makeTable();

// Commands without a key argument, in upper case.
constexpr std::array<std::string_view, 29> kKeyless = {
    "ASKING",   "AUTH",   "CLIENT", "CLUSTER",   "COMMAND",  "CONFIG",    "DBSIZE", "DEBUG",
    "DISCARD",  "ECHO",   "EXEC",   "FLUSHALL",  "FLUSHDB",  "HELLO",     "INFO",   "KEYS",
    "LASTSAVE", "MULTI",  "PING",   "RANDOMKEY", "READONLY", "READWRITE", "ROLE",   "SAVE",
    "SCAN",     "SCRIPT", "SELECT", "TIME",      "WAIT"};
// Commands that name their keys after a key count: EVAL script numkeys key...
constexpr std::array<std::string_view, 6> kCountedKeys = {"EVAL",       "EVALSHA", "EVAL_RO",
                                                          "EVALSHA_RO", "FCALL",   "FCALL_RO"};
// The longest of these names: a longer one is none of them.
constexpr std::size_t kLongestName = 10;
static_assert(std::all_of(kKeyless.begin(), kKeyless.end(),
                          [](std::string_view w) { return w.size() <= kLongestName; }) &&
              std::all_of(kCountedKeys.begin(), kCountedKeys.end(),
                          [](std::string_view w) { return w.size() <= kLongestName; }));

// Every Pipeline::Add asks, so the bytes are compared only where the length and the first letter
// agree.
bool oneOf(std::string_view upper, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) {
    return w.size() == upper.size() && w.front() == upper.front() && w == upper;
  });
}

}  // namespace

std::uint16_t Crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ b) & 0xff]);
  }
  return crc;
}

int KeySlot(std::string_view key) {
  const std::size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const std::size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // 16384 is a power of two: the remainder is the low 14 bits.
  return Crc16(key) & (kClusterSlots - 1);
}

std::optional<std::size_t> KeyPosition(std::span<const std::string_view> args) {
  if (args.size() < 2) {
    return std::nullopt;
  }
  if (args[0].size() > kLongestName) {
    return 1;
  }
  std::array<char, kLongestName> buf{};
  std::transform(args[0].begin(), args[0].end(), buf.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  const std::string_view name(buf.data(), args[0].size());
  if (oneOf(name, kKeyless)) {
    return std::nullopt;
  }
  if (oneOf(name, kCountedKeys)) {
    std::int64_t count = 0;
    if (args.size() < 4 ||
        std::from_chars(args[2].data(), args[2].data() + args[2].size(), count).ec != std::errc() ||
        count <= 0) {
      return std::nullopt;
    }
    return 3;
  }
  return 1;
}

}  // namespace pkg::redis
