#include "pkg/redis/slot.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/redis/redis.h"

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

// The argument a command is routed by, and the same key read back from a pipeline of the commands
// (where the bytes around it, lengths of every size and CR LF inside arguments, must not shift it).
TEST(SlotTest, KeyOfEachCommand) {
  const std::string big(1000, 'v');
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string_view> key;
  };
  const Case cases[] = {
      {{"ZADD", "rank", "3", "1001"}, "rank"},
      {{"zadd", "", "3", "1001"}, ""},  // the empty key is a key, of slot 0
      {{"SADD", "k\r\n*1\r\n", big, "m"}, "k\r\n*1\r\n"},
      {{"SET", std::string_view("a\0b", 3), big}, std::string_view("a\0b", 3)},
      {{"TTL", "last"}, "last"},
      {{"EVAL", "return 1", "2", "{t}a", "{t}b", "arg"}, "{t}a"},
      {{"evalsha", "abc", "1", "k"}, "k"},
      {{"EVAL", "return 1", "0", "arg"}, std::nullopt},  // no key named
      {{"EVAL", "return 1", "x", "k"}, std::nullopt},    // not a count
      {{"FCALL", "f", "1"}, std::nullopt},               // a count but no key
      {{"MULTI"}, std::nullopt},
      {{"exec"}, std::nullopt},
      {{"PING", "hello"}, std::nullopt},
      {{"CLUSTER", "SLOTS"}, std::nullopt},
      {{"INFO", "cluster"}, std::nullopt},
      {{"KEYS", "*"}, std::nullopt},
      {{"DEL"}, std::nullopt},  // a name alone
  };
  Pipeline all;
  std::vector<std::string_view> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args.front()));
    const std::optional<std::size_t> at = KeyPosition(c.args);
    ASSERT_EQ(at.has_value(), c.key.has_value());
    if (at.has_value()) {
      EXPECT_EQ(c.args[*at], *c.key);
      want.push_back(*c.key);
    }
    Pipeline one;
    one.Add(c.args);
    ASSERT_EQ(one.KeyCount(), c.key.has_value() ? 1u : 0u);
    if (c.key.has_value()) {
      EXPECT_EQ(one.Key(0), *c.key);
    }
    all.Add(c.args);
  }
  // Keys stay in place through a batch, an ASKING put in front and a Clear.
  Pipeline asking;
  asking.Add({"ASKING"}).Append(all).Add({"GET", "after"});
  want.push_back("after");
  ASSERT_EQ(asking.KeyCount(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(asking.Key(i), want[i]) << i;
  }
  Pipeline twice;
  twice.Add({"GET", "a"}).Add({"PING"});
  twice.Append(twice);
  ASSERT_EQ(twice.KeyCount(), 2u);
  EXPECT_EQ(twice.Key(1), "a");
  EXPECT_EQ(twice.Size(), 4u);
  asking.Clear();
  asking.Add({"GET", "again"});
  ASSERT_EQ(asking.KeyCount(), 1u);
  EXPECT_EQ(asking.Key(0), "again");
}

}  // namespace
}  // namespace pkg::redis
