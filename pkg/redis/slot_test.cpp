#include "pkg/redis/slot.h"

#include <string>

#include <gtest/gtest.h>

namespace pkg::redis {
namespace {

TEST(SlotTest, Crc16IsXmodem) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);  // the check value of CRC16/XMODEM
  EXPECT_EQ(Crc16(""), 0);
  EXPECT_EQ(Crc16(std::string("\0", 1)), 0);  // initial value 0, no final xor
  EXPECT_EQ(Crc16("\xff"), 0x1EF0);           // a byte with its top bit set is not sign-extended
}

TEST(SlotTest, KnownSlots) {
  const std::pair<const char*, int> cases[] = {
      {"somekey", 11058},      {"foo", 12182},          {"bar", 5061},
      {"foo{hash_tag}", 2515}, {"bar{hash_tag}", 2515}, {"", 0},
  };
  for (const auto& [key, slot] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(KeySlot(key), slot);
  }
}

// Which bytes are hashed: the tag when there is a non-empty one, else the whole key.
TEST(SlotTest, HashTags) {
  const std::pair<std::string, std::string> cases[] = {
      {"{user1000}.following", "user1000"},
      {"{user1000}.followers", "user1000"},
      {"foo{bar}{zap}", "bar"},      // only the first tag counts
      {"foo{{bar}}zap", "{bar"},     // from the first "{" to the first "}" after it
      {"}{x}", "x"},                 // a "}" before the first "{" is not a closing one
      {"{}", "{}"},                  // an empty tag: the whole key
      {"foo{}{bar}", "foo{}{bar}"},  // the first tag is empty, so no tag at all
      {"foo{bar", "foo{bar"},        // never closed
      {std::string("a{\xff\x00}b", 6), std::string("\xff\x00", 2)},  // bytes, NUL included
  };
  for (const auto& [key, hashed] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(KeySlot(key), Crc16(hashed) % kClusterSlots);
  }
  EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));
}

}  // namespace
}  // namespace pkg::redis
