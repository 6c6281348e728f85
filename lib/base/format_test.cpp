/*
 * Compares text from Sprintf and Sprint with the exact strings wanted, and runs the format check
 * on argument types alone. The small record types below feed both: their Fields() or String()
 * decides what is printed and which verbs are accepted. Formats that break the rules reach Sprintf
 * only through RuntimeFormat, because a literal would be refused when this test is compiled. The
 * helper check() turns a list of types into verb sets, so the same refusals can be looked at as
 * ordinary values.
 */
#include "lib/base/format.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace lib::base {
namespace {

// Mixes texts, a number and a bool, so %s fits only half of it. Values print in the order Fields()
// lists them, with the names added under %+v.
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

// The true in the Password field is what gets its value masked. The fields are texts or a list of
// texts, so the check accepts %s for the whole record, unlike Section.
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

// Has no Fields(), so what it prints comes from String().
struct Named {
  std::string String() const { return "named!"; }
};

TEST(SprintfTest, Verbs) {
  const Section log{"logs", "rank", 1, true};
  const std::shared_ptr<Section> present = std::make_shared<Section>(log);
  // Left null on purpose: it prints as <nil>, and the braces around it in the " Log:{%+v}" row
  // come from the format, not from a record.
  const std::shared_ptr<Section> absent;
  // The keys are given out of order; std::map sorts them, which is why the row expects 1 before 3.
  const std::map<std::uint32_t, std::int64_t> mount{{3, 30}, {1, 10}};
  const std::map<std::uint32_t, std::int64_t> empty;
  const std::vector<std::string> list{"a", "b"};
  struct Case {
    std::string got;
    std::string want;
  };
  // Width counts characters, not bytes: the one Chinese character under %-4s gets three blanks,
  // though it takes three bytes in UTF-8. It includes the sign, so %05d of -12 gives -0012.
  // Precision cuts before quoting, so %.32q keeps 32 letters and then adds the quotes. A lone %
  // consumes no argument, so the 1 after it is reported as EXTRA too. In the row with an empty
  // Section, the two blanks after the brace separate the empty Dir and File from Level.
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
      {Sprintf(RuntimeFormat("%d")), "%!d(MISSING)"},
      {Sprintf(RuntimeFormat("%d"), "x"), "%!d(string=x)"},
      {Sprintf(RuntimeFormat("a"), 1), "a%!(EXTRA 1)"},
      {Sprintf(RuntimeFormat("%"), 1), "%!(NOVERB)%!(EXTRA 1)"},
      {Sprintf(RuntimeFormat("%t %s"), 1, Section{}),
       "%!t(int32=1) {  %!s(int64=0) %!s(bool=false)}"},
      {Sprintf("%s", "中文"), "中文"},
      {Sprintf("%-4s|", "中"), "中   |"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

// What the compile-time check says of a format for arguments of the types A.
template <class... A>
constexpr format_detail::FormatCheck check(std::string_view format) {
  // One verb set for each type, in argument order. With no types the array has size zero, which
  // std::array allows, so check<>("%v") can report a missing argument.
  const std::array<format_detail::VerbSet, sizeof...(A)> accepted{format_detail::VerbsFor<A>()...};
  return format_detail::CheckFormat(format, accepted);
}

// An enum with neither String() nor Fields(), to show that %v accepts a plain one.
enum class Small : std::uint8_t { kOne = 1 };

TEST(CheckFormatTest, VerbsAgainstArgumentTypes) {
  using enum format_detail::FormatProblem;
  using Check = format_detail::FormatCheck;
  // The first member only labels the row. The format under test is the one passed to check(), so a
  // change to a row may have to be made in both places.
  struct Case {
    std::string_view format;
    Check got;
    Check want;
  };
  // Arguments count from 1: "%d %d" for an int and a text blames argument 2. With too many
  // arguments the first unused one is named, and the verb is 0 because no verb is at fault; it is
  // also 0 when the format ends before a verb. The largest width accepted is 1000000, and one more
  // gives kTooLarge.
  const Case cases[] = {
      // What prints without a %!verb(...) marker passes.
      {"%s|%d|%v", check<const char*, int, double>("%s|%d|%v"), {}},
      {"%-+ 05.3d %x %X %#x %o %b %c %q",
       check<int, int, long, unsigned, int, int, int, int>("%-+ 05.3d %x %X %#x %o %b %c %q"),
       {}},
      {"100%% %5%", check<>("100%% %5%"), {}},
      {"%t %v", check<bool, bool>("%t %v"), {}},
      {"%.2f %e %G %v", check<double, float, double, float>("%.2f %e %G %v"), {}},
      {"%s %q %x %-26s %.32q",
       check<std::string, std::string_view, const char*, char, std::string>("%s %q %x %-26s %.32q"),
       {}},
      {"%v %s %q", check<Error, Error, Named>("%v %s %q"), {}},
      {"%d %v", check<std::int8_t, Small>("%d %v"), {}},
      {"%+v %v %+v", check<Section, std::shared_ptr<Section>, Section*>("%+v %v %+v"), {}},
      {"%s of a record of texts", check<WithSecret>("%s"), {}},
      {"%d of a list of numbers", check<std::vector<int>>("%d"), {}},
      {"%s %x of bytes",
       check<std::vector<unsigned char>, std::vector<unsigned char>>("%s %x"),
       {}},
      {"%d of a map of numbers", check<std::map<std::uint32_t, std::int64_t>>("%d"), {}},
      {"%d of an optional", check<std::optional<int>>("%d"), {}},
      {"%v of nullptr", check<std::nullptr_t>("%v"), {}},
      {"%1000000d", check<int>("%1000000d"), {}},
      // A verb its argument does not print under.
      {"%d of a text", check<std::string>("%d"), {kVerbDoesNotFit, 1, 'd'}},
      {"second %d of a text", check<int, const char*>("%d %d"), {kVerbDoesNotFit, 2, 'd'}},
      {"%s of a number", check<int>("%s"), {kVerbDoesNotFit, 1, 's'}},
      {"%s of a bool", check<bool>("%s"), {kVerbDoesNotFit, 1, 's'}},
      {"%t of a number", check<int>("%t"), {kVerbDoesNotFit, 1, 't'}},
      {"%d of a float", check<double>("%d"), {kVerbDoesNotFit, 1, 'd'}},
      {"%f of an integer", check<std::int64_t>("%.2f"), {kVerbDoesNotFit, 1, 'f'}},
      {"%c of a char, which is a text", check<char>("%c"), {kVerbDoesNotFit, 1, 'c'}},
      {"%d of an error", check<Error>("%d"), {kVerbDoesNotFit, 1, 'd'}},
      {"%s of a record with numbers", check<Section>("%s"), {kVerbDoesNotFit, 1, 's'}},
      {"%d through a reference", check<std::shared_ptr<Section>>("%d"), {kVerbDoesNotFit, 1, 'd'}},
      {"%s through a reference", check<std::shared_ptr<Section>>("%s"), {kVerbDoesNotFit, 1, 's'}},
      {"%d of a list of texts", check<std::vector<std::string>>("%d"), {kVerbDoesNotFit, 1, 'd'}},
      {"%s of a map to numbers",
       check<std::map<std::string, int>>("%s"),
       {kVerbDoesNotFit, 1, 's'}},
      {"%s of nullptr", check<std::nullptr_t>("%s"), {kVerbDoesNotFit, 1, 's'}},
      // Verbs and arguments not as many.
      {"too few", check<int>("%d %s"), {kMissingArgument, 2, 's'}},
      {"none", check<>("%v"), {kMissingArgument, 1, 'v'}},
      {"too many", check<int, int>("%d"), {kExtraArgument, 2, 0}},
      {"%% takes none", check<int>("100%%"), {kExtraArgument, 1, 0}},
      // Directives the formatter does not have.
      {"%", check<>("%"), {kNoVerb, 1, 0}},
      {"%-5", check<int>("%d %-5"), {kNoVerb, 2, 0}},
      {"%p", check<int>("%p"), {kUnknownVerb, 1, 'p'}},
      {"%w", check<Error>("%w"), {kUnknownVerb, 1, 'w'}},
      {"%*d", check<int, int>("%*d"), {kArgumentWidth, 1, '*'}},
      {"%.*s", check<int, std::string>("%.*s"), {kArgumentWidth, 1, '*'}},
      {"%1000001d", check<int>("%1000001d"), {kTooLarge, 1, 'd'}},
      {"%.99999999999f", check<double>("%.99999999999f"), {kTooLarge, 1, 'f'}},
      {"%#v", check<int>("%#v"), {kSharpFlag, 1, 'v'}},
      {"%#q", check<std::string>("%#q"), {kSharpFlag, 1, 'q'}},
  };
  for (const auto& c : cases) {
    // The compared values alone do not tell which row failed, so the label goes into the message.
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.got.problem, c.want.problem);
    EXPECT_EQ(c.got.argument, c.want.argument);
    EXPECT_EQ(c.got.verb, c.want.verb);
  }
  // The check runs where the call is compiled.
  static_assert(check<int, std::string>("%d %s") == format_detail::FormatCheck{});
  // A refusal is an ordinary constant here, so it can be asserted without breaking the build.
  static_assert(check<int>("%s").problem == kVerbDoesNotFit);
}

TEST(SprintfTest, SecretsAreMasked) {
  const WithSecret set{"bob", "hunter2-distinctive", {"k1:9092", "k2:9092"}};
  const std::string shown = Sprintf("%+v", std::make_shared<WithSecret>(set));
  EXPECT_EQ(shown,
            "&{User:bob Password:" + std::string(kSecretMask) + " Brokers:[k1:9092 k2:9092]}");
  // Does not depend on what the mask looks like: it would also fail if the mask itself contained
  // this part of the password.
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
  // An empty password stays empty instead of showing the mask, so an unset one can be told from a
  // set one.
  EXPECT_EQ(Sprintf("%+v", WithSecret{"bob", "", {}}), "{User:bob Password: Brokers:[]}");
}

// A blank goes in only where neither neighbour is a text: in "a", 1, 2, "b", 3 that is just
// between 1 and 2. An Error counts as a non-text, although it prints as its message.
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
