/*
 * Checks the command registry, name lookup and usage output against five commands registered at
 * namespace scope. The registry is shared by the whole process, so its tests rely on the order of
 * the registrars below. The usage tests build their own unregistered command in a fixture, with
 * its options writing to fixture members. Cases that end the process run as death tests, which
 * compare exit status and the text on standard error.
 */
#include "internal/handler/command/command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace internal::handler::command {
namespace {

// Escapes regular-expression metacharacters and anchors both ends, so a death test compares the
// whole output: "a.b" becomes "^a\.b$", which does not match "axb".
std::string exactly(const std::string& text) {
  std::string pattern = "^";
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern + "$";
}

int ranWith = 0;  // which registered command ran

// Registered in this order at program initialisation, as a command module would.
Command alphaCommand{.Run = [] { ranWith = 1; }, .UsageLine = "alpha does things"};
// Shares the name "beta" with the next command but has no Run, and is registered first, so a
// lookup that ignored Runnable() would return this one.
Command betaHollow{.UsageLine = "beta without a run operation"};
Command betaCommand{.Run = [] { ranWith = 2; }, .UsageLine = "beta"};
Command alphaShadow{.Run = [] { ranWith = 3; }, .UsageLine = "alpha again"};
Command gammaHollow{.UsageLine = "gamma"};
// Objects at namespace scope in one source file are initialised in order of definition, so the
// order of these five lines is the order the registry test expects.
const Registrar registerAlpha{&alphaCommand};
const Registrar registerBetaHollow{&betaHollow};
const Registrar registerBeta{&betaCommand};
const Registrar registerAlphaShadow{&alphaShadow};
const Registrar registerGamma{&gammaHollow};

TEST(CommandTest, RegistryKeepsInitialisationOrder) {
  // Compares the whole list, so a further command registered anywhere in the same test program
  // makes this fail.
  EXPECT_EQ(Commands(), (std::vector<Command*>{&alphaCommand, &betaHollow, &betaCommand,
                                               &alphaShadow, &gammaHollow}));
}

TEST(CommandTest, LookupTakesFirstRunnableExactName) {
  const std::pair<const char*, Command*> cases[] = {
      {"alpha", &alphaCommand},  // first of two matches
      {"beta", &betaCommand},    // the entry without Run is passed over
      {"gamma", nullptr},        // matches only an entry without Run
      {"Alpha", nullptr},        // case matters
      {"alph", nullptr},        {"alpha does things", nullptr}, {"", nullptr}, {"help", nullptr},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Lookup(name), want);
  }
  Lookup("beta")->Run();
  EXPECT_EQ(ranWith, 2);
}

TEST(CommandTest, NameAndRunnable) {
  const std::pair<const char*, const char*> cases[] = {
      {"rank ( ./cron rank --time=2020-01-01) ", "rank"},
      {"solo", "solo"},
      {"", ""},
      {" leading", ""},
      {"tab\tis not a space", "tab\tis"},
  };
  // Name() cuts at the first space: at position 0 that leaves an empty name, and with no space at
  // all the whole line is the name.
  for (const auto& [usageLine, want] : cases) {
    SCOPED_TRACE(usageLine);
    Command command{.UsageLine = usageLine};
    EXPECT_EQ(command.Name(), want);
    EXPECT_FALSE(command.Runnable());
  }
  EXPECT_TRUE(alphaCommand.Runnable());
}

// A command shaped like the ranking command: a debug switch and a text option.
class SampleCommandTest : public testing::Test {
 protected:
  SampleCommandTest() {
    command_.IsDebug = command_.Flag.Bool("debug", false, "是否调试模式");
    command_.Flag.StringVar(&time_, "time", "", " 查询战绩记录周/月结束时间");
    // The response ends the process itself through Usage(), so ParseOrExit does not get as far as
    // its own exit. It captures the fixture, which must stay in place while the option set can
    // call it.
    command_.Flag.SetUsage([this] { command_.Usage(); });
  }

  static constexpr const char* kUsage =
      "Example:  rank ( ./cron rank --time=2020-01-01) \n"
      "Default Usage:\n"
      "  -debug\n    \t是否调试模式\n"
      "  -time string\n    \t 查询战绩记录周/月结束时间\n"
      "Description:\n";

  // Declared before command_, whose option set keeps a pointer to it: members are destroyed in
  // reverse order, so the target outlives the set.
  std::string time_;
  Command command_{.Run = [] {},
                   .UsageLine = "rank ( ./cron rank --time=2020-01-01) ",
                   .Short = "rank on writing millions of files and read out"};
};

TEST_F(SampleCommandTest, UsageTextBytes) {
  EXPECT_EQ(command_.UsageText(), kUsage);
  // With no options the listing is empty, and the two headings follow each other directly.
  Command bare{.UsageLine = "bare"};
  EXPECT_EQ(bare.UsageText(), "Example:  bare\nDefault Usage:\nDescription:\n");
}

TEST_F(SampleCommandTest, OptionsParseThroughTheCommand) {
  command_.Flag.ParseOrExit({"-time", "2020-01-01", "--debug"});
  EXPECT_EQ(time_, "2020-01-01");
  EXPECT_TRUE(*command_.IsDebug);
}

using SampleCommandDeathTest = SampleCommandTest;

TEST_F(SampleCommandDeathTest, UsageEndsWithStatusTwo) {
  EXPECT_EXIT(command_.Usage(), testing::ExitedWithCode(2), exactly(kUsage));
}

// The help cases expect no message, only the usage text. Each case parses in a child process, so
// values set by one do not reach the next.
TEST_F(SampleCommandDeathTest, OptionErrorsPrintMessageThenUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--time"}, "flag needs an argument: -time\n"},
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"--debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error\n"},
      {{"--help"}, ""},
      {{"-h"}, ""},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args.front());
    EXPECT_EXIT(command_.Flag.ParseOrExit(args), testing::ExitedWithCode(2),
                exactly(message + kUsage));
  }
}

}  // namespace
}  // namespace internal::handler::command
