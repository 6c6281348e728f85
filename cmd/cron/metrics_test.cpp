/*
 * Checks the metrics text and the file that carries it. The format tests compare strings built in
 * memory, while the file tests write into a folder of their own and read the result back. Both
 * draw on the same made-up outcome, in which only the success flag, the end time and the number of
 * failed clubs vary.
 */
#include "cmd/cron/metrics.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace cmd::cron {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

system_clock::time_point at(std::int64_t unixSeconds) {
  return system_clock::time_point(std::chrono::seconds(unixSeconds));
}

// A failed outcome has 2 failed clubs and a successful one 0; the other counts stay the same, so
// an expected text changes only where success or the end time matters.
RunOutcome outcome(bool success, std::int64_t endSeconds) {
  RunOutcome o;
  o.Date = "2020-10-20";
  o.Mode = "rank";
  o.Version = "0.0.1";
  o.Success = success;
  o.End = at(endSeconds);
  o.Duration = 2.5s;
  o.ClubsRanked = 58;
  o.ClubsFailed = success ? 0 : 2;
  o.WeekMembers = 1200;
  o.MonthMembers = 3400;
  return o;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class MetricsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests that run at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("metrics-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed earlier process with the same id may have left, which would upset the
    // last success time and the file count.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "club_rank.prom").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

// Compares the entire text, so adding, rewording or reordering a series means changing this
// expectation too.
TEST(MetricsFormatTest, EverySeriesWithItsHelpAndType) {
  EXPECT_EQ(FormatMetrics(outcome(true, 1603238400), at(1603238400)),
            "# HELP club_rank_last_run_timestamp_seconds When the last ranking run ended (Unix "
            "time).\n"
            "# TYPE club_rank_last_run_timestamp_seconds gauge\n"
            "club_rank_last_run_timestamp_seconds 1603238400.000\n"
            "# HELP club_rank_last_run_success 1 when the last run ended with its date recorded "
            "as ranked, else 0.\n"
            "# TYPE club_rank_last_run_success gauge\n"
            "club_rank_last_run_success 1\n"
            "# HELP club_rank_last_success_timestamp_seconds When a ranking run last succeeded "
            "(Unix time).\n"
            "# TYPE club_rank_last_success_timestamp_seconds gauge\n"
            "club_rank_last_success_timestamp_seconds 1603238400.000\n"
            "# HELP club_rank_last_run_duration_seconds How long the last run took.\n"
            "# TYPE club_rank_last_run_duration_seconds gauge\n"
            "club_rank_last_run_duration_seconds 2.500\n"
            "# HELP club_rank_last_run_clubs Clubs the last run ranked or failed to rank.\n"
            "# TYPE club_rank_last_run_clubs gauge\n"
            "club_rank_last_run_clubs{outcome=\"ranked\"} 58\n"
            "club_rank_last_run_clubs{outcome=\"failed\"} 0\n"
            "# HELP club_rank_last_run_members Members the last run wrote, per ranking window.\n"
            "# TYPE club_rank_last_run_members gauge\n"
            "club_rank_last_run_members{window=\"week\"} 1200\n"
            "club_rank_last_run_members{window=\"month\"} 3400\n"
            "# HELP club_rank_last_run_info The last run's date, mode and program version.\n"
            "# TYPE club_rank_last_run_info gauge\n"
            "club_rank_last_run_info{date=\"2020-10-20\",mode=\"rank\",version=\"0.0.1\"} 1\n");
}

TEST(MetricsFormatTest, NoLastSuccessSeriesBeforeAnyAndLabelValuesEscaped) {
  RunOutcome o = outcome(false, 1603238400);
  // The value holds a quote, a backslash and a real line feed. In the output each becomes two
  // characters, the line feed a backslash and an n, so the sample stays on one line.
  o.Date = "x\"y\\z\nw";
  const std::string text = FormatMetrics(o, std::nullopt);
  EXPECT_EQ(text.find("club_rank_last_success_timestamp_seconds"), std::string::npos) << text;
  EXPECT_NE(text.find("club_rank_last_run_success 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("{date=\"x\\\"y\\\\z\\nw\",mode="), std::string::npos) << text;
}

// Runs end at 1000 (success), 2000 and 3000 (failures) and 4000 (success). The last success must
// read 1000 through both failures and then move to 4000.
TEST_F(MetricsFileTest, FailedRunCarriesTheLastSuccessOver) {
  ASSERT_TRUE(WriteMetricsFile(path_, outcome(true, 1000)).Ok());
  ASSERT_TRUE(WriteMetricsFile(path_, outcome(false, 2000)).Ok());
  const std::string text = readFile(path_);
  EXPECT_NE(text.find("club_rank_last_run_timestamp_seconds 2000.000\n"), std::string::npos);
  EXPECT_NE(text.find("club_rank_last_run_success 0\n"), std::string::npos);
  EXPECT_NE(text.find("club_rank_last_success_timestamp_seconds 1000.000\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("club_rank_last_run_clubs{outcome=\"failed\"} 2\n"), std::string::npos);

  // This time the old file was itself written by a failed run, so the value has to survive being
  // read and written again, not just one step.
  ASSERT_TRUE(WriteMetricsFile(path_, outcome(false, 3000)).Ok());
  EXPECT_NE(readFile(path_).find("club_rank_last_success_timestamp_seconds 1000.000\n"),
            std::string::npos)
      << "carried over again by a second failure";
  ASSERT_TRUE(WriteMetricsFile(path_, outcome(true, 4000)).Ok());
  EXPECT_NE(readFile(path_).find("club_rank_last_success_timestamp_seconds 4000.000\n"),
            std::string::npos);
}

TEST_F(MetricsFileTest, WrittenWholeWithMode0644AndNothingLeftBeside) {
  // Under this umask a file created with 0644 would end up 0600, so the test passes only if the
  // mode is set regardless of the umask. The old mask is put back before the first assertion,
  // because a failing ASSERT returns at once and would leave it changed for later tests.
  const mode_t old = ::umask(077);
  const lib::base::Error err = WriteMetricsFile(path_, outcome(true, 1000));
  ::umask(old);
  ASSERT_TRUE(err.Ok()) << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) {
    ++files;
  }
  EXPECT_EQ(files, 1) << "the temporary file must be renamed, not left beside";
}

// The parent folder is never created, so the write cannot succeed. The message has to contain the
// folder's path, which a message naming the full file path does as well.
TEST_F(MetricsFileTest, UnwritableFolderIsAnErrorThatNamesIt) {
  const std::string missing = (dir_ / "no-such-dir" / "club_rank.prom").string();
  const lib::base::Error err = WriteMetricsFile(missing, outcome(true, 1000));
  ASSERT_FALSE(err.Ok());
  EXPECT_NE(err.Message().find((dir_ / "no-such-dir").string()), std::string::npos)
      << err.Message();
}

}  // namespace
}  // namespace cmd::cron
