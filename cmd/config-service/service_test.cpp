#include "cmd/config-service/service.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/base/fields.h"
#include "lib/vornic/client.h"
#include "tests/support/ports.h"

// <arpa/nameser_compat.h>, pulled in by the HTTP library, defines these as macros.
#undef ADD
#undef DELETE

namespace cmd::config_service {
namespace {

using namespace std::chrono_literals;
using lib::vornic::ChangeEvent;
using lib::vornic::ChangeType;

TEST(FilesTest, NamesAndProperties) {
  const std::tuple<const char*, const char*, bool> names[] = {
      {"application", "application", false},
      {"application.properties", "application", false},
      {"config.yaml", "config.yaml", true},
      {"x.json", "x.json", true},
      {".hidden", "", false},
      {"edit~", "", false}};
  for (const auto& [file, want, document] : names) {
    SCOPED_TRACE(file);
    bool isDocument = !document;
    EXPECT_EQ(NamespaceOfFile(file, isDocument), want);
    EXPECT_EQ(isDocument, document);
  }
  EXPECT_EQ(ParseProperties("# comment\n! too\n a = 1 \nb:two words\r\n\nflag\nc=x=y\n"),
            (std::map<std::string, std::string>{
                {"a", "1"}, {"b", "two words"}, {"flag", ""}, {"c", "x=y"}}));
}

// A service over a fresh directory on a free loopback port; tests run in that directory too,
// where the client's dump file lands.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("config-service-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "ns");
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    service_.reset();
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& text) {
    const auto path = dir_ / "ns" / name;
    std::ofstream(path.string() + ".tmp") << text;
    std::filesystem::rename(path.string() + ".tmp", path);
  }
  // `hold` short where a test waits one out, long where a poll must end early.
  void start(int port = 0, std::chrono::milliseconds hold = 1s) {
    Options o;
    o.dir = (dir_ / "ns").string();
    o.port = port;
    o.hold = hold;
    o.scanInterval = 50ms;
    service_ = std::make_unique<Service>(o);
    ASSERT_TRUE(service_->Start().Ok());
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(service_->Port()); }
  // A client that polls far more often than by default, so that each change a test waits for
  // comes within a fraction of the default interval.
  lib::vornic::Conf conf(std::vector<std::string> names, bool localCache = false) {
    lib::vornic::Conf c{"1001", "default", std::move(names), address(),
                        false,  "config",  localCache};
    c.PollInterval = kPollInterval;
    return c;
  }
  static constexpr std::chrono::milliseconds kPollInterval{100};

  std::filesystem::path old_, dir_;
  std::unique_ptr<Service> service_;
};

// Collects events (and decode errors) from a listener thread.
class Events {
 public:
  void Push(const ChangeEvent& e, lib::base::Error err = {}) {
    std::lock_guard lock(mu_);
    events_.emplace_back(e, std::move(err));
    cv_.notify_all();
  }
  std::optional<std::pair<ChangeEvent, lib::base::Error>> Next(std::chrono::seconds within = 30s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return !events_.empty(); })) {
      return std::nullopt;
    }
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<ChangeEvent, lib::base::Error>> events_;
};

TEST_F(ServiceTest, FetchAndLongPollEndpoints) {
  write("application", "a=1\n");
  write("my ns.yaml", "port: 1\n");
  start();
  httplib::Client http("127.0.0.1", service_->Port());

  // Through the client's own requester: the HTTP library's client would re-escape the '+'.
  auto fetched = lib::vornic::httprequester(2s).request(
      "http://" + address() + "/configs/1001/default/my+ns.yaml?releaseKey=&ip=");
  ASSERT_TRUE(fetched.Ok()) << fetched.Err().Message();
  auto body = nlohmann::json::parse(*fetched);
  EXPECT_EQ(body["namespaceName"], "my ns.yaml");
  EXPECT_EQ(body["configurations"], (nlohmann::json{{"content", "port: 1\n"}}));
  const std::string key = body["releaseKey"];
  EXPECT_EQ(http.Get(("/configs/1001/default/my%20ns.yaml?releaseKey=" + key).c_str())->status,
            304);
  EXPECT_EQ(http.Get("/configs/1001//absent?releaseKey=")->status, 404);

  Namespace app;
  ASSERT_TRUE(service_->Lookup("application", app));
  const auto poll = [](httplib::Client& client, const std::string& notifications) {
    return client.Get(("/notifications/v2?appId=1001&cluster=default&notifications=" +
                       lib::vornic::queryEscape(notifications))
                          .c_str());
  };
  auto first = poll(
      http, R"([{"namespaceName":"application","notificationId":-1},{"namespaceName":"gone"}])");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(nlohmann::json::parse(first->body),
            nlohmann::json::parse(R"([{"namespaceName":"application","notificationId":)" +
                                  std::to_string(app.notificationId) + "}]"));

  const std::string current = R"([{"namespaceName":"application","notificationId":)" +
                              std::to_string(app.notificationId) + "}]";
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(poll(http, current)->status, 304);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms) << "held for the hold time";

  // A held poll ends when the file changes, long before a hold that no answer could outlast.
  // The change comes a little after the poll, which is then most likely held already; one that
  // arrives after the change is answered at once, just the same.
  service_.reset();
  start(0, 120s);
  ASSERT_TRUE(service_->Lookup("application", app));
  const std::string latest = R"([{"namespaceName":"application","notificationId":)" +
                             std::to_string(app.notificationId) + "}]";
  httplib::Client held("127.0.0.1", service_->Port());
  held.set_read_timeout(180, 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(200ms);
    write("application", "a=2\n");
  });
  begin = std::chrono::steady_clock::now();
  auto early = poll(held, latest);
  writer.join();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s) << "answered when the file changed";
  Namespace changed;
  ASSERT_TRUE(service_->Lookup("application", changed));
  EXPECT_GT(changed.notificationId, app.notificationId);
  EXPECT_NE(changed.releaseKey, app.releaseKey);
  EXPECT_EQ(changed.entries, (std::map<std::string, std::string>{{"a", "2"}}));
}

// Durations past what a clock holds are bounded before use: the service answers, holds and
// stops as usual instead of overflowing a deadline.
TEST_F(ServiceTest, ExtremeDurationsAreBounded) {
  write("application", "a=0\n");
  using ms = std::chrono::milliseconds;
  struct Case {
    ms hold;
    ms scan;
    bool holds;  // whether a poll without news is held (else answered 304 at once)
  };
  const Case cases[] = {
      {ms::max(), ms::max(), true}, {ms::min(), ms::min(), false}, {-1s, 0ms, false}};
  int version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hold.count()) + " " + std::to_string(c.scan.count()));
    Options o;
    o.dir = (dir_ / "ns").string();
    o.port = 0;
    o.hold = c.hold;
    o.scanInterval = c.scan;
    Service svc(o);
    ASSERT_TRUE(svc.Start().Ok());
    httplib::Client http("127.0.0.1", svc.Port());
    const auto poll = [&](std::int64_t id) {
      auto res = http.Get(("/notifications/v2?appId=1001&cluster=default&notifications=" +
                           lib::vornic::queryEscape(R"([{"namespaceName":"application",)"
                                                    R"("notificationId":)" +
                                                    std::to_string(id) + "}]"))
                              .c_str());
      return res ? res->status : -1;
    };
    ASSERT_EQ(poll(-1), 200);
    Namespace app;
    ASSERT_TRUE(svc.Lookup("application", app));
    if (!c.holds) {
      EXPECT_EQ(poll(app.notificationId), 304);
      continue;
    }
    // Held until the namespace changes, whether the change comes before the poll or after.
    int status = 0;
    std::thread poller([&] { status = poll(app.notificationId); });
    write("application", "a=" + std::to_string(++version) + "\n");
    EXPECT_TRUE(svc.Rescan());
    poller.join();
    EXPECT_EQ(status, 200);
  }
}

TEST_F(ServiceTest, ClientFollowsAddModifyDelete) {
  write("application", "a=1\nb=2\n");
  start(0, 120s);  // so that Stop below meets a held poll
  Events events;   // before the client, whose listener reaches it until the client is gone
  lib::vornic::Client client(conf({"application", "later"}));
  ASSERT_TRUE(client.Start().Ok());
  EXPECT_EQ(client.GetStringValue("a", ""), "1");
  client.OnConfigChange([&](const ChangeEvent& e) { events.Push(e); });

  write("application", "a=10\nc=3\n");
  auto e = events.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first.Namespace, "application");
  EXPECT_EQ(e->first.Changes,
            (std::map<std::string, lib::vornic::Change>{{"a", {"1", "10", ChangeType::MODIFY}},
                                                        {"b", {"2", "", ChangeType::DELETE}},
                                                        {"c", {"", "3", ChangeType::ADD}}}));

  write("later", "x=1\n");  // a namespace that appears after start
  e = events.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first.Namespace, "later");
  EXPECT_EQ(client.GetStringValueWithNameSpace("later", "x", ""), "1");

  const auto begin = std::chrono::steady_clock::now();
  client.Stop();  // with a poll held by the service
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 60s) << "Stop waited for the held poll";
}

TEST_F(ServiceTest, DumpCarriesTheClientThroughAnOutage) {
  write("application", "a=1\n");
  // Reserved: the service comes back on it while the client keeps dialling it.
  const tests::support::ReservedPort reserved;
  ASSERT_NE(reserved.Port(), 0) << "no free port";
  const int port = reserved.Port();
  start(port);
  {
    lib::vornic::Client first(conf({"application"}, true));
    ASSERT_TRUE(first.Start().Ok());
  }
  ASSERT_TRUE(std::filesystem::exists(".1001_default"));
  const auto c = conf({"application"}, true);
  service_.reset();
  write("application", "a=2\n");

  Events events;  // before the client, whose listener reaches it until the client is gone
  lib::vornic::Client second(c);
  ASSERT_TRUE(second.Start().Ok()) << "started from the dump";
  EXPECT_EQ(second.GetStringValue("a", ""), "1");
  second.OnConfigChange([&](const ChangeEvent& e) { events.Push(e); });
  // The service comes back on the same address, once the old sockets let go of it.
  ASSERT_EQ(tests::support::WaitUntilBindable(port, 20s, tests::support::Reuse::kPort), "");
  start(port);
  auto e = events.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first.Changes.at("a"), (lib::vornic::Change{"1", "2", ChangeType::MODIFY}));
  second.Stop();
}

// A copy of part of the service's configuration record.
struct EntityLog {
  std::string Dir;
  std::int64_t Level = 0;
  static constexpr auto Fields() {
    return std::tuple{lib::base::Field{"Dir", &EntityLog::Dir, R"(yaml:"dir")"},
                      lib::base::Field{"Level", &EntityLog::Level, R"(yaml:"level")"}};
  }
};
struct EntityServer {
  std::int64_t Port = 0;
  std::string RunMode;
  std::shared_ptr<EntityLog> Log;
  static constexpr auto Fields() {
    return std::tuple{lib::base::Field{"Port", &EntityServer::Port, R"(yaml:"port")"},
                      lib::base::Field{"RunMode", &EntityServer::RunMode, R"(yaml:"run_mode")"},
                      lib::base::Field{"Log", &EntityServer::Log, R"(yaml:"log")"}};
  }
};

class EnvServiceTest : public ServiceTest {
 protected:
  void TearDown() override {
    if (auto c = lib::vornic::DefaultClient()) {
      c->Stop();
    }
    for (const char* v : {lib::vornic::kEnvAppID, lib::vornic::kEnvIP, lib::vornic::kEnvNamespaces,
                          lib::vornic::kEnvTagName, lib::vornic::kEnvOneNamespaceMode}) {
      unsetenv(v);
    }
    ServiceTest::TearDown();
  }

  // What the default client's callback reaches: members, so that they outlive the client, which
  // TearDown stops only after the test body's locals are gone.
  EntityServer record_;
  Events events_;
  std::mutex recordMu_;
  EntityServer seen_;  // the record as each callback saw it
};

TEST_F(EnvServiceTest, RecordFollowsChangesAndKeepsItOnDecodeErrors) {
  write("app.yaml", "port: 8080\nrun_mode: dev\nlog: {dir: logs, level: 1}\n");
  start();
  setenv(lib::vornic::kEnvAppID, "1001", 1);
  setenv(lib::vornic::kEnvIP, address().c_str(), 1);
  setenv(lib::vornic::kEnvNamespaces, "app.yaml", 1);
  setenv(lib::vornic::kEnvTagName, "yaml", 1);
  setenv(lib::vornic::kEnvOneNamespaceMode, "1", 1);
  // Environment settings win over a settings file in the working directory.
  std::ofstream("vornic.json") << R"({"appId":"other","ip":"127.0.0.1:1"})";

  ASSERT_TRUE(lib::vornic::StartAndUnmarshalOnChange(
                  record_,
                  [this](const ChangeEvent& e, const lib::base::Error& err) {
                    {
                      std::lock_guard lock(recordMu_);
                      seen_ = record_;
                    }
                    events_.Push(e, err);
                  },
                  kPollInterval)
                  .Ok());
  EXPECT_EQ(record_.Port, 8080);
  EXPECT_EQ(record_.RunMode, "dev");
  ASSERT_TRUE(record_.Log);
  EXPECT_EQ(record_.Log->Level, 1);

  write("app.yaml", "port: 9090\nlog: {level: 2}\n");
  auto e = events_.Next();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->second.Ok()) << e->second.Message();
  EXPECT_EQ(e->first.Changes.count("content"), 1u);
  {
    std::lock_guard lock(recordMu_);
    EXPECT_EQ(seen_.Port, 9090);
    EXPECT_EQ(seen_.RunMode, "") << "replaced as a whole";
    ASSERT_TRUE(seen_.Log);
    EXPECT_EQ(seen_.Log->Dir, "");
    EXPECT_EQ(seen_.Log->Level, 2);
  }

  write("app.yaml", "port: \"not a number\"\n");
  e = events_.Next();
  ASSERT_TRUE(e);
  EXPECT_NE(e->second.Message().find("'port'"), std::string::npos) << e->second.Message();
  std::lock_guard lock(recordMu_);
  EXPECT_EQ(seen_.Port, 9090) << "a broken document leaves the previous record";
}

TEST_F(EnvServiceTest, StartFailsWithoutServiceOrDump) {
  setenv(lib::vornic::kEnvAppID, "1001", 1);
  start();
  const std::string addr = address();
  service_.reset();
  setenv(lib::vornic::kEnvIP, addr.c_str(), 1);
  EntityServer record;
  bool called = false;
  lib::base::Error err = lib::vornic::StartAndUnmarshalOnChange(
      record, [&](const ChangeEvent&, const lib::base::Error&) { called = true; });
  EXPECT_FALSE(err.Ok());
  EXPECT_FALSE(called);

  // Without the environment, the settings file is read (and a missing one reported).
  unsetenv(lib::vornic::kEnvIP);
  testing::internal::CaptureStdout();
  err = lib::vornic::Start();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err.Ok());
  EXPECT_EQ(out.rfind("err: ", 0), 0u) << out;
}

#ifdef CONFIG_SERVICE_BINARY
TEST_F(ServiceTest, CommandLine) {
  write("application", "a=1\n");
  // Durations a clock cannot hold are bounded, not overflowed.
  const char* kHuge = "9223372036854775807";
  const std::vector<std::vector<const char*>> runs = {
      {"--hold-seconds", "1"}, {"--hold-seconds", kHuge, "--scan-ms", kHuge}};
  int status = 0;
  for (const auto& extra : runs) {
    SCOPED_TRACE(extra[1]);
    std::vector<const char*> argv = {CONFIG_SERVICE_BINARY, "--dir", "ns", "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execv(CONFIG_SERVICE_BINARY, const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    int port = 0;
    ASSERT_EQ(std::sscanf(line, "listening on 127.0.0.1:%d", &port), 1) << line;
    httplib::Client http("127.0.0.1", port);
    auto res = http.Get("/configs/1001/default/application?releaseKey=");
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body)["configurations"]["a"], "1");
    ::kill(pid, SIGTERM);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::fclose(in);
  }

  for (const char* bad : {"--port", "--hold-seconds"}) {
    const pid_t p = ::fork();
    if (p == 0) {
      ::freopen("/dev/null", "w", stderr);
      ::execl(CONFIG_SERVICE_BINARY, "config-service", bad, "x", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_EQ(WEXITSTATUS(status), 2) << bad;
  }
}
#endif

}  // namespace
}  // namespace cmd::config_service
