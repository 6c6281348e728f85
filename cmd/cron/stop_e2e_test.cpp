// The whole program with its log file on something that never takes a line: a FIFO nobody reads
// stands in for a hung network mount. The log writer blocks on it for ever, and still every way
// out of the process ends it, with its normal status.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/cron/testing/process.h"

namespace cmd::cron {
namespace {

using namespace std::chrono_literals;
using testing::Admin;
using testing::Child;
using testing::Count;
using testing::Env;
using testing::WaitUntil;
using testing::WriteFile;

constexpr const char* kSummaryStart = "====load config start";
constexpr const char* kClose = "db close success!";
// The writer is given a few seconds to write out its queue at the end; this is only the point
// after which the process counts as kept alive for ever.
constexpr auto kStopLimit = 20s;

// The program's process, found by its working directory: the fixture does not hand out its id.
pid_t findCron(const std::string& cwd) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::canonical(cwd, ec);
  const std::filesystem::path exe = std::filesystem::canonical(CRON_BINARY, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (std::filesystem::read_symlink(entry.path() / "cwd", ec) == dir &&
        std::filesystem::read_symlink(entry.path() / "exe", ec) == exe) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

std::size_t threadsOf(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

class StuckLogTest : public testing::ProgramTest {
 protected:
  StuckLogTest() : ProgramTest("cron-stuck-log") {}

  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    std::filesystem::create_directories(logDir_);
    // The files of yesterday, today and tomorrow are FIFOs, so that a run across midnight too
    // finds no file it can log to: the logger writes to standard error instead, and a test that
    // asks for it makes that a pipe that is full and never read, where the writer is stuck.
    const std::time_t now = std::time(nullptr);
    for (const std::time_t day : {now - 86400, now, now + 86400}) {
      std::tm tm{};
      localtime_r(&day, &tm);
      char name[32];
      std::strftime(name, sizeof name, "/rank-%Y-%m-%d.log", &tm);
      ASSERT_EQ(mkfifo((logDir_ + name).c_str(), 0600), 0) << name;
    }
    publish();
    ASSERT_TRUE(startService());
  }

  // Unless a test names a club database of its own, both databases are on a schema every account
  // can open: the start-up only connects, and a ranking run finds no club table. A run finds no
  // game tables either, so it only reads Redis; start-up and reloads ping it.
  void publish() {
    const auto mysql = [](const std::string& database) {
      return "  host: " + Env("TEST_MYSQL_HOST") + ":" + Env("TEST_MYSQL_PORT") +
             "\n  database: " + database + "\n  username: " + Env("TEST_MYSQL_USER") +
             "\n  password: '" + Env("TEST_MYSQL_PASSWORD") +
             "'\n  max_idle: 2\n  max_conncetion: 4\n";
    };
    WriteFile(configDir_ + "/application.yaml",
              "port: 8080\nrun_mode: test\nlog:\n  dir: " + logDir_ +
                  "\n  file: rank\n  level: 2\n  savefile: true\nmysql:\n" + mysql(clubDb_) +
                  "mysql_zhanji:\n" + mysql("information_schema") +
                  "redis:\n  addr: " + Env("TEST_REDIS_ADDR") +
                  "\n  password: ''\n  db: 13\n  pool_size: " + std::to_string(redisPool_) +
                  "\n  pool_timeout: 3\n");
  }

  std::unique_ptr<Child> cron(std::vector<std::string> args, bool stuckStderr = false) {
    args.insert(args.begin(), CRON_BINARY);
    return std::make_unique<Child>(std::move(args), clientEnv(), work_, stuckStderr);
  }

  static std::size_t summaries(const Child& child) { return Count(child.Stdout(), kSummaryStart); }

  std::string clubDb_ = "information_schema";
  int redisPool_ = 10;
};

TEST_F(StuckLogTest, StopSignalsEndScheduledMode) {
  for (const auto& [signal, name] :
       {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(name);
    auto child = cron({});
    ASSERT_TRUE(child->WaitForStdout("====load config end", 30s)) << child->Stdout();
    // A Redis change makes the reload log its success line, which finds no file it can write.
    // The summary follows the line.
    const std::size_t before = summaries(*child);
    ++redisPool_;
    publish();
    (void)WaitUntil([&] { return summaries(*child) > before; }, 30s);
    ASSERT_GT(summaries(*child), before) << child->Stdout();
    ASSERT_FALSE(child->Wait(100ms).has_value()) << "scheduled mode stays up";

    child->Signal(signal);
    const std::optional<int> status = child->Wait(kStopLimit);
    ASSERT_TRUE(status.has_value())
        << "still running " << kStopLimit.count() << " s after " << name;
    EXPECT_EQ(*status, 0);
    const std::string out = child->Stdout();
    EXPECT_TRUE(
        out.ends_with(std::string("receive signal:") + name + ", server stopping ..." + kClose))
        << out;
  }
}

TEST_F(StuckLogTest, CommandModeEnds) {
  auto child = cron({"rank", "--time=2020-10-20"});
  const std::optional<int> status = child->Wait(60s + kStopLimit);
  ASSERT_TRUE(status.has_value()) << "the command never ended";
  EXPECT_EQ(*status, 0) << child->Stderr();
  EXPECT_TRUE(child->Stdout().ends_with(kClose)) << child->Stdout();
}

// A ranking run whose every club fails logs more lines than the queue holds, so its workers wait
// for the stuck writer for ever. A stop signal still ends the process, as it does by default in
// command mode.
class StuckLogManyClubsTest : public StuckLogTest {
 protected:
  // The club database exists before the document naming it is published.
  void SetUp() override {
    if (!Env("TEST_MYSQL_SOCKET").empty()) {
      Admin admin;
      ASSERT_TRUE(admin.Ok());
      clubDb_ = "stuck_log_" + std::to_string(getpid());
      std::string clubs;
      for (int id = 1; id <= 300; ++id) {
        clubs += (clubs.empty() ? "(" : ",(") + std::to_string(id) + ")";
      }
      admin.Exec("DROP DATABASE IF EXISTS " + clubDb_ + "; CREATE DATABASE " + clubDb_ +
                 "; CREATE TABLE " + clubDb_ +
                 ".club_friends (id BIGINT PRIMARY KEY); INSERT INTO " + clubDb_ +
                 ".club_friends VALUES " + clubs);
    }
    StuckLogTest::SetUp();
  }
  void TearDown() override {
    StuckLogTest::TearDown();
    if (clubDb_.starts_with("stuck_log_")) {
      Admin admin;
      admin.Exec("DROP DATABASE IF EXISTS " + clubDb_);
    }
  }
};

// A date of this process's own: the run below is killed mid-way and leaves its running key for
// 10 minutes, which must not refuse the run of the next process to run this test.
std::string ownDate() {
  using namespace std::chrono;
  const year_month_day day(sys_days(year(2000) / January / 1) + days(getpid() % 3650));
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

TEST_F(StuckLogManyClubsTest, StopSignalsEndACommandWaitingForTheLog) {
  auto child = cron({"rank", "--time=" + ownDate()}, /*stuckStderr=*/true);
  ASSERT_TRUE(child->WaitForStdout("====load config end", 30s)) << child->Stdout();
  ASSERT_NE(child->Stdout().find("DBName:" + clubDb_), std::string::npos) << child->Stdout();
  // The run starts its 40 workers after its first lines, which the writer is stuck on; before
  // them the program has a handful of threads.
  const pid_t pid = findCron(work_);
  ASSERT_GT(pid, 0);
  (void)WaitUntil([&] { return threadsOf(pid) > 40; }, 30s);
  ASSERT_GT(threadsOf(pid), 40u) << "the run never started";
  child->Signal(SIGTERM);
  const std::optional<int> status = child->Wait(kStopLimit);
  ASSERT_TRUE(status.has_value()) << "still running " << kStopLimit.count() << " s after SIGTERM";
  EXPECT_EQ(*status, 128 + SIGTERM);
}

}  // namespace
}  // namespace cmd::cron
