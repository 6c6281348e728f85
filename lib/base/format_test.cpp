#include "lib/base/format.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lib::base {
namespace {

struct Section {
  std::string Dir;
  std::string File;
  std::int64_t Level = 0;
  bool SaveFile = false;
  static constexpr auto Fields() {
    return std::tuple{Field{"Dir", &Section::Dir}, Field{"File", &Section::File},
                      Field{"Level", &Section::Level}, Field{"SaveFile", &Section::SaveFile}};
  }
};

struct WithSecret {
  std::string User;
  std::string Password;
  std::vector<std::string> Brokers;
  static constexpr auto Fields() {
    return std::tuple{Field{"User", &WithSecret::User},
                      Field{"Password", &WithSecret::Password, "", true},
                      Field{"Brokers", &WithSecret::Brokers}};
  }
};

struct Named {
  std::string String() const { return "named!"; }
};

TEST(SprintfTest, Verbs) {
  const Section log{"logs", "rank", 1, true};
  const std::shared_ptr<Section> present = std::make_shared<Section>(log);
  const std::shared_ptr<Section> absent;
  const std::map<std::uint32_t, std::int64_t> mount{{3, 30}, {1, 10}};
  const std::map<std::uint32_t, std::int64_t> empty;
  const std::vector<std::string> list{"a", "b"};
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {Sprintf("%s|%d|%v", "x", -42, 7), "x|-42|7"},
      {Sprintf("%04d-%02d-%02d", 2020, 3, 7), "2020-03-07"},
      {Sprintf("%-6s|%6s|", "ab", "ab"), "ab    |    ab|"},
      {Sprintf("%-26s|", "2020/10/20 12:00:00"), "2020/10/20 12:00:00       |"},
      {Sprintf("%5d|%-5d|%05d", -12, -12, -12), "  -12|-12  |-0012"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%q", "a\"b\n\x01\xff中"), R"("a\"b\n\x01\xff中")"},
      {Sprintf("%.3q", "abcdef"), R"("abc")"},
      {Sprintf("%.32q", std::string(40, 'z')), "\"" + std::string(32, 'z') + "\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", mount), "map[1:10 3:30]"},
      {Sprintf("%v", empty), "map[]"},
      {Sprintf("%+v", present), "&{Dir:logs File:rank Level:1 SaveFile:true}"},
      {Sprintf("%v", present), "&{logs rank 1 true}"},
      {Sprintf("%+v", log), "{Dir:logs File:rank Level:1 SaveFile:true}"},
      {Sprintf(" Log:{%+v}", absent), " Log:{<nil>}"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", Named{}), "named!"},
      {Sprintf("%v %v %v", 1.5, 1e21, 0.0001), "1.5 1e+21 0.0001"},
      {Sprintf("%v %v", 100000.0, 1e-5), "100000 1e-05"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%v", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%v", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d %d", std::int8_t{-3}, std::uint8_t{200}), "-3 200"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA 1)"},
      {Sprintf("%", 1), "%!(NOVERB)%!(EXTRA 1)"},
      {Sprintf("%s", "中文"), "中文"},
      {Sprintf("%-4s|", "中"), "中   |"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(SprintfTest, SecretsAreMasked) {
  const WithSecret set{"bob", "hunter2-distinctive", {"k1:9092", "k2:9092"}};
  const std::string shown = Sprintf("%+v", std::make_shared<WithSecret>(set));
  EXPECT_EQ(shown,
            "&{User:bob Password:" + std::string(kSecretMask) + " Brokers:[k1:9092 k2:9092]}");
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
  EXPECT_EQ(Sprintf("%+v", WithSecret{"bob", "", {}}), "{User:bob Password: Brokers:[]}");
}

TEST(SprintTest, BlankOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("a", 1, 2, "b", 3), "a1 2b3");
  EXPECT_EQ(Sprint(Error("e"), 5), "e 5");
  EXPECT_EQ(Sprint("redis config upgrade success"), "redis config upgrade success");
  EXPECT_EQ(Sprint(), "");
}

}  // namespace
}  // namespace lib::base
