// The whole program against real servers: a private configuration service, the test MariaDB and
// Redis. Each test runs build/cron as a child process and reads what it printed and logged.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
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

constexpr int kRedisDb = 11;  // the Redis database this suite ranks into

// The values a test may vary in the published document; document() fixes the rest. A test edits
// `settings_` and publishes again, so each edit stays in force for later documents until it is put
// back.
struct Settings {
  std::string clubHost;
  std::string zhanjiHost;
  std::string redisAddr;
  int logLevel = 2;
  int redisPool = 10;
  std::string extra;  // appended to the document
};

class CronTest : public testing::ProgramTest {
 protected:
  CronTest() : ProgramTest("cron-e2e") {}

  // Names the databases after the process id, so that two runs against the same server do not
  // meet. Without the test services `suffix_` stays empty, which tells TearDownTestSuite that
  // there is nothing to drop.
  static void SetUpTestSuite() {
    if (!testing::TestServicesSet()) {
      return;
    }
    suffix_ = std::to_string(getpid());
    Admin admin;
    ASSERT_TRUE(admin.Ok());
    admin.Exec("DROP DATABASE IF EXISTS e2e_club_" + suffix_ + "; CREATE DATABASE e2e_club_" +
               suffix_ + "; DROP DATABASE IF EXISTS e2e_zj_" + suffix_ +
               "; CREATE DATABASE e2e_zj_" + suffix_);
    // Rooms sit on the edges of the windows for 2020-10-20, a Tuesday. The week takes r1, r2
    // (Monday 00:00:00) and r4 (Tuesday 23:59:59), while r6, one second before Monday, counts for
    // the month only, as does r3. r5, at midnight after the date, counts for neither. Club 8 has a
    // room without players, and ids 0 and -5 are not expected among the ranked clubs. Changing a
    // row changes the scores expected in RankRunEndToEnd and the member counts in the metrics
    // test.
    admin.Exec("CREATE TABLE e2e_club_" + suffix_ +
               ".club_friends (id BIGINT PRIMARY KEY);"
               "INSERT INTO e2e_club_" +
               suffix_ +
               ".club_friends VALUES (7),(8),(0),(-5);"
               "CREATE TABLE e2e_zj_" +
               suffix_ +
               ".create_room (hashcode VARCHAR(40) PRIMARY KEY, clubid BIGINT, topictime "
               "DATETIME, KEY (clubid, topictime));"
               "CREATE TABLE e2e_zj_" +
               suffix_ +
               ".game_friend (id BIGINT AUTO_INCREMENT PRIMARY KEY, hashcode VARCHAR(40), userid "
               "BIGINT, KEY (hashcode));"
               "INSERT INTO e2e_zj_" +
               suffix_ +
               ".create_room VALUES ('r1',7,'2020-10-20 10:00:00'),('r2',7,'2020-10-19 00:00:00'),"
               "('r3',7,'2020-10-05 12:00:00'),('r4',7,'2020-10-20 23:59:59'),"
               "('r5',7,'2020-10-21 00:00:00'),('r6',7,'2020-10-18 23:59:59'),"
               "('r7',8,'2020-10-20 09:00:00');"
               "INSERT INTO e2e_zj_" +
               suffix_ +
               ".game_friend (hashcode, userid) VALUES ('r1',1001),('r1',1002),('r2',1001),"
               "('r3',1001),('r3',1003),('r4',1002),('r5',1001),('r6',1002);");
  }

  static void TearDownTestSuite() {
    if (suffix_.empty()) {
      return;
    }
    Admin admin;
    if (admin.Ok()) {
      admin.Exec("DROP DATABASE IF EXISTS e2e_club_" + suffix_ +
                 "; DROP DATABASE IF EXISTS e2e_zj_" + suffix_);
    }
  }

  void SetUp() override {
    ProgramTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it has to be
    // checked here before anything uses the servers.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    settings_.clubHost = Env("TEST_MYSQL_HOST") + ":" + Env("TEST_MYSQL_PORT");
    settings_.zhanjiHost = settings_.clubHost;
    settings_.redisAddr = Env("TEST_REDIS_ADDR");
    // The document is written before the service starts, so there is no older text to wait out and
    // publishAndWait() is not needed.
    publish();
    ASSERT_TRUE(startService());
    // Tests share one Redis database, and more than one of them ranks 2020-10-20; keys left by one
    // would change what the next one sees.
    clearRankingKeys();
  }

  // Removes what the program writes, and nothing else: other suites keep keys of their own in
  // this database of the shared server.
  void clearRankingKeys() {
    redisContext* c = connectRedis();
    ASSERT_NE(c, nullptr);
    auto* keys = static_cast<redisReply*>(redisCommand(c, "KEYS friends-*"));
    // redisCommand returns null when the connection fails, hence the check before the array is
    // read.
    for (std::size_t i = 0; keys != nullptr && i < keys->elements; ++i) {
      freeReplyObject(redisCommand(c, "DEL %s", keys->element[i]->str));
    }
    freeReplyObject(keys);
    redisFree(c);
  }

  static redisContext* connectRedis() {
    const std::string addr = Env("TEST_REDIS_ADDR");
    redisContext* c = redisConnect(addr.substr(0, addr.find(':')).c_str(),
                                   std::stoi(addr.substr(addr.find(':') + 1)));
    if (c == nullptr || c->err) {
      return nullptr;
    }
    freeReplyObject(redisCommand(c, "SELECT %d", kRedisDb));
    return c;
  }

  // The scores of a sorted set, as "member:score member:score" in member order.
  static std::string zset(const std::string& key) {
    redisContext* c = connectRedis();
    // A text no expectation uses, so that a failed connection cannot pass for an empty set, which
    // yields "".
    if (c == nullptr) {
      return "<no redis>";
    }
    auto* reply =
        static_cast<redisReply*>(redisCommand(c, "ZRANGE %s 0 -1 WITHSCORES", key.c_str()));
    // The reply is a flat array of member, score, member, score, ordered by score. The map
    // reorders it by member to give a stable text: 1003 (1), 1001 (3), 1002 (3) becomes "1001:3
    // 1002:3 1003:1".
    std::map<std::string, std::string> byMember;
    for (std::size_t i = 0; reply != nullptr && i + 1 < reply->elements; i += 2) {
      byMember[reply->element[i]->str] = reply->element[i + 1]->str;
    }
    freeReplyObject(reply);
    redisFree(c);
    std::string out;
    for (const auto& [m, s] : byMember) {
      out += (out.empty() ? "" : " ") + m + ":" + s;
    }
    return out;
  }

  // Seconds left before the key expires. Redis itself answers -1 for a key without expiry and -2
  // for an absent one, so -3 is kept for a missing reply.
  static long long ttl(const std::string& key) {
    redisContext* c = connectRedis();
    auto* reply = static_cast<redisReply*>(redisCommand(c, "TTL %s", key.c_str()));
    const long long v = reply != nullptr ? reply->integer : -3;
    freeReplyObject(reply);
    redisFree(c);
    return v;
  }

  // Builds the YAML from `settings_` and the environment alone, so two calls with the same
  // settings give the same text; publishAndWait() relies on that to compare what is served with
  // what was written. `recordmount` lists 3 before 1 on purpose of the banner test, which expects
  // the keys sorted. `extra` comes last and must start at column zero, as a top-level key of its
  // own.
  std::string document() const {
    const std::string password = Env("TEST_MYSQL_PASSWORD");
    const std::string user = Env("TEST_MYSQL_USER");
    return "port: 8080\nrun_mode: test\ncross: true\n"
           "log:\n  dir: " +
           logDir_ + "\n  file: rank\n  level: " + std::to_string(settings_.logLevel) +
           "\n  savefile: true\n"
           "mysql:\n  host: " +
           settings_.clubHost + "\n  database: e2e_club_" + suffix_ + "\n  username: " + user +
           "\n  password: '" + password +
           "'\n  max_idle: 4\n  max_conncetion: 8\n"
           "mysql_zhanji:\n  host: " +
           settings_.zhanjiHost + "\n  database: e2e_zj_" + suffix_ + "\n  username: " + user +
           "\n  password: '" + password +
           "'\n  max_idle: 40\n  max_conncetion: 80\n"
           "redis:\n  addr: " +
           settings_.redisAddr + "\n  password: ''\n  db: " + std::to_string(kRedisDb) +
           "\n  pool_size: " + std::to_string(settings_.redisPool) +
           "\n  pool_timeout: 3\n"
           "recordmount:\n  3: 30\n  1: 10\n" +
           settings_.extra;
  }

  void publish() { WriteFile(configDir_ + "/application.yaml", document()); }
  // Publishes, and waits until the service hands the new document out.
  ::testing::AssertionResult publishAndWait() {
    // A child started right after a bare publish() could still be handed the previous document.
    publish();
    return service_->WaitUntilServes("application.yaml", document(), 30s);
  }

  // The binary's path goes in front as argv[0], which is why the usage text of a wrong flag
  // repeats CRON_BINARY. ServiceUnreachable passes `serviceAddr` to point the child at an address
  // where nothing should answer.
  std::unique_ptr<Child> cron(std::vector<std::string> args, const std::string& serviceAddr = "") {
    args.insert(args.begin(), CRON_BINARY);
    return std::make_unique<Child>(std::move(args), clientEnv(serviceAddr), work_);
  }

  // Waits until the log files contain `text`.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit) const {
    // Matches any earlier line as well, so it can wait for the first occurrence of a text but not
    // for a second one.
    return WaitUntil([&] { return logs().find(text) != std::string::npos; }, limit);
  }

  // The size comparison must come first: for an `s` shorter than `tail` the unsigned subtraction
  // would wrap and compare() would throw.
  static bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }

  // Static because the suite-level set-up and tear-down are; empty means that no databases were
  // created.
  inline static std::string suffix_;
  Settings settings_;
};

constexpr const char* kSummaryStart = "====load config start==================================\n";
// Printed last and without a newline, so tests look for it with endsWith() to tell whether a run
// got as far as closing its databases.
constexpr const char* kClose = "db close success!";

TEST_F(CronTest, BannerSummaryAndMaskedSecrets) {
  auto child = cron({"foo"});
  ASSERT_EQ(child->Wait(60s), 0) << child->Stderr();
  const std::string out = child->Stdout();
  ASSERT_EQ(out.rfind("Version: 0.0.1\nBuildTime: ", 0), 0u) << out;
  const std::size_t lineEnd = out.find('\n', 25);
  ASSERT_NE(lineEnd, std::string::npos);
  const std::string buildTime = out.substr(25, lineEnd - 25);
  EXPECT_GE(buildTime.size(), 24u) << "as the date command prints it: " << buildTime;
  EXPECT_EQ(out.substr(lineEnd, 2), "\n\n");
  EXPECT_NE(out.find(kSummaryStart), std::string::npos);
  EXPECT_NE(out.find(" 战绩挂载: recordmount: map[1:10 3:30]\n"), std::string::npos);
  EXPECT_NE(out.find("Password:******"), std::string::npos);
  // An unknown command is reported only after start-up, so the databases are still closed and the
  // exit code is 0. The message has no newline, hence the closing text directly behind it.
  EXPECT_TRUE(endsWith(out, "【foo】cmd name is not found" + std::string(kClose))) << out;
  const std::string password = Env("TEST_MYSQL_PASSWORD");
  // Needs a non-empty test password, since searching for an empty string always finds it at 0.
  EXPECT_EQ(out.find(password), std::string::npos);
  EXPECT_EQ(logs().find(password), std::string::npos);
}

TEST_F(CronTest, UsageTexts) {
  auto help = cron({"help"});
  EXPECT_EQ(help->Wait(60s), 2);
  EXPECT_EQ(help->Stderr(),
            "Example:  rank ( ./cron rank --time=2020-01-01) \nDefault Usage:\n"
            "  -debug\n    \t是否调试模式\n  -time string\n    \t 查询战绩记录周/月结束时间\n"
            "Description:\n");
  EXPECT_EQ(help->Stdout().find(kClose), std::string::npos);

  // A flag in front of the command name is parsed before any command is chosen, by a set that
  // defines no flags; the usage is therefore headed by the binary and lists nothing.
  auto before = cron({"-x", "rank"});
  EXPECT_EQ(before->Wait(60s), 2);
  EXPECT_EQ(before->Stderr(),
            "flag provided but not defined: -x\nUsage of " + std::string(CRON_BINARY) + ":\n");

  auto missing = cron({"rank", "--time"});
  EXPECT_EQ(missing->Wait(60s), 2);
  EXPECT_EQ(missing->Stderr().rfind("flag needs an argument: -time\nExample:  rank", 0), 0u)
      << missing->Stderr();
  EXPECT_EQ(missing->Stdout().find(kClose), std::string::npos);
}

TEST_F(CronTest, StartupFailures) {
  struct Case {
    const char* name;
    // Which setting to break, as a pointer to member, so that one loop can serve all three cases.
    std::string Settings::*field;
    const char* logLine;
    // Whether the closing text is expected: only the Redis failure comes after both databases have
    // been opened.
    bool closes;
  };
  const Case cases[] = {
      {"club database", &Settings::clubHost, "[ERR] main(", false},
      {"game-record database", &Settings::zhanjiHost, "[ERR] main(", false},
      {"redis", &Settings::redisAddr, "[ERR] main(", true},
  };
  // Matched to `cases` by index, so both arrays must keep the same order.
  const char* messages[] = {
      "server start failed when mysql init:", "server start failed when zhanji mysql init:",
      "server start failed when redis init:"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Settings saved = settings_;
    settings_.*c.field = "127.0.0.1:1";
    ASSERT_TRUE(publishAndWait());
    auto child = cron({"rank", "--time=2020-10-20"});
    // The exit code is 0 even when start-up fails, so only the output and the log tell the cases
    // apart.
    EXPECT_EQ(child->Wait(60s), 0);
    const std::string out = child->Stdout();
    EXPECT_EQ(endsWith(out, kClose), c.closes) << out;
    const std::string log = logs();
    EXPECT_NE(log.find(messages[i]), std::string::npos) << log;
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    EXPECT_EQ(log.find("参与排行榜任务"), std::string::npos) << "no run after a start-up failure";
    // Clears the log and restores the settings, so that the next case neither finds this one's
    // messages nor inherits its broken address.
    std::filesystem::remove_all(logDir_);
    settings_ = saved;
  }
}

// A failed fetch does not end the program by itself: it prints a summary of an empty
// configuration, goes on to the first database and stops there, before there is anything to close.
TEST_F(CronTest, ServiceUnreachable) {
  auto child = cron({"rank"}, "127.0.0.1:1");
  EXPECT_EQ(child->Wait(60s), 0);
  const std::string out = child->Stdout();
  EXPECT_NE(out.find("vornic start failed: "), std::string::npos) << out;
  EXPECT_NE(out.find(" Log:{<nil>}\n Brand:{<nil>}\n Kafka:{<nil>}\n"), std::string::npos) << out;
  // Without a configuration the logger writes ERR lines to standard output.
  EXPECT_NE(out.find("server start failed when mysql init:"), std::string::npos) << out;
  EXPECT_EQ(out.find(kClose), std::string::npos);
}

TEST_F(CronTest, RankRunEndToEnd) {
  auto child = cron({"rank", "--time=2020-10-20"});
  ASSERT_EQ(child->Wait(120s), 0) << child->Stderr();
  EXPECT_TRUE(endsWith(child->Stdout(), kClose));
  // Week: 1001 played r1 and r2, 1002 played r1 and r4. The month adds r3 for 1001 and 1003, and
  // r6 for 1002, giving 3, 3 and 1.
  EXPECT_EQ(zset("friends-member-rank-week-43-7"), "1001:2 1002:2");
  EXPECT_EQ(zset("friends-member-rank-month-2020-10-7"), "1001:3 1002:3 1003:1");
  EXPECT_EQ(zset("friends-member-rank-week-43-8"), "");
  // A week is 604800 seconds, which leaves 800 for the time between the write and this check.
  EXPECT_GT(ttl("friends-member-rank-week-43-7"), 604000);
  const std::string log = logs();
  EXPECT_NE(log.find("end【rank】 --time=2020-10-20 all success! "), std::string::npos) << log;

  // A date that has been ranked is refused the second time, with exit code 0 all the same; only
  // the log shows it.
  auto again = cron({"rank", "--time=2020-10-20"});
  ASSERT_EQ(again->Wait(120s), 0);
  EXPECT_NE(logs().find("查询时间: 2020-10-20 执行过或执行中"), std::string::npos);
}

// What monitoring reads after a start-up failure, a complete run and a run with failed clubs.
TEST_F(CronTest, MetricsFileAfterEveryOutcome) {
  const std::string metrics = work_ + "/club_rank.prom";
  // Starts the child itself instead of through cron(), because the environment needs one more
  // variable, the path of the metrics file.
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), CRON_BINARY);
    std::map<std::string, std::string> env = clientEnv();
    env["RANK_METRICS_FILE"] = metrics;
    auto child = std::make_unique<Child>(std::move(args), env, work_);
    EXPECT_EQ(child->Wait(120s), 0);
    return child;
  };
  // The newline ties the match to the end of a line, so a wanted value of 1 is not found in 10.
  const auto has = [&](const std::string& line) {
    const std::string text = testing::ReadFile(metrics);
    return text.find(line + "\n") != std::string::npos;
  };

  const Settings saved = settings_;
  settings_.redisAddr = "127.0.0.1:1";
  ASSERT_TRUE(publishAndWait());
  // The date as the command reads it, in each form its options take; a date of its own for each,
  // so that none passes on what an earlier one wrote.
  struct Form {
    std::vector<std::string> args;
    const char* date;
  };
  const Form forms[] = {
      {{"rank", "--time=2020-10-20"}, "2020-10-20"},
      {{"rank", "--time", "2020-10-19"}, "2020-10-19"},
      {{"rank", "-time", "2020-10-18"}, "2020-10-18"},
      {{"rank", "-time=2020-10-17"}, "2020-10-17"},
      {{"rank", "--debug", "--time", "2020-10-16"}, "2020-10-16"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.date);
    auto failed = run(form.args);
    EXPECT_NE(failed->Stderr().find("server start failed when redis init:"), std::string::npos)
        << failed->Stderr();
    EXPECT_TRUE(has("club_rank_last_run_success 0"));
    EXPECT_TRUE(has(std::string("club_rank_last_run_info{date=\"") + form.date +
                    "\",mode=\"rank\",version=\"0.0.1\"} 1"))
        << testing::ReadFile(metrics);
    EXPECT_FALSE(has("club_rank_last_success_timestamp_seconds")) << "no run has succeeded yet";
  }

  settings_ = saved;
  ASSERT_TRUE(publishAndWait());
  auto ranked = run({"rank", "--time=2020-10-20"});
  EXPECT_EQ(ranked->Stderr(), "");
  EXPECT_TRUE(has("club_rank_last_run_success 1")) << testing::ReadFile(metrics);
  EXPECT_TRUE(has("club_rank_last_run_clubs{outcome=\"ranked\"} 2"));
  EXPECT_TRUE(has("club_rank_last_run_clubs{outcome=\"failed\"} 0"));
  EXPECT_TRUE(has("club_rank_last_run_members{window=\"week\"} 2"));
  EXPECT_TRUE(has("club_rank_last_run_members{window=\"month\"} 3"));
  const std::string afterSuccess = testing::ReadFile(metrics);
  // The leading newline and the trailing space pick the sample line itself, not a comment line
  // that mentions the metric. The cut then runs from `at + 1` up to the next newline: with
  // newlines at 100 and 150 it takes 49 characters from 101. The value is part of it, so the later
  // check notices a changed timestamp.
  const std::size_t at = afterSuccess.find("\nclub_rank_last_success_timestamp_seconds ");
  ASSERT_NE(at, std::string::npos) << afterSuccess;
  const std::string lastSuccess =
      afterSuccess.substr(at + 1, afterSuccess.find('\n', at + 1) - at - 1);

  // Every club's statement fails while its table is away.
  Admin admin;
  admin.Exec("RENAME TABLE e2e_zj_" + suffix_ + ".game_friend TO e2e_zj_" + suffix_ + ".away");
  // Another date than the successful run's, which would be refused as already ranked.
  auto partial = run({"rank", "--time=2020-10-21"});
  // Renamed back before any check, as later tests in the suite read the same table.
  admin.Exec("RENAME TABLE e2e_zj_" + suffix_ + ".away TO e2e_zj_" + suffix_ + ".game_friend");
  EXPECT_NE(partial->Stderr().find("end【rank】 --time=2020-10-21 failed! 2 of 2 clubs failed"),
            std::string::npos)
      << partial->Stderr();
  EXPECT_TRUE(has("club_rank_last_run_success 0"));
  EXPECT_TRUE(has("club_rank_last_run_clubs{outcome=\"failed\"} 2"));
  EXPECT_TRUE(has(lastSuccess)) << "the last success is carried over a failed run";
}

TEST_F(CronTest, ScheduledModeStopsOnSignals) {
  for (const auto& [signal, name] :
       {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(name);
    auto child = cron({});
    ASSERT_TRUE(child->WaitForStdout("====load config end", 30s)) << child->Stdout();
    // Start-up done (databases and Redis connected): a signal before would end it by default.
    ASSERT_TRUE(child->WaitUntilIdle(60s)) << child->Stdout();
    // Wait() gives an empty result when the time runs out with the child still running.
    EXPECT_FALSE(child->Wait(100ms).has_value()) << "scheduled mode stays up";
    child->Signal(signal);
    ASSERT_EQ(child->Wait(30s), 0);
    EXPECT_TRUE(endsWith(child->Stdout(),
                         std::string("receive signal:") + name + ", server stopping ..." + kClose))
        << child->Stdout();
    EXPECT_EQ(logs().find("参与排行榜任务"), std::string::npos) << "no run at start";
  }
}

TEST_F(CronTest, HotReload) {
  auto child = cron({});
  ASSERT_TRUE(child->WaitForStdout("====load config end", 30s)) << child->Stdout();
  // One summary is printed at start and one for each document the program accepts, so the running
  // count shows when a change has been taken in. Each step waits for its number before publishing
  // again; otherwise two quick writes could arrive as a single change and the count would fall
  // short.
  auto summaries = [&] { return Count(child->Stdout(), kSummaryStart); };
  auto waitSummaries = [&](std::size_t n) {
    return WaitUntil([&] { return summaries() >= n; }, 30s);
  };

  // Only the Redis pool size: the client is replaced and says so.
  settings_.redisPool = 20;
  publish();
  ASSERT_TRUE(waitForLog("redis config upgrade success", 30s)) << child->Stdout();
  ASSERT_TRUE(waitSummaries(2));
  EXPECT_NE(child->Stdout().find("PoolSize:20"), std::string::npos);

  // Level 0 restarts the logger: the next success line (INF) is no longer written.
  settings_.logLevel = 0;
  publish();
  ASSERT_TRUE(waitSummaries(3));
  // A new pool size replaces the client again, which would log a second success line if the level
  // still let it through; the count at the end proves that it did not.
  settings_.redisPool = 30;
  publish();
  ASSERT_TRUE(waitSummaries(4));

  // An unreachable Redis: a warning, and the new values are published all the same.
  settings_.logLevel = 2;
  settings_.redisAddr = "127.0.0.1:1";
  publish();
  ASSERT_TRUE(waitForLog("redis config upgrade failed:", 30s)) << logs();
  ASSERT_TRUE(waitSummaries(5));
  // The space after the port keeps a longer port that begins with 1 from matching.
  EXPECT_NE(child->Stdout().rfind("Addr:127.0.0.1:1 "), std::string::npos);

  // A MySQL host change is published; the open databases are not touched.
  settings_.clubHost = "db.example.invalid:3306";
  publish();
  ASSERT_TRUE(waitSummaries(6));
  EXPECT_NE(child->Stdout().find("Host:db.example.invalid:3306"), std::string::npos);

  // A document that does not decode changes nothing and prints no summary.
  settings_.extra = "brand:\n  id: not-a-number\n";
  publish();
  ASSERT_TRUE(child->WaitForStdout("change config err: ", 30s)) << child->Stdout();

  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(30s), 0);
  // What must not have happened is counted once the process has written everything out.
  EXPECT_EQ(summaries(), 6u) << "none for the document that did not decode";
  EXPECT_EQ(Count(logs(), "redis config upgrade success"), 1u) << "none while the level was 0";
  EXPECT_EQ(child->Stdout().find(Env("TEST_MYSQL_PASSWORD")), std::string::npos);
}

}  // namespace
}  // namespace cmd::cron
