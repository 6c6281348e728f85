#include "lib/logs/logger.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/wait.h"

namespace lib::logs {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Local time point from "2024-03-31 23:59:59" plus microseconds, in the fixture's zone.
system_clock::time_point at(const char* text, int micros = 0) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True when `text` has the shape of a time column: "dddd/dd/dd dd:dd:dd", an optional fraction
// of one to six digits without trailing zero, blanks up to 26 characters.
bool isTimeColumn(std::string_view text) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd";
  if (text.size() != 26) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                        : text[i] != shape[i]) {
      return false;
    }
  }
  std::string_view rest = text.substr(shape.size());
  const std::size_t blanks = rest.find_last_not_of(' ') + 1;
  const std::string_view fraction = rest.substr(0, blanks);
  if (fraction.empty()) {
    return true;
  }
  return fraction.size() >= 2 && fraction.size() <= 7 && fraction[0] == '.' &&
         fraction.find_first_not_of("0123456789", 1) == std::string_view::npos &&
         fraction.back() != '0';
}

// Writer threads of loggers in this process (by the name they give themselves: the sanitizers'
// runtimes and the test framework have threads of their own).
std::size_t writerThreads() {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == kWriterThreadName) {
      ++n;
    }
  }
  return n;
}

// Waits until the process has `want` writer threads; the count it saw last.
std::size_t waitForWriters(std::size_t want) {
  std::size_t n = 0;
  (void)tests::support::WaitUntil([&] { return (n = writerThreads()) == want; },
                                  std::chrono::seconds(30), std::chrono::milliseconds(5));
  return n;
}

// The files below `dir` this process has open.
std::set<std::string> openFilesBelow(const fs::path& dir) {
  std::set<std::string> open;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(dir.string() + "/")) {
      open.insert(target.lexically_relative(dir).string());
    }
  }
  return open;
}

// Each file below `dir` (by its relative name) holds the lines with these messages, in order.
void expectMessages(const fs::path& dir,
                    const std::map<std::string, std::vector<std::string>>& want) {
  for (const auto& [file, messages] : want) {
    SCOPED_TRACE(file);
    const auto lines = readLines(dir / file);
    ASSERT_EQ(lines.size(), messages.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].ends_with("): " + messages[i])) << lines[i];
    }
  }
}

// Each line of `text` as its level tag and message: "WRN log directory ...", "INF a".
std::vector<std::string> tagsAndMessages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t message = line.find("): ");
    if (line.size() < 32 || message == std::string::npos) {
      out.push_back("malformed: " + line);
      continue;
    }
    out.push_back(line.substr(28, 3) + " " + line.substr(message + 3));
  }
  return out;
}

// The warning that lines go to standard error instead of a file of `dir`, as tagsAndMessages
// shows it.
std::string unwritable(const fs::path& dir, const std::string& reason) {
  return "WRN log directory " + dir.string() + " cannot be written (" + reason +
         "): logging to standard error";
}

// A settable clock shared by a logger's callers and writers.
struct FakeClock {
  std::atomic<system_clock::rep> ticks{0};
  void Set(system_clock::time_point t) { ticks = t.time_since_epoch().count(); }
  Clock AsClock() {
    return [this] { return system_clock::time_point(system_clock::duration(ticks.load())); };
  }
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone without daylight saving, and not UTC, so local time is really local.
    setenv("TZ", "CST-8", 1);
    tzset();
    char pattern[] = "/tmp/logs_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

// Where the lines of these helpers come from, for the caller column.
int warnFrom(Logger& logger) {
  const int line = __LINE__ + 1;
  logger.Waringf("n=%d s=%s v=%v", 3, "x", std::vector<int>{1, 2});
  return line;
}

TEST(LevelTagTest, Tags) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "ERR"}, {1, "WRN"}, {2, "INF"}, {3, "DBG"}, {4, "TRC"}, {5, "unknown"}, {-1, "unknown"},
  };
  for (const auto& [level, tag] : cases) {
    SCOPED_TRACE(level);
    EXPECT_EQ(LevelTag(level), tag);
  }
}

TEST_F(LoggerTest, TimeText) {
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {at("2024-03-05 07:08:09"), "2024/03/05 07:08:09"},
      {at("2024-03-05 07:08:09", 500000), "2024/03/05 07:08:09.5"},
      {at("2024-03-05 07:08:09", 123456), "2024/03/05 07:08:09.123456"},
      {at("2024-03-05 07:08:09", 1), "2024/03/05 07:08:09.000001"},
      {at("2024-03-05 07:08:09", 120000), "2024/03/05 07:08:09.12"},
      {at("2024-12-31 23:59:59", 999999), "2024/12/31 23:59:59.999999"},
      // Nanoseconds beyond the sixth digit are cut, not rounded up.
      {at("2024-03-05 07:08:09") + std::chrono::nanoseconds(999), "2024/03/05 07:08:09"},
      {system_clock::from_time_t(0) - std::chrono::microseconds(1), "1970/01/01 07:59:59.999999"},
  };
  for (const auto& [when, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(TimeText(when), want);
  }
}

TEST_F(LoggerTest, LineFormatOnStdoutAndInTheFile) {
  FakeClock clock;
  Logger logger;
  logger.SetClock(clock.AsClock());
  const std::string file = (dir_ / "x").string();
  const char* caller = "lib::logs::{anonymous}::warnFrom";
  const struct {
    system_clock::time_point when;
    const char* time;  // padded to 26
  } cases[] = {
      {at("2024-03-05 07:08:09"), "2024/03/05 07:08:09       "},
      {at("2024-03-05 07:08:09", 500000), "2024/03/05 07:08:09.5     "},
      {at("2024-03-05 07:08:09", 654321), "2024/03/05 07:08:09.654321"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    clock.Set(c.when);
    logger.Configure(dir_.string(), "x", 1, false, std::string(""));
    testing::internal::CaptureStdout();
    const int line = warnFrom(logger);
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string want = std::string(c.time) + " [WRN] " + caller + "(" + std::to_string(line) +
                             "): n=3 s=x v=[1 2]\n";
    EXPECT_EQ(printed, want);
    EXPECT_FALSE(fs::exists(dir_ / "x-2024-03-05.log"));
  }

  // The prefix form of Init, then file mode: the same line with the prefix, in the day's file.
  logger.Init(dir_.string(), "x", 1, true, 7);
  testing::internal::CaptureStdout();
  const int line = warnFrom(logger);
  logger.Flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(readAll(dir_ / "x-2024-03-05.log"),
            std::string("[7] 2024/03/05 07:08:09.654321 [WRN] ") + caller + "(" +
                std::to_string(line) + "): n=3 s=x v=[1 2]\n");
}

TEST_F(LoggerTest, LineFormatWithTheRealClock) {
  Logger logger;
  testing::internal::CaptureStdout();
  logger.Infof("%s", "now");
  const int line = __LINE__ - 1;
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_GT(printed.size(), 26u);
  EXPECT_TRUE(isTimeColumn(std::string_view(printed).substr(0, 26))) << printed;
  EXPECT_EQ(printed.substr(26),
            " [INF] lib::logs::{anonymous}::LoggerTest_LineFormatWithTheRealClock_Test::TestBody(" +
                std::to_string(line) + "): now\n");
}

// The process-wide functions, table of levels: which operations write.
TEST_F(LoggerTest, LevelFiltering) {
  const struct {
    std::int64_t level;
    const char* tags;
  } cases[] = {
      {-1, ""},
      {0, "ERR"},
      {1, "ERR WRN"},
      {2, "ERR WRN INF INF"},
      {3, "ERR WRN INF INF DBG"},
      {4, "ERR WRN INF INF DBG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Default().Configure(dir_.string(), "levels", c.level, false);
    testing::internal::CaptureStdout();
    Errorf("e");
    Waringf("w %d", 1);
    Infof("i %s", "x");
    Info("joined", 1, 2, "b", 3);
    Debugf("d");
    const std::string printed = testing::internal::GetCapturedStdout();
    std::string tags;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
      ASSERT_GT(line.size(), 32u) << line;
      tags += tags.empty() ? "" : " ";
      tags.append(line, 28, 3);
    }
    EXPECT_EQ(tags, c.tags);
    if (c.level >= 2) {
      EXPECT_NE(printed.find("): joined1 2b3\n"), std::string::npos) << printed;
    }
  }
  Default().Configure(std::string(kDefaultDir), std::string(kDefaultFile), kDefaultLevel,
                      kDefaultSavefile);
  EXPECT_FALSE(fs::exists(dir_ / "levels"));
}

TEST_F(LoggerTest, StdoutModeKeepsCallOrderAndTouchesNoFiles) {
  Logger logger;
  const fs::path logDir = dir_ / "never";
  logger.Init(logDir.string(), "std", 2, false);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 50; ++i) {
    logger.Infof("line %d", i);
  }
  logger.Flush();
  const std::string printed = testing::internal::GetCapturedStdout();
  std::istringstream in(printed);
  int i = 0;
  for (std::string line; std::getline(in, line); ++i) {
    EXPECT_TRUE(line.ends_with("): line " + std::to_string(i))) << line;
  }
  EXPECT_EQ(i, 50);
  EXPECT_FALSE(fs::exists(logDir));
}

TEST_F(LoggerTest, FileModeSwitchesFilesWithTheDate) {
  FakeClock clock;
  Logger logger;
  logger.SetClock(clock.AsClock());
  logger.Init(dir_.string(), "day", 2, true);
  const struct {
    system_clock::time_point when;
    const char* file;
  } steps[] = {
      {at("2024-03-31 23:59:58"), "day-2024-03-31.log"},
      {at("2024-03-31 23:59:59", 999999), "day-2024-03-31.log"},
      {at("2024-04-01 00:00:00"), "day-2024-04-01.log"},  // first line after midnight
      {at("2024-04-05 10:00:00"), "day-2024-04-05.log"},
      {at("2024-06-05 09:00:00"), "day-2024-06-05.log"},  // same day of a later month
  };
  std::map<std::string, std::vector<std::string>> want;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    clock.Set(steps[i].when);
    logger.Infof("step %d", static_cast<int>(i));
    logger.Flush();
    want[steps[i].file].push_back("step " + std::to_string(i));
  }
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files.size(), want.size());
  expectMessages(dir_, want);
  // Only the current day's file is still open.
  int open = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.parent_path() == dir_) {
      EXPECT_EQ(target.filename(), "day-2024-06-05.log");
      ++open;
    }
  }
  EXPECT_EQ(open, 1);
}

TEST_F(LoggerTest, CreatesTheDirectoryAndLogsToStandardErrorWhileItCannot) {
  // A mask that keeps execute bits, so that only the mode asked for decides whether they show.
  const mode_t mask = umask(022);
  Logger logger;
  const fs::path nested = dir_ / "a" / "b";
  logger.Init(nested.string(), "mk", 2, true);
  logger.Infof("first");
  logger.Flush();
  umask(mask);
  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(nested)) {
    made.push_back(entry.path());
  }
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(readLines(made[0]).size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(made[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "a log file is not a program";

  // A regular file where the directory should be: nothing can be created until it goes away.
  const fs::path blocker = dir_ / "blocker";
  std::ofstream(blocker) << "not a directory";
  const fs::path blocked = blocker / "logs";
  Logger second;
  second.Init(blocked.string(), "mk", 2, true);
  testing::internal::CaptureStderr();
  second.Infof("lost 1");
  second.Infof("lost 2");
  second.Flush();
  EXPECT_EQ(tagsAndMessages(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{
                unwritable(blocked, "cannot create it: Not a directory"),
                "INF lost 1",
                "INF lost 2",
            }));
  EXPECT_FALSE(fs::exists(blocked));
  fs::remove(blocker);
  testing::internal::CaptureStderr();
  second.Infof("kept");
  second.Flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(blocked)) {
    for (auto& line : readLines(entry.path())) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("): kept")) << lines[0];
}

TEST_F(LoggerTest, TheHundredAndFirstLineWaitsForAWriter) {
  FakeClock clock;
  clock.Set(at("2024-05-01 12:00:00"));
  Logger logger;
  logger.SetClock(clock.AsClock());
  logger.Configure(dir_.string(), "full", 2, true);  // file mode, but no writer yet
  std::atomic<int> returned{0};
  std::thread producer([&] {
    for (int i = 0; i < 101; ++i) {
      logger.Infof("line %d", i);
      ++returned;
    }
  });
  (void)tests::support::WaitUntil([&] { return returned >= 100; }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(returned, 100);
  logger.StartWriter();
  producer.join();
  logger.Flush();
  const auto lines = readLines(dir_ / "full-2024-05-01.log");
  ASSERT_EQ(lines.size(), 101u);
  for (int i = 0; i < 101; ++i) {
    EXPECT_TRUE(lines[i].ends_with("): line " + std::to_string(i))) << lines[i];
  }
}

TEST_F(LoggerTest, AReloadWhileOthersLogLosesAndDoublesNoLine) {
  FakeClock clock;
  clock.Set(at("2024-05-01 12:00:00"));
  Logger logger;
  logger.SetClock(clock.AsClock());
  logger.Init((dir_ / "one").string(), "multi", 2, true);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logger.Infof("t%d-%d", t, i);
      }
    });
    if (t == kThreads / 2) {
      logger.Init((dir_ / "two").string(), "multi", 2, true);  // a reload while others log
    }
  }
  for (auto& thread : threads) {
    thread.join();
  }
  logger.Flush();
  std::multiset<std::string> seen;
  for (const char* sub : {"one", "two"}) {
    const fs::path file = dir_ / sub / "multi-2024-05-01.log";
    for (const auto& line : readLines(file)) {
      seen.insert(line.substr(line.rfind(' ') + 1));
    }
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string text = std::string("t").append(std::to_string(t)) + "-" + std::to_string(i);
      EXPECT_EQ(seen.count(text), 1u);
    }
  }
}

// Each Init names the file of the next line; the file it replaces is closed.
TEST_F(LoggerTest, ReloadMovesTheNextLineToTheFileItNames) {
  FakeClock clock;
  clock.Set(at("2024-05-01 12:00:00"));
  Logger logger;
  logger.SetClock(clock.AsClock());
  const struct {
    const char* dir;
    const char* file;
    std::int64_t level;
  } steps[] = {
      {"one", "a", 2}, {"two", "a", 2},  // another directory
      {"two", "b", 2},                   // another name
      {"two", "b", 3},                   // the same file: it stays open
      {"one", "a", 2},                   // back to the first one, appended
  };
  std::map<std::string, std::vector<std::string>> want;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    const std::string file = std::string(step.dir) + "/" + step.file + "-2024-05-01.log";
    SCOPED_TRACE(file);
    logger.Init((dir_ / step.dir).string(), step.file, step.level, true);
    const std::string message = "step " + std::to_string(i);
    logger.Infof("%s", message);
    logger.Flush();
    want[file].push_back(message);
    EXPECT_EQ(openFilesBelow(dir_), std::set<std::string>{file});
  }
  expectMessages(dir_, want);
}

// Reloads hand new settings to the one writer; the writer ends with its logger.
TEST_F(LoggerTest, AThousandReloadsLeaveOneWriterThread) {
  const std::size_t before = writerThreads();
  {
    FakeClock clock;
    clock.Set(at("2024-05-01 12:00:00"));
    Logger logger;
    logger.SetClock(clock.AsClock());
    for (int i = 0; i < 1000; ++i) {
      logger.Init((dir_ / (i % 2 == 0 ? "even" : "odd")).string(), "t", 2, true);
      if (i % 100 == 0) {
        logger.Infof("reload %d", i);
      }
    }
    logger.Flush();
    EXPECT_EQ(waitForWriters(before + 1), before + 1);
    // Each line went to the file current when the writer took it: every one is in one of them.
    EXPECT_EQ(readLines(dir_ / "even" / "t-2024-05-01.log").size() +
                  readLines(dir_ / "odd" / "t-2024-05-01.log").size(),
              10u);
  }
  EXPECT_EQ(waitForWriters(before), before);
}

// Reloads keep nothing of the settings they replace: a clock that owns a token stands in for
// the record that carries it, and the token is freed once no record names that clock.
TEST_F(LoggerTest, ReplacedSettingsAreReleased) {
  const auto when = at("2024-05-01 12:00:00");
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = token;
  Logger logger;
  logger.SetClock([token, when] { return when; });
  token.reset();
  for (int i = 0; i < 100; ++i) {
    logger.Init(dir_.string(), "released", 2, true);
    logger.Infof("reload %d", i);
  }
  logger.Flush();
  ASSERT_FALSE(watch.expired());  // the live settings still carry the clock
  logger.SetClock([when] { return when; });
  logger.Infof("new clock");  // the writer lets go of the last record it compared
  logger.Flush();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(readLines(dir_ / "released-2024-05-01.log").size(), 101u);
}

// No directory at all means the working directory, not the root of the file system.
TEST_F(LoggerTest, AnEmptyDirectoryIsTheWorkingDirectory) {
  const fs::path saved = fs::current_path();
  fs::current_path(dir_);
  {
    FakeClock clock;
    clock.Set(at("2024-05-01 12:00:00"));
    Logger logger;
    logger.SetClock(clock.AsClock());
    logger.Init("", "cwd", 2, true);
    logger.Infof("here");
    logger.Flush();
  }
  fs::current_path(saved);
  const auto lines = readLines(dir_ / "cwd-2024-05-01.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("): here")) << lines[0];
  EXPECT_FALSE(fs::exists("/cwd-2024-05-01.log"));
}

// A file that blocks for ever (a hung mount; the writer held inside its clock stands in for one):
// the bounded flush and the end of the logger give up on it instead of hanging.
TEST_F(LoggerTest, AStuckWriterHoldsUpNeitherFlushForNorTheEndOfItsLogger) {
  struct Gate {
    std::mutex mu;
    std::condition_variable opened;
    bool open = false;  // guarded by mu
    std::thread::id caller = std::this_thread::get_id();
  };
  // Shared: the writer is left behind below and may read the clock after this scope.
  const auto gate = std::make_shared<Gate>();
  const std::size_t before = writerThreads();
  {
    Logger logger;
    logger.SetClock([gate, when = at("2024-05-01 12:00:00")] {
      if (std::this_thread::get_id() != gate->caller) {
        std::unique_lock lock(gate->mu);
        gate->opened.wait(lock, [&] { return gate->open; });
      }
      return when;
    });
    logger.Init(dir_.string(), "stuck", 2, true);
    logger.Infof("held");
    EXPECT_FALSE(logger.FlushFor(std::chrono::milliseconds(200)));
  }
  // The logger is gone; its writer, left behind, is still held.
  EXPECT_EQ(writerThreads(), before + 1);
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->opened.notify_all();
  const fs::path file = dir_ / "stuck-2024-05-01.log";
  EXPECT_TRUE(tests::support::WaitUntil([&] { return readAll(file).ends_with("\n"); },
                                        std::chrono::seconds(30)));
  EXPECT_TRUE(readAll(file).ends_with("): held\n")) << readAll(file);
  // Once unblocked it ends by itself.
  EXPECT_EQ(waitForWriters(before), before);
}

// A day file that is no regular file is refused at once, without waiting for a FIFO's reader: the
// lines go to standard error, the calls return, the flush and the end of the logger come.
TEST_F(LoggerTest, ADayFileThatIsNoRegularFileSendsTheLinesToStandardError) {
  // Each case makes the day's file; a descriptor it returns is closed after the case.
  const struct {
    const char* name;
    int (*make)(const fs::path& file);
    const char* reason;
  } cases[] = {
      {"fifo nobody reads",
       [](const fs::path& file) {
         EXPECT_EQ(mkfifo(file.c_str(), 0600), 0);
         return -1;
       },
       "d-2024-05-01.log is not a regular file"},
      {"fifo with a reader",
       [](const fs::path& file) {
         EXPECT_EQ(mkfifo(file.c_str(), 0600), 0);
         return ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       },
       "d-2024-05-01.log is not a regular file"},
      {"symbolic link",
       [](const fs::path& file) {
         std::ofstream(file.parent_path() / "target");
         fs::create_symlink("target", file);
         return -1;
       },
       "d-2024-05-01.log is not a regular file"},
      {"directory",
       [](const fs::path& file) {
         fs::create_directory(file);
         return -1;
       },
       "cannot open d-2024-05-01.log: Is a directory"},
  };
  // More than the queue and the writer's hands hold: a writer stuck on the file would hold the
  // last calls.
  constexpr int kLines = 2 * static_cast<int>(kQueueCapacity) + 1;
  const std::size_t before = writerThreads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    fs::create_directory(dir);
    const int reader = c.make(dir / "d-2024-05-01.log");
    // Shared with the thread that logs, which is left behind if the calls do not return.
    struct Run {
      Logger logger;
      std::atomic<bool> flushed{false};
    };
    auto run = std::make_shared<Run>();
    run->logger.SetClock([when = at("2024-05-01 12:00:00")] { return when; });
    run->logger.Init(dir.string(), "d", 2, true);
    testing::internal::CaptureStderr();
    std::thread producer([run] {
      for (int i = 0; i < kLines; ++i) {
        run->logger.Infof("line %d", i);
      }
      run->logger.Flush();
      run->flushed = true;
    });
    const bool flushed =
        tests::support::WaitUntil([&] { return run->flushed.load(); }, std::chrono::seconds(30));
    if (flushed) {
      producer.join();
    } else {
      producer.detach();
    }
    const std::vector<std::string> printed =
        tagsAndMessages(testing::internal::GetCapturedStderr());
    ASSERT_TRUE(flushed);
    ASSERT_EQ(printed.size(), kLines + 1u);
    EXPECT_EQ(printed[0], unwritable(dir, c.reason));
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(printed[i + 1], "INF line " + std::to_string(i));
    }
    run.reset();
    EXPECT_EQ(waitForWriters(before), before) << "the logger's writer is left behind";
    if (reader >= 0) {
      char byte;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "a line reached the FIFO";
      ::close(reader);
    }
    EXPECT_EQ(openFilesBelow(dir), std::set<std::string>{});
    if (fs::is_regular_file(dir / "target")) {
      EXPECT_EQ(fs::file_size(dir / "target"), 0u);
    }
  }
}

// One warning per failure; the day's file is tried again with each batch of lines, and a reload
// or the next day's file ends the detour.
TEST_F(LoggerTest, StandardErrorUntilAReloadOrTheNextDaysFileOpens) {
  const fs::path bad = dir_ / "bad";
  const fs::path good = dir_ / "good";
  fs::create_directory(bad);
  for (const char* day : {"01", "03"}) {
    const fs::path fifo = bad / ("s-2024-05-" + std::string(day) + ".log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  }
  FakeClock clock;
  Logger logger;
  logger.SetClock(clock.AsClock());
  const struct {
    const char* when;
    const fs::path* dir;  // the directory an Init names before the line
    std::int64_t level;
    std::vector<std::string> printed;  // on standard error
  } steps[] = {
      {"2024-05-01 12:00:00",
       &bad,
       2,
       {unwritable(bad, "s-2024-05-01.log is not a regular file"), "INF step 0"}},
      {"2024-05-01 12:00:01", nullptr, 2, {"INF step 1"}},  // still failing, not warned again
      {"2024-05-02 00:00:00", nullptr, 2, {}},              // the next day's file opens
      {"2024-05-03 00:00:00",
       nullptr,
       2,
       {unwritable(bad, "s-2024-05-03.log is not a regular file"), "INF step 3"}},
      {"2024-05-03 00:00:01", &good, 2, {}},  // a reload to a directory that works
      // Errors only: the warning is a line of its level like any other.
      {"2024-05-03 00:00:02", &bad, 0, {"ERR step 5"}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE(step.when);
    clock.Set(at(step.when));
    if (step.dir != nullptr) {
      logger.Init(step.dir->string(), "s", step.level, true);
    }
    testing::internal::CaptureStderr();
    if (step.level >= kLevelInfo) {
      logger.Infof("step %d", static_cast<int>(i));
    } else {
      logger.Errorf("step %d", static_cast<int>(i));
    }
    EXPECT_TRUE(logger.FlushFor(std::chrono::seconds(30)));
    EXPECT_EQ(tagsAndMessages(testing::internal::GetCapturedStderr()), step.printed);
  }
  expectMessages(dir_,
                 {{"bad/s-2024-05-02.log", {"step 2"}}, {"good/s-2024-05-03.log", {"step 4"}}});
}

// The end of the process writes out what is queued, whichever thread ends it.
TEST(LoggerExitTest, NothingQueuedIsLostAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs this body again from the top; it finds the parent's directory through
  // the environment.
  constexpr const char* kDirVariable = "LOGS_TEST_EXIT_DIR";
  fs::path root;
  if (const char* given = std::getenv(kDirVariable); given != nullptr) {
    root = given;
  } else {
    char pattern[] = "/tmp/logs_exit_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    setenv(kDirVariable, pattern, 1);
  }
  // The writers are held back until the process is ending, then write slowly: without the flush
  // at the end, the process is gone before the queue is out.
  constexpr int kLines = static_cast<int>(kQueueCapacity);  // all fit, so no caller waits
  static std::atomic<bool> ending{false};
  static thread_local bool producing = false;
  const struct {
    const char* name;
    bool fromOtherThread;
  } cases[] = {{"main", false}, {"worker", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path logDir = root / c.name;
    EXPECT_EXIT(
        {
          SetClockForTesting([] {
            if (!producing) {
              while (!ending) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return system_clock::now();
          });
          Init(logDir.string(), "exit", 2, true);
          // Registered after Init, so it runs before the logger's own exit work.
          std::atexit([] { ending = true; });
          auto body = [] {
            producing = true;
            for (int i = 0; i < kLines; ++i) {
              Infof("line %d", i);
            }
            std::exit(0);
          };
          if (c.fromOtherThread) {
            std::thread(body).join();
          } else {
            body();
          }
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<std::string> lines;
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(logDir, missing)) {
      for (auto& line : readLines(entry.path())) {
        lines.push_back(line);
      }
    }
    EXPECT_FALSE(missing) << missing.message();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    EXPECT_TRUE(lines.back().ends_with("): line " + std::to_string(kLines - 1))) << lines.back();
  }
  unsetenv(kDirVariable);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace lib::logs
