/*
 * Tests the option set by itself, then the global parse built on it. A table runs Parse over
 * accepted and rejected spellings and checks the values, the error and the leftover arguments
 * together. Separate tests cover options named like the help requests, pointers kept across a
 * move, and the listing text. The paths that end the process run as death tests, which match all
 * of standard error and expect status 2.
 */
#include "internal/handler/command/flag.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace internal::handler::command {
namespace {

using Args = std::vector<std::string>;

// A death-test pattern that matches `text` and nothing else.
std::string exactly(const std::string& text) {
  std::string pattern = "^";
  for (char c : text) {
    // Without the backslash, the dot in "./cron" would match any character and a wrong program
    // name could pass.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern + "$";
}

// One row of the parse table. The wanted values and leftovers are checked for failing rows too,
// because options read before the error keep what they were given.
struct ParseCase {
  const char* label;
  Args args;
  std::string wantError;  // empty: success
  std::string wantTime;
  bool wantDebug;
  bool wantVerbose;
  Args wantLeft;
};

TEST(FlagSetTest, ParseSyntaxAndErrors) {
  const std::string help(kHelpRequested);
  // The columns after the arguments are error, time, debug, verbose and leftovers. The verbose
  // option defaults to true, so it reads true unless a row turns it off.
  const ParseCase cases[] = {
      {"nothing keeps the defaults", {}, "", "", false, true, {}},
      {"two dashes and equals", {"--time=x"}, "", "x", false, true, {}},
      {"one dash and equals", {"-time=x"}, "", "x", false, true, {}},
      {"one dash, value next", {"-time", "x"}, "", "x", false, true, {}},
      {"two dashes, value next", {"--time", "x"}, "", "x", false, true, {}},
      {"value keeps later equals signs", {"-time=a=b"}, "", "a=b", false, true, {}},
      {"empty value after equals", {"-time="}, "", "", false, true, {}},
      {"next argument taken even if dashed", {"--time", "--debug"}, "", "--debug", false, true, {}},
      {"later occurrence wins", {"-time=a", "--time", "b"}, "", "b", false, true, {}},
      {"bare boolean is true", {"--debug"}, "", "", true, true, {}},
      {"boolean words", {"-debug=T", "--verbose=0"}, "", "", true, false, {}},
      {"capitalised boolean words", {"-debug=True", "-verbose=FALSE"}, "", "", true, false, {}},
      {"boolean does not take the next argument",
       {"-debug", "false"},
       "",
       "",
       true,
       true,
       {"false"}},
      {"plain word ends options",
       {"2020-01-01", "--time=x"},
       "",
       "",
       false,
       true,
       {"2020-01-01", "--time=x"}},
      {"options then rest", {"--debug", "rest", "-x"}, "", "", true, true, {"rest", "-x"}},
      {"double dash is consumed", {"--", "--time=x"}, "", "", false, true, {"--time=x"}},
      {"lone dash is left over", {"-", "--time=x"}, "", "", false, true, {"-", "--time=x"}},
      {"text option last without value",
       {"--debug", "--time"},
       "flag needs an argument: -time",
       "",
       true,
       true,
       {}},
      {"not defined", {"-x"}, "flag provided but not defined: -x", "", false, true, {}},
      {"not defined with value",
       {"--nope=1", "a"},
       "flag provided but not defined: -nope",
       "",
       false,
       true,
       {"a"}},
      {"bad boolean",
       {"--debug=yes"},
       "invalid boolean value \"yes\" for -debug: parse error",
       "",
       false,
       true,
       {}},
      {"empty boolean",
       {"-verbose="},
       "invalid boolean value \"\" for -verbose: parse error",
       "",
       false,
       true,
       {}},
      {"three dashes", {"---time=x"}, "bad flag syntax: ---time=x", "", false, true, {"---time=x"}},
      {"equals after one dash", {"-=x"}, "bad flag syntax: -=x", "", false, true, {"-=x"}},
      {"equals after two dashes", {"--=x"}, "bad flag syntax: --=x", "", false, true, {"--=x"}},
      {"-h", {"-h"}, help, "", false, true, {}},
      {"--h", {"--h"}, help, "", false, true, {}},
      {"-help", {"-help", "x"}, help, "", false, true, {"x"}},
      {"--help after an option", {"-time=a", "--help"}, help, "a", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh set for each row, since Parse does not put values back to their defaults and an
    // earlier row would show through.
    FlagSet set;
    bool* debug = set.Bool("debug", false, "d");
    bool* verbose = set.Bool("verbose", true, "v");
    // Registration must overwrite this with the default. If it did not, rows that never give a
    // time would end with "stale" instead of "".
    std::string timeValue = "stale";
    set.StringVar(&timeValue, "time", "", "t");

    const lib::base::Error err = set.Parse(c.args);

    // A successful parse is expected to have an empty message, so one comparison covers success
    // and the exact error text.
    EXPECT_EQ(err.Message(), c.wantError);
    // Ties the help check to the help rows: an ordinary error must not be taken for a help
    // request, nor a success.
    EXPECT_EQ(IsHelpRequest(err), c.wantError == help);
    EXPECT_EQ(timeValue, c.wantTime);
    EXPECT_EQ(*debug, c.wantDebug);
    EXPECT_EQ(*verbose, c.wantVerbose);
    // Shows which failures consume their argument: "-x" is gone after the not-defined error, while
    // "---time=x" is still there after the syntax error.
    EXPECT_EQ(set.Args(), c.wantLeft);
  }
}

// Registered names win over the built-in help request: "--help" sets the boolean, and "-h" is a
// text option that takes "v" as its value.
TEST(FlagSetTest, DefinedHelpOptionIsAnOption) {
  FlagSet set;
  bool* helpFlag = set.Bool("help", false, "");
  std::string* h = set.String("h", "", "");
  ASSERT_TRUE(set.Parse({"--help", "-h", "v"}).Ok());
  EXPECT_TRUE(*helpFlag);
  EXPECT_EQ(*h, "v");
}

TEST(FlagSetTest, ValuesSurviveMoves) {
  FlagSet original;
  bool* debug = original.Bool("debug", false, "");
  std::string* text = original.String("time", "d", "");
  // The pointers were handed out by the original set, yet parsing through the moved one must write
  // to them, because the move passes on the same heap values.
  FlagSet moved = std::move(original);
  ASSERT_TRUE(moved.Parse({"-debug", "-time", "x"}).Ok());
  EXPECT_TRUE(*debug);
  EXPECT_EQ(*text, "x");
}

TEST(FlagSetTest, ListingIsInNameOrderWithDefaults) {
  FlagSet set;
  std::string timeValue;
  // Registered before debug but listed after it, which shows that the order comes from the names
  // and not from registration.
  set.StringVar(&timeValue, "time", "", " 查询战绩记录周/月结束时间");
  set.Bool("debug", false, "是否调试模式");
  EXPECT_EQ(set.Listing(),
            "  -debug\n    \t是否调试模式\n"
            "  -time string\n    \t 查询战绩记录周/月结束时间\n");

  FlagSet defaults;
  // The quotes inside this default must come out escaped within the quoted default text.
  defaults.String("zone", "Asia/\"X\"", "where");
  defaults.Bool("x", true, "one letter");
  defaults.String("a", "", "empty default");
  // An option with neither help text nor a shown default still gets its second line, holding just
  // the indent and the tab.
  defaults.Bool("b", false, "");
  EXPECT_EQ(defaults.Listing(),
            "  -a string\n    \tempty default\n"
            "  -b\n    \t\n"
            "  -x\n    \tone letter (default true)\n"
            "  -zone string\n    \twhere (default \"Asia/\\\"X\\\"\")\n");
  EXPECT_EQ(FlagSet().Listing(), "");
}

TEST(FlagSetTest, ParseOrExitReturnsOnSuccess) {
  FlagSet set;
  std::string* t = set.String("time", "", "");
  bool usageCalled = false;
  set.SetUsage([&] { usageCalled = true; });
  // The plain word "left" ends the options without a fault, so the call returns and the usage
  // response is not run.
  set.ParseOrExit({"-time", "2020-01-01", "left"});
  EXPECT_EQ(*t, "2020-01-01");
  EXPECT_EQ(set.Args(), Args{"left"});
  EXPECT_FALSE(usageCalled);
}

TEST(FlagSetDeathTest, ParseOrExitPrintsMessageThenUsage) {
  // The usage response here returns, so the status 2 seen below comes from ParseOrExit itself.
  const auto run = [](const Args& args) {
    FlagSet set;
    set.String("time", "", "");
    set.SetUsage([] { std::fputs("USAGE\n", stderr); });
    set.ParseOrExit(args);
  };
  EXPECT_EXIT(run({"--time"}), testing::ExitedWithCode(2),
              exactly("flag needs an argument: -time\nUSAGE\n"));
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2),
              exactly("flag provided but not defined: -x\nUSAGE\n"));
  // A help request prints no message of its own, only what the usage response writes.
  EXPECT_EXIT(run({"--help"}), testing::ExitedWithCode(2), exactly("USAGE\n"));
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(2), exactly("USAGE\n"));
}

TEST(FlagSetDeathTest, DefaultUsageNamesTheSet) {
  // Sets no usage response, so the default one runs. An empty name picks the unnamed set, whose
  // heading is "Usage:" alone.
  const auto run = [](const char* name) {
    FlagSet set = *name ? FlagSet(name) : FlagSet();
    // The true default makes the listing carry "(default true)", which shows that the default
    // usage includes the options.
    set.Bool("debug", true, "d");
    set.ParseOrExit({"-nope"});
  };
  EXPECT_EXIT(run("prog"), testing::ExitedWithCode(2),
              exactly("flag provided but not defined: -nope\nUsage of prog:\n"
                      "  -debug\n    \td (default true)\n"));
  EXPECT_EXIT(run(""), testing::ExitedWithCode(2),
              exactly("flag provided but not defined: -nope\nUsage:\n"
                      "  -debug\n    \td (default true)\n"));
}

TEST(ParseGlobalTest, LeavesCommandAndItsArguments) {
  EXPECT_EQ(ParseGlobal("./cron", {}), Args{});
  // Parsing stops at "rank", so the option after it is neither read nor rejected but left for the
  // command to parse.
  EXPECT_EQ(ParseGlobal("./cron", {"rank", "--time=2020-01-01"}),
            (Args{"rank", "--time=2020-01-01"}));
  // The "--" is consumed and ends the options, so "-x" after the command name comes through
  // untouched.
  EXPECT_EQ(ParseGlobal("./cron", {"--", "rank", "-x"}), (Args{"rank", "-x"}));
}

// The global set has no options, so its listing is empty and the output ends right after the
// "Usage of" line.
TEST(ParseGlobalDeathTest, AnyOptionBeforeTheCommandEnds) {
  EXPECT_EXIT(ParseGlobal("./cron", {"-x", "rank"}), testing::ExitedWithCode(2),
              exactly("flag provided but not defined: -x\nUsage of ./cron:\n"));
  // The message gives the name without its value and with a single dash, however it was typed:
  // "--time=1" is reported as "-time".
  EXPECT_EXIT(ParseGlobal("/usr/bin/cron", {"--time=1", "rank"}), testing::ExitedWithCode(2),
              exactly("flag provided but not defined: -time\nUsage of /usr/bin/cron:\n"));
  EXPECT_EXIT(ParseGlobal("./cron", {"-h"}), testing::ExitedWithCode(2),
              exactly("Usage of ./cron:\n"));
  EXPECT_EXIT(ParseGlobal("./cron", {"---x"}), testing::ExitedWithCode(2),
              exactly("bad flag syntax: ---x\nUsage of ./cron:\n"));
}

}  // namespace
}  // namespace internal::handler::command
