// Faults around the whole program while a ranking run is in progress. Every test owns private
// MariaDB and Redis servers (so that it may stop them), a configuration service, and a generated
// dataset of 2,000 clubs whose run lasts several seconds; it checks that the process survives,
// that failures are reported and leave the date for a rerun, and that no ranking key ends up
// holding anything but the counts of the run's window.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <httplib.h>
#include <mysql.h>
#include <unistd.h>

#include "cmd/cron/testing/process.h"
#include "lib/logs/logger.h"
#include "tests/support/ports.h"
#include "tests/support/wait.h"

namespace tests::fault {
namespace {

using namespace std::chrono_literals;
using cmd::cron::testing::Child;
using cmd::cron::testing::Count;
using cmd::cron::testing::Env;
using cmd::cron::testing::ReadFile;
using cmd::cron::testing::WaitUntil;
using cmd::cron::testing::WriteFile;

constexpr int kRedisDb = 12;
constexpr int kClubs = 2000;  // gen_dataset --size M
constexpr const char* kDate = "2020-10-20";
constexpr const char* kGuardKey = "friends-week-month-rank:-2020-10";
constexpr const char* kWeekPrefix = "friends-member-rank-week-43-";
constexpr const char* kMonthPrefix = "friends-member-rank-month-2020-10-";
constexpr const char* kSuccess = "end【rank】 --time=2020-10-20 all success! ";
constexpr const char* kProcessing = "is processing club";
constexpr const char* kClose = "db close success!";
constexpr const char* kEnd = "end【rank】 --time=2020-10-20 ";
constexpr std::size_t kWorkers = 40;  // the run's worker threads

using Ranking = std::map<std::string, std::map<std::string, long long>>;  // key -> member -> score

// The first difference between two rankings, or "" when they are equal. With `subset`, `actual`
// may lack keys and members but every score it has must be the expected one.
std::string difference(const Ranking& expected, const Ranking& actual, bool subset) {
  for (const auto& [key, members] : actual) {
    const auto want = expected.find(key);
    if (want == expected.end()) {
      return "unexpected key " + key;
    }
    for (const auto& [member, score] : members) {
      const auto w = want->second.find(member);
      if (w == want->second.end() || w->second != score) {
        return key + " member " + member + " has " + std::to_string(score) + ", expected " +
               (w == want->second.end() ? "none" : std::to_string(w->second));
      }
    }
    if (!subset && members.size() != want->second.size()) {
      return key + " has " + std::to_string(members.size()) + " members, expected " +
             std::to_string(want->second.size());
    }
  }
  if (!subset && actual.size() != expected.size()) {
    return std::to_string(actual.size()) + " keys, expected " + std::to_string(expected.size());
  }
  return "";
}

// The private servers of one test, through scripts/test-services.
class Services {
 public:
  explicit Services(std::string dir) : dir_(std::move(dir)) {}
  ~Services() { (void)ctl("stop"); }

  ::testing::AssertionResult Start() {
    if (auto started = ctl("start"); !started) {
      return started;
    }
    // "export NAME=value" lines, the password in single quotes.
    const std::string text = ReadFile(dir_ + "/env");
    std::size_t from = 0;
    while (from < text.size()) {
      std::size_t end = text.find('\n', from);
      end = end == std::string::npos ? text.size() : end;
      std::string line = text.substr(from, end - from);
      from = end + 1;
      const std::size_t eq = line.find('=');
      if (line.rfind("export ", 0) != 0 || eq == std::string::npos) {
        continue;
      }
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        value = value.substr(1, value.size() - 2);
      }
      vars_[line.substr(7, eq - 7)] = value;
    }
    if (vars_.count("TEST_MYSQL_SOCKET") == 0 || vars_.count("TEST_REDIS_ADDR") == 0) {
      return ::testing::AssertionFailure() << "no server addresses in " << dir_ << "/env:\n"
                                           << text;
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult StopMysql() { return ctl("stop-mysql"); }
  ::testing::AssertionResult StartMysql() { return ctl("start-mysql"); }
  ::testing::AssertionResult StopRedis() { return ctl("stop-redis"); }
  ::testing::AssertionResult StartRedis() { return ctl("start-redis"); }
  std::string Var(const std::string& name) const {
    const auto it = vars_.find(name);
    return it == vars_.end() ? "" : it->second;
  }

 private:
  // A failure carries what the script said, the servers' log tails among it.
  ::testing::AssertionResult ctl(const std::string& verb) {
    const std::string log = dir_ + ".ctl.log";
    const std::string command = "TEST_SERVICES_DIR='" + dir_ + "' '" TEST_SERVICES_SCRIPT "' " +
                                verb + " >'" + log + "' 2>&1";
    if (const int status = std::system(command.c_str()); status != 0) {
      return ::testing::AssertionFailure()
             << "test-services " << verb << " failed (" << status << "):\n"
             << ReadFile(log);
    }
    return ::testing::AssertionSuccess();
  }

  std::string dir_;
  std::map<std::string, std::string> vars_;
};

// Stands between the program and the configuration service: passes the exchanges through, or
// garbles the answers, or holds the configuration fetches past the client's time-out.
class Proxy {
 public:
  enum Mode { kPass, kGarbage, kSlow };

  explicit Proxy(int upstreamPort) : upstreamPort_(upstreamPort) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      const bool fetch = req.path.rfind("/configs/", 0) == 0;
      httplib::Client upstream("127.0.0.1", upstreamPort_);
      upstream.set_read_timeout(30, 0);
      const auto answer = upstream.Get(req.target.c_str());
      if (!answer) {
        res.status = 502;
        return;
      }
      res.status = answer->status;
      res.set_content(answer->body, "application/json");
      const Mode mode = mode_.load();
      if (mode == kGarbage && (fetch || ++notifications_ % 2 == 0)) {
        // Half of the long-poll answers stay readable, so that the client goes on to fetch.
        res.status = 200;
        res.set_content(
            "\xff\xfe{\"configurations\":[" + answer->body.substr(0, answer->body.size() / 2),
            "application/json");
        garbled_.fetch_add(1);
      } else if (mode == kSlow && fetch) {
        // The client gives up after 2 s.
        (void)tests::support::WaitUntil([&] { return mode_.load() != kSlow; }, 4s, 100ms);
        delayed_.fetch_add(1);
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      ADD_FAILURE() << "the proxy cannot listen";
      return;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(WaitUntil([this] { return server_.is_running(); }, 30s)) << "the proxy is not up";
  }
  ~Proxy() {
    mode_ = kPass;
    server_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  void SetMode(Mode mode) { mode_ = mode; }
  int Garbled() const { return garbled_.load(); }
  int Delayed() const { return delayed_.load(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int upstreamPort_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<Mode> mode_{kPass};
  std::atomic<int> notifications_{0};
  std::atomic<int> garbled_{0};
  std::atomic<int> delayed_{0};
};

class FaultTest : public cmd::cron::testing::ProgramTest {
 protected:
  FaultTest() : ProgramTest("cron-fault") {}

  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    services_ = std::make_unique<Services>(work_ + "/services");
    ASSERT_TRUE(services_->Start());
    socket_ = services_->Var("TEST_MYSQL_SOCKET");

    const std::string load = std::string("'") + GEN_DATASET_BINARY +
                             "' --size M --club-db fault_club --zhanji-db fault_zj --month 2020-10"
                             " | mariadb --no-defaults -uroot --socket='" +
                             socket_ + "'";
    ASSERT_EQ(std::system(load.c_str()), 0);
    expected_ = expectedRanking();
    ASSERT_EQ(expected_.size(), 2u * kClubs - emptyKeys_) << "a ranking key per club and window";

    publish();
    // On a reserved port, as it is restarted on the same one.
    ASSERT_NE(servicePort_.Port(), 0) << "no free port";
    ASSERT_TRUE(startService(servicePort_.Port()));
  }

  void TearDown() override {
    cron_.reset();
    service_.reset();
    services_.reset();
    ProgramTest::TearDown();
  }

  std::string document() const {
    return "port: 8080\nrun_mode: test\n"
           "log:\n  dir: " +
           logDir_ + "\n  file: rank\n  level: " + std::to_string(logLevel_) +
           "\n  savefile: true\n"
           "mysql:\n  host: 127.0.0.1:" +
           services_->Var("TEST_MYSQL_PORT") +
           "\n  database: fault_club\n  username: " + services_->Var("TEST_MYSQL_USER") +
           "\n  password: '" + services_->Var("TEST_MYSQL_PASSWORD") +
           "'\n  max_idle: 4\n  max_conncetion: 8\n"
           "mysql_zhanji:\n  host: 127.0.0.1:" +
           services_->Var("TEST_MYSQL_PORT") +
           "\n  database: fault_zj\n  username: " + services_->Var("TEST_MYSQL_USER") +
           "\n  password: '" + services_->Var("TEST_MYSQL_PASSWORD") +
           "'\n  max_idle: 40\n  max_conncetion: 80\n"
           "redis:\n  addr: " +
           services_->Var("TEST_REDIS_ADDR") +
           "\n  password: ''\n  db: " + std::to_string(kRedisDb) +
           "\n  pool_size: " + std::to_string(redisPool_) + "\n  pool_timeout: 3\n";
  }

  void publish() { WriteFile(configDir_ + "/application.yaml", document()); }

  // The program with `args`; without arguments in scheduled mode, its clock set to a few seconds
  // before 01:00 on 2020-10-21, so that the day's run for 2020-10-20 starts soon after start-up.
  void startCron(std::vector<std::string> args, const std::string& serviceAddr = "") {
    std::map<std::string, std::string> env = clientEnv(serviceAddr);
    if (args.empty()) {
      std::tm wall{};
      wall.tm_year = 2020 - 1900;
      wall.tm_mon = 9;
      wall.tm_mday = 21;
      wall.tm_min = 59;
      wall.tm_sec = 54;
      wall.tm_isdst = -1;
      env["FAULT_FAKE_CLOCK_START"] = std::to_string(std::mktime(&wall));
      env["LD_PRELOAD"] = FAKE_CLOCK_LIBRARY;
      // AddressSanitizer wants its runtime first among the preloaded libraries.
      env["ASAN_OPTIONS"] = Env("ASAN_OPTIONS") + ":verify_asan_link_order=0";
    }
    args.insert(args.begin(), CRON_BINARY);
    cron_ = std::make_unique<Child>(std::move(args), env, work_);
  }

  bool waitForLog(const std::string& text, std::chrono::milliseconds limit, std::size_t n = 1) {
    return WaitUntil([&] { return Count(logs(), text) >= n; }, limit);
  }

  // Waits until the run is well under way: `clubs` clubs handed to the workers.
  void waitMidRun(std::size_t clubs = 300) {
    ASSERT_TRUE(waitForLog(kProcessing, 120s, clubs)) << cron_->Stdout() << logs();
    ASSERT_EQ(Count(logs(), kSuccess), 0u) << "the run must still be going";
  }

  // What every club's keys must hold after a complete run, from the game-record database.
  Ranking expectedRanking() {
    Ranking out;
    MYSQL* m = mysql_init(nullptr);
    EXPECT_NE(mysql_real_connect(m, nullptr, "root", nullptr, nullptr, 0, socket_.c_str(), 0),
              nullptr)
        << mysql_error(m);
    const std::pair<const char*, const char*> windows[] = {{kWeekPrefix, "2020-10-19 00:00:00"},
                                                           {kMonthPrefix, "2020-10-01 00:00:00"}};
    for (const auto& [prefix, start] : windows) {
      const std::string sql =
          std::string(
              "SELECT cr.clubid, gf.userid, COUNT(*) FROM fault_zj.create_room cr JOIN "
              "fault_zj.game_friend gf ON cr.hashcode = gf.hashcode WHERE cr.clubid IN "
              "(SELECT id FROM fault_club.club_friends WHERE id > 0) AND gf.userid <> 0 "
              "AND cr.topictime BETWEEN '") +
          start + "' AND '2020-10-20 23:59:59' GROUP BY cr.clubid, gf.userid";
      EXPECT_EQ(mysql_query(m, sql.c_str()), 0) << mysql_error(m);
      if (MYSQL_RES* res = mysql_store_result(m)) {
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          out[std::string(prefix) + row[0]][row[1]] = std::stoll(row[2]);
        }
        mysql_free_result(res);
      }
    }
    mysql_close(m);
    emptyKeys_ = 2 * kClubs - out.size();
    return out;
  }

  redisContext* redis() const {
    const std::string addr = services_->Var("TEST_REDIS_ADDR");
    redisContext* c = redisConnect("127.0.0.1", std::stoi(addr.substr(addr.find(':') + 1)));
    if (c == nullptr || c->err) {
      ADD_FAILURE() << "redis connection failed";
      return nullptr;
    }
    freeReplyObject(redisCommand(c, "SELECT %d", kRedisDb));
    return c;
  }

  // Every ranking key of the run's date in Redis.
  Ranking actualRanking() const {
    Ranking out;
    redisContext* c = redis();
    if (c == nullptr) {
      return out;
    }
    for (const char* prefix : {kWeekPrefix, kMonthPrefix}) {
      auto* keys = static_cast<redisReply*>(redisCommand(c, "KEYS %s*", prefix));
      for (std::size_t i = 0; keys != nullptr && i < keys->elements; ++i) {
        redisAppendCommand(c, "ZRANGE %s 0 -1 WITHSCORES", keys->element[i]->str);
      }
      for (std::size_t i = 0; keys != nullptr && i < keys->elements; ++i) {
        void* raw = nullptr;
        if (redisGetReply(c, &raw) != REDIS_OK) {
          ADD_FAILURE() << "redis reply failed";
          break;
        }
        auto* members = static_cast<redisReply*>(raw);
        auto& key = out[keys->element[i]->str];
        for (std::size_t j = 0; j + 1 < members->elements; j += 2) {
          key[members->element[j]->str] = std::stoll(members->element[j + 1]->str);
        }
        freeReplyObject(members);
      }
      freeReplyObject(keys);
    }
    redisFree(c);
    return out;
  }

  bool recorded() const {
    redisContext* c = redis();
    if (c == nullptr) {
      return false;
    }
    auto* reply = static_cast<redisReply*>(redisCommand(c, "SISMEMBER %s %s", kGuardKey, kDate));
    const bool member =
        reply != nullptr && reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
    freeReplyObject(reply);
    redisFree(c);
    return member;
  }

  // After a run that hit a fault: the process ended normally, said how many clubs failed, and
  // left the date out of the guard set; every key it wrote holds counts of the window.
  void expectFailedRun() {
    const auto status = cron_->Wait(180s);
    ASSERT_TRUE(status.has_value()) << "the run did not end";
    EXPECT_EQ(*status, 0) << cron_->Stderr();
    const std::string log = logs();
    // "... [ERR] ...end【rank】 --time=2020-10-20 failed! <n> of <total> clubs failed, date not
    // recorded, run it again"
    const std::string head = "end【rank】 --time=2020-10-20 failed! ";
    const std::size_t at = log.find(head);
    ASSERT_NE(at, std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    const std::size_t lineStart = log.rfind('\n', at) + 1;
    EXPECT_NE(log.substr(lineStart, at - lineStart).find("[ERR] "), std::string::npos);
    int failed = 0;
    int total = 0;
    ASSERT_EQ(std::sscanf(log.c_str() + at + head.size(),
                          "%d of %d clubs failed, date not recorded", &failed, &total),
              2)
        << log.substr(at, 200);
    EXPECT_GT(failed, 0);
    EXPECT_EQ(total, kClubs);
    EXPECT_EQ(Count(log, kSuccess), 0u);
    EXPECT_FALSE(recorded());
    EXPECT_EQ(difference(expected_, actualRanking(), true), "");
  }

  // A rerun once the fault is gone completes and leaves the whole ranking right.
  void expectGoodRerun() {
    std::filesystem::remove_all(logDir_);
    startCron({"rank", std::string("--time=") + kDate});
    ASSERT_EQ(cron_->Wait(180s), 0) << cron_->Stderr();
    EXPECT_NE(logs().find(kSuccess), std::string::npos) << logs();
    EXPECT_TRUE(recorded());
    EXPECT_EQ(difference(expected_, actualRanking(), false), "");
  }

  // In scheduled mode: the day's run finishes successfully, the whole ranking is right, and the
  // process stays up until SIGTERM, which ends it normally.
  void expectScheduledRunCompletes() {
    ASSERT_TRUE(waitForLog(kSuccess, 180s)) << logs();
    EXPECT_TRUE(recorded());
    EXPECT_EQ(difference(expected_, actualRanking(), false), "");
  }

  void stopCron() {
    EXPECT_FALSE(cron_->Wait(0ms).has_value()) << "the process stays up";
    cron_->Signal(SIGTERM);
    EXPECT_EQ(cron_->Wait(60s), 0);
    const std::string out = cron_->Stdout();
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), std::strlen(kClose))), kClose) << out;
  }

  std::string socket_;
  tests::support::ReservedPort servicePort_;
  int logLevel_ = 3;  // the workers' debug lines show how far the run got
  int redisPool_ = 10;
  std::size_t emptyKeys_ = 0;
  Ranking expected_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<Child> cron_;
};

TEST_F(FaultTest, GameRecordDatabaseStoppedMidRun) {
  startCron({"rank", std::string("--time=") + kDate});
  ASSERT_NO_FATAL_FAILURE(waitMidRun());
  ASSERT_TRUE(services_->StopMysql());
  expectFailedRun();
  EXPECT_NE(logs().find("GetWeekMonthData querySQL"), std::string::npos);
  ASSERT_TRUE(services_->StartMysql());
  expectGoodRerun();
}

TEST_F(FaultTest, RedisRestartedMidRun) {
  startCron({"rank", std::string("--time=") + kDate});
  ASSERT_NO_FATAL_FAILURE(waitMidRun());
  // Redis keeps nothing across the restart here: what the run wrote before is gone as well.
  ASSERT_TRUE(services_->StopRedis());
  // Down until a club has certainly been saved meanwhile: a worker that logs a second club
  // after the stop finished the first one during the outage. Counted from the log file, where
  // lines reach after up to two queues' worth of others.
  const std::size_t before = Count(logs(), kProcessing);
  const std::size_t needed = before + 2 * lib::logs::kQueueCapacity + kWorkers + 1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = logs();
        return Count(log, kProcessing) >= needed || log.find(kEnd) != std::string::npos;
      },
      120s))
      << logs();
  ASSERT_TRUE(services_->StartRedis());
  expectFailedRun();
  expectGoodRerun();
}

TEST_F(FaultTest, ConfigurationServiceKilledDuringScheduledRun) {
  startCron({});
  ASSERT_NO_FATAL_FAILURE(waitMidRun());
  service_->Kill();
  // The outage itself: over two poll intervals, so that long polls fail meanwhile.
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(cron_->Wait(0ms).has_value());

  // Back on the same port; this service numbers its versions afresh, from what it reads at
  // start, so the change published after the restart is a new version. The client picks it up.
  ASSERT_TRUE(service_->Start(servicePort_.Port()));
  redisPool_ = 55;
  publish();
  ASSERT_TRUE(
      WaitUntil([&] { return cron_->Stdout().find("PoolSize:55") != std::string::npos; }, 60s))
      << cron_->Stdout();
  expectScheduledRunCompletes();
  stopCron();
}

TEST_F(FaultTest, ConfigurationServiceGarbledAndSlowDuringScheduledRun) {
  Proxy proxy(service_->Port());
  startCron({}, proxy.Address());
  ASSERT_TRUE(cron_->WaitForStdout("====load config end", 30s)) << cron_->Stdout();
  ASSERT_NO_FATAL_FAILURE(waitMidRun(200));

  proxy.SetMode(Proxy::kGarbage);
  redisPool_ = 77;
  publish();
  ASSERT_TRUE(WaitUntil([&] { return proxy.Garbled() >= 3; }, 60s));
  proxy.SetMode(Proxy::kSlow);
  ASSERT_TRUE(WaitUntil([&] { return proxy.Delayed() >= 1; }, 60s));
  // Nothing garbled or late was taken for a configuration: the last good one is kept.
  EXPECT_EQ(cron_->Stdout().find("PoolSize:77"), std::string::npos) << cron_->Stdout();
  EXPECT_FALSE(cron_->Wait(0ms).has_value());

  proxy.SetMode(Proxy::kPass);
  redisPool_ = 78;
  publish();
  ASSERT_TRUE(
      WaitUntil([&] { return cron_->Stdout().find("PoolSize:78") != std::string::npos; }, 60s))
      << cron_->Stdout();
  expectScheduledRunCompletes();
  stopCron();
}

TEST_F(FaultTest, HundredConfigurationChangesDuringScheduledRun) {
  startCron({});
  ASSERT_NO_FATAL_FAILURE(waitMidRun(200));
  for (int i = 1; i <= 100; ++i) {
    redisPool_ = i;
    publish();
    std::this_thread::sleep_for(10ms);
  }
  expectScheduledRunCompletes();
  ASSERT_TRUE(
      WaitUntil([&] { return cron_->Stdout().find("PoolSize:100 ") != std::string::npos; }, 60s))
      << "the last change is applied";
  EXPECT_EQ(Count(logs(), "redis config upgrade failed"), 0u);
  stopCron();
}

TEST_F(FaultTest, SigtermDuringScheduledRun) {
  startCron({});
  ASSERT_NO_FATAL_FAILURE(waitMidRun());
  cron_->Signal(SIGTERM);
  ASSERT_EQ(cron_->Wait(60s), 0) << cron_->Stderr();
  EXPECT_NE(cron_->Stdout().find("receive signal:terminated, server stopping ..."),
            std::string::npos);
  const Ranking actual = actualRanking();
  EXPECT_FALSE(actual.empty());
  if (recorded()) {
    EXPECT_EQ(difference(expected_, actual, false), "") << "a recorded date is a complete run";
  } else {
    EXPECT_EQ(difference(expected_, actual, true), "");
  }
}

}  // namespace
}  // namespace tests::fault
