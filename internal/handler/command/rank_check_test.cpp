// The rank command's registration, date checks, windows and the runs that end before any
// storage is touched.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/handler/command/rank.h"
#include "lib/base/format.h"
#include "tools/date.h"
#include "tools/testing/zone.h"

namespace internal::handler::command {
namespace {

using testing::ContainsRegex;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;

// The message parts of the logger lines in `out` (what follows "): "), with their level tags.
std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < out.size()) {
    std::size_t end = out.find('\n', from);
    if (end == std::string::npos) {
      // A last line with no newline still counts: end becomes the text's size, from then passes
      // it, and the loop stops.
      end = out.size();
    }
    const std::string line = out.substr(from, end - from);
    from = end + 1;
    const std::size_t tag = line.find(" [");
    const std::size_t body = line.find("): ");
    // Output lacking either marker is dropped, so the tests see logger lines and not other text
    // printed to standard output.
    if (tag == std::string::npos || body == std::string::npos) {
      continue;
    }
    // A line with " [ERR]" and "): bad" gives "ERR bad": skipping two characters passes the space
    // and bracket, and skipping three passes the "): " mark. The first "): " is the one found, so
    // a later one inside the message is kept.
    lines.push_back(line.substr(tag + 2, 3) + " " + line.substr(body + 3));
  }
  return lines;
}

// The line that refuses `date`, word for word.
std::string refused(const std::string& date) {
  return "ERR arg time \"" + date + "\" is not a date of the form YYYY-MM-DD, run refused";
}

// IsCron and TimeOption() outlive a single test, so they are reset on both sides of each one.
// Otherwise a date or the scheduled mode set by one test would decide which date the next run
// uses.
class RankCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    IsCron = false;
    TimeOption().clear();
  }
  void TearDown() override {
    IsCron = false;
    TimeOption().clear();
  }

  // Runs the command's run operation with the logger's standard output captured.
  std::vector<std::string> run() {
    // Capture has to start before Run and end before the text is parsed. GoogleTest allows one
    // stdout capture at a time, so callers must not hold one open around this helper.
    testing::internal::CaptureStdout();
    RankCommand().Run();
    return messages(testing::internal::GetCapturedStdout());
  }
};

TEST_F(RankCommandTest, IsTheRegisteredRankCommand) {
  // Compares addresses: the registry must hand back the same object that RankCommand() returns,
  // not an equal copy.
  ASSERT_EQ(Lookup("rank"), &RankCommand());
  EXPECT_EQ(Lookup("Rank"), nullptr);
  const Command& rank = RankCommand();
  EXPECT_EQ(rank.Name(), "rank");
  EXPECT_EQ(rank.Short, "rank on writing millions of files and read out");
  // Compared byte for byte, including the space before the first newline and the one after the tab
  // in the -time entry, which the -debug entry does not have.
  EXPECT_EQ(rank.UsageText(),
            "Example:  rank ( ./cron rank --time=2020-01-01) \n"
            "Default Usage:\n"
            "  -debug\n"
            "    \t是否调试模式\n"
            "  -time string\n"
            "    \t 查询战绩记录周/月结束时间\n"
            "Description:\n");
}

TEST_F(RankCommandTest, OptionsFillTimeAndDebug) {
  struct Case {
    std::vector<std::string> args;
    std::string time;
    bool debug;
  };
  // One and two dashes are equivalent, and a value may follow "=" or be the next argument. In the
  // last case the positional argument ends flag parsing, so --time=x is not read and the time
  // stays empty.
  const Case cases[] = {
      {{"--time=2020-01-01"}, "2020-01-01", false},
      {{"-time", "2020-01-01"}, "2020-01-01", false},
      {{}, "", false},
      {{"--debug"}, "", true},
      {{"--debug", "--time", "2020-10-20"}, "2020-10-20", true},
      {{"2020-01-01", "--time=x"}, "", false},
  };
  Command& rank = RankCommand();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Parse writes into options shared by all the cases, so the empty argument list would
    // otherwise still see the 2020-01-01 of the case before it. The fixture does not reset the
    // debug flag, hence the explicit resets here and after the loop.
    TimeOption().clear();
    *rank.IsDebug = false;
    ASSERT_TRUE(rank.Flag.Parse(c.args).Ok());
    EXPECT_EQ(TimeOption(), c.time);
    EXPECT_EQ(*rank.IsDebug, c.debug);
  }
  *rank.IsDebug = false;
  const lib::base::Error err = rank.Flag.Parse({"--time"});
  EXPECT_EQ(err.Message(), "flag needs an argument: -time");
}

TEST_F(RankCommandTest, CheckArgSplitsAndChecksTheParts) {
  struct Case {
    std::string date;
    bool ok;
    std::vector<std::string> parts;
  };
  // The check covers number ranges, not the calendar or the digit count: month 1 to 12 and day 1
  // to 31 pass, as do unpadded parts, a plus sign and a fourth part.
  const Case cases[] = {
      {"2020-10-20", true, {"2020", "10", "20"}},
      {"2020-02-30", true, {"2020", "02", "30"}},  // not a real date: caught later
      {"2020-10-20-1", true, {"2020", "10", "20", "1"}},
      {"2020-9-5", true, {"2020", "9", "5"}},
      {"+202-10-20", true, {"+202", "10", "20"}},
      {"2020-+1-01", true, {"2020", "+1", "01"}},
      {"2020-13-01", false, {"2020", "13", "01"}},
      {"2020-00-01", false, {"2020", "00", "01"}},
      {"2020-10-32", false, {"2020", "10", "32"}},
      {"2020-10-00", false, {"2020", "10", "00"}},
      {"2020-1O-20", false, {"2020", "1O", "20"}},
      {"abcd-10-20", false, {"abcd", "10", "20"}},
      {"20201-10-20", false, {"20201", "10", "20"}},
      {"2020-10-", false, {"2020", "10", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    ParticipationRank rank;
    // tm is a pointer to the date string, so that string must outlive the record's use of it.
    rank.tm = &c.date;
    testing::internal::CaptureStdout();
    EXPECT_EQ(rank.checkArg(), c.ok);
    const std::vector<std::string> lines = messages(testing::internal::GetCapturedStdout());
    if (c.ok) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      EXPECT_THAT(lines, ElementsAre(refused(c.date)));
    }
    // The parts are stored even when the date is refused, so a filled tmkey does not mean the
    // check passed.
    EXPECT_EQ(rank.tmkey, c.parts);
  }
}

TEST_F(RankCommandTest, ShortDateLogsAndEndsTheRun) {
  // Split at hyphens, 2020-10 gives two parts and the other two give one. Fewer than three parts
  // has its own message, distinct from the one for a malformed date.
  for (const std::string date : {"2020-10", "20201020", "2020/10/20"}) {
    SCOPED_TRACE(date);
    TimeOption() = date;
    EXPECT_THAT(run(),
                ElementsAre("INF 参与排行榜任务: start【rank】 --time=" + date + "  IsCron:false",
                            "ERR arg time is len so short error:" + date));
  }
}

// Some of these fail the part check, such as month 13. Others, such as 2020-02-30 and 2020-9-5,
// pass it and are stopped by fillWindows. Both routes log the same text, and a run must log it
// once.
TEST_F(RankCommandTest, BadDatesAreRefusedWithOneLine) {
  // No database and no Redis are connected here: any run that got further would log more.
  for (const std::string date :
       {"2020-13-01", "abcd-10-20", "2020-02-30", "2021-02-29", "2020-1-1x", "20201-01-01",
        "2020-9-5", "2020-10-20-1", "2020-10-20 ", "+202-10-20"}) {
    SCOPED_TRACE(date);
    TimeOption() = date;
    EXPECT_THAT(run(),
                ElementsAre("INF 参与排行榜任务: start【rank】 --time=" + date + "  IsCron:false",
                            refused(date)));
  }
}

TEST_F(RankCommandTest, ScheduledRunIgnoresTheTimeOption) {
  // This date would be refused if it were used, so a start line showing yesterday proves that the
  // option was passed over.
  TimeOption() = "2020-13-01";
  IsCron = true;
  const std::string yesterday = tools::BeforeNoeDay(tools::kDateLayout);
  const std::vector<std::string> lines = run();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "INF 参与排行榜任务: start【rank】 --time=" + yesterday + "  IsCron:true");
  // No club database is connected: the run fails and says so instead of reporting success.
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith("ERR end【rank】 --time=" + yesterday +
                                                           " failed! club list not read: ")));
  EXPECT_THAT(lines, testing::Not(testing::Contains(HasSubstr("all success!"))));
}

// Holds just the starts, because both windows end at 23:59:59 on the date itself.
struct WindowCase {
  std::string date;
  std::string weekStart, monthStart;
  int week;
};

// The expected texts carry no zone, so the same table has to hold for each entry of kZones.
class RankWindowTest : public tools::testing::ZoneTest {};

TEST_P(RankWindowTest, WindowsAndWeekNumber) {
  const WindowCase cases[] = {
      {"2020-10-20", "2020-10-19", "2020-10-01", 43},
      {"2020-10-19", "2020-10-19", "2020-10-01", 43},
      {"2020-10-25", "2020-10-19", "2020-10-01", 43},
      {"2020-10-26", "2020-10-26", "2020-10-01", 44},
      {"2021-01-02", "2020-12-28", "2021-01-01", 1},
      {"2021-01-04", "2021-01-04", "2021-01-01", 2},
      {"2020-10-01", "2020-09-28", "2020-10-01", 40},
      {"2012-12-31", "2012-12-31", "2012-12-01", 54},
      {"2020-02-29", "2020-02-24", "2020-02-01", 9},
      // Years a clock reading in nanoseconds cannot hold.
      {"0000-01-03", "0000-01-03", "0000-01-01", 2},
      {"0000-12-31", "0000-12-25", "0000-12-01", 53},
      {"0001-01-01", "0001-01-01", "0001-01-01", 1},
      {"1677-09-21", "1677-09-20", "1677-09-01", 39},
      {"1677-09-22", "1677-09-20", "1677-09-01", 39},
      {"2262-04-11", "2262-04-07", "2262-04-01", 15},
      {"9984-12-31", "9984-12-31", "9984-12-01", 54},
      {"9999-01-01", "9998-12-28", "9999-01-01", 1},
      {"9999-12-31", "9999-12-27", "9999-12-01", 53},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.date);
    ParticipationRank rank;
    rank.tm = &c.date;
    ASSERT_TRUE(rank.checkArg());
    ASSERT_TRUE(rank.fillWindows());
    EXPECT_EQ(rank.startWeekTm, c.weekStart + " 00:00:00");
    EXPECT_EQ(rank.endWeekTm, c.date + " 23:59:59");
    EXPECT_EQ(rank.startMonthTm, c.monthStart + " 00:00:00");
    EXPECT_EQ(rank.endMonthTm, c.date + " 23:59:59");
    // Weeks begin on Monday and are counted from the date's own year, with week 1 running from 1
    // January to the first Sunday. So 2021-01-02 is in week 1 though its window opens in 2020, and
    // 2021-01-04 starts week 2. A leap year that opens on a Sunday, such as 2012, reaches 54.
    EXPECT_EQ(rank.weekNum, c.week);
  }
  for (const std::string bad : {"2020-02-30", "2021-02-29", "2020-9-5", "2020-10-20-1"}) {
    SCOPED_TRACE(bad);
    ParticipationRank rank;
    rank.tm = &bad;
    testing::internal::CaptureStdout();
    // Called without checkArg first: fillWindows has to refuse these dates by itself, and leave
    // the window text empty when it does.
    EXPECT_FALSE(rank.fillWindows());
    EXPECT_THAT(messages(testing::internal::GetCapturedStdout()), ElementsAre(refused(bad)));
    EXPECT_EQ(rank.startWeekTm, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, RankWindowTest, testing::ValuesIn(tools::testing::kZones),
                         tools::testing::zoneName);

// The week of 0000-01-01 and 0000-01-02 begins in year -1, which no window text can show: the run
// is refused with a line saying why, and nothing is filled in.
TEST_F(RankCommandTest, WeekBeforeYearZeroIsRefused) {
  // 0000-01-01 is a Saturday, so its Monday lies five days earlier. 0000-01-03 is the first Monday
  // of that year and is accepted in the windows test.
  for (const std::string date : {"0000-01-01", "0000-01-02"}) {
    SCOPED_TRACE(date);
    const std::string want = "ERR arg time \"" + date +
                             "\": its week begins before 0000-01-01, which YYYY-MM-DD cannot "
                             "write, run refused";
    ParticipationRank rank;
    rank.tm = &date;
    ASSERT_TRUE(rank.checkArg());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(rank.fillWindows());
    EXPECT_THAT(messages(testing::internal::GetCapturedStdout()), ElementsAre(want));
    EXPECT_EQ(rank.startWeekTm, "");
    EXPECT_EQ(rank.endWeekTm, "");
    EXPECT_EQ(rank.startMonthTm, "");
    // Zero marks an unfilled record, since real week numbers start at 1.
    EXPECT_EQ(rank.weekNum, 0);

    // The same refusal through a whole run, which must add nothing after the start line and the
    // reason.
    TimeOption() = date;
    EXPECT_THAT(
        run(),
        ElementsAre("INF 参与排行榜任务: start【rank】 --time=" + date + "  IsCron:false", want));
  }
}

TEST_F(RankCommandTest, RecordPrintsEveryFieldWithItsName) {
  const std::string date = "2020-10-20";
  ParticipationRank rank;
  rank.tm = &date;
  ASSERT_TRUE(rank.checkArg());
  ASSERT_TRUE(rank.fillWindows());
  // The three pointer fields print as addresses that differ from run to run, so they are matched
  // by pattern. MatchesRegex covers the whole text, so a field added, renamed or reordered fails
  // here.
  EXPECT_THAT(lib::base::Sprintf("%+v", rank),
              MatchesRegex("\\{tmkey:\\[2020 10 20\\] startWeekTm:2020-10-19 00:00:00 "
                           "endWeekTm:2020-10-20 23:59:59 startMonthTm:2020-10-01 00:00:00 "
                           "endMonthTm:2020-10-20 23:59:59 weekNum:43 tm:0x[0-9a-f]+ "
                           "workLoads:0x[0-9a-f]+ workWG:0x[0-9a-f]+\\}"));
}

}  // namespace
}  // namespace internal::handler::command
