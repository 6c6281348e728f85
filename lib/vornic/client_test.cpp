#include "lib/vornic/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/vornic/dump.h"
#include "lib/vornic/poller.h"
#include "lib/vornic/requester.h"
#include "tests/support/ports.h"
#include "tests/support/wait.h"

// <arpa/nameser_compat.h>, pulled in by the HTTP library, defines these as macros.
#undef ADD
#undef DELETE

namespace lib::vornic {
namespace {

using namespace std::chrono_literals;
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A scripted HTTP peer on a free loopback port, for answers the real service never gives.
class FakeService {
 public:
  FakeService() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        h = handler_;
      }
      if (h) {
        h(req, res);
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(tests::support::WaitUntil([this] { return server_.is_running(); }, 30s, 1ms))
        << "the fake service does not start";
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService() {
    server_.stop();
    thread_.join();
  }
  void Answer(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<httplib::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& path) const { return "http://" + Address() + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Handler handler_;                         // guarded by mu_
  std::vector<httplib::Request> requests_;  // guarded by mu_
};

Handler status(int code, std::string body = "") {
  return [code, body](const httplib::Request&, httplib::Response& res) {
    res.status = code;
    res.set_content(body, "application/json");
  };
}

// An answer that begins with `head` and goes on and on, as a peer that means harm sends it. It
// ends after 64 MiB (16 times the cap) only so that a client without the cap fails the test
// instead of exhausting the machine.
Handler endless(std::string head) {
  return [head](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/json", [head](std::size_t offset, httplib::DataSink& sink) {
          static const std::string kSpaces(64 << 10, ' ');
          if (offset == 0 && !sink.write(head.data(), head.size())) {
            return false;
          }
          if (offset >= kMaxBodyBytes * 16) {
            sink.done();
            return true;
          }
          return sink.write(kSpaces.data(), kSpaces.size());  // false once the client is gone
        });
  };
}

// A loopback port that nothing listens on and nothing holds, so a dial may take it as its own.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string tooLong(const std::string& url) {
  return "Get \"" + url + "\": answer body larger than 4194304 bytes";
}

TEST(RequesterTest, StatusRules) {
  FakeService svc;
  httprequester r(2s);
  const std::pair<int, std::string> cases[] = {{304, ""}, {404, "nope"}, {500, "oops"}};
  for (const auto& [code, body] : cases) {
    SCOPED_TRACE(code);
    svc.Answer(status(code, body));
    auto got = r.request(svc.URL("/x"));
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, "");
  }
  svc.Answer(status(200, "hello"));
  EXPECT_EQ(*r.request(svc.URL("/x")), "hello");

  const tests::support::ClosedPort closed;
  auto refused = r.request("http://" + closed.Address() + "/x");
  EXPECT_FALSE(refused.Ok());
}

TEST(RequesterTest, AnswerBodiesAreCapped) {
  FakeService svc;
  httprequester r(kPollTimeout);
  const std::string url = svc.URL("/x");
  svc.Answer(status(200, std::string(kMaxBodyBytes, 'x')));
  auto atCap = r.request(url);
  ASSERT_TRUE(atCap.Ok()) << atCap.Err().Message();
  EXPECT_EQ(atCap->size(), kMaxBodyBytes);

  svc.Answer(status(200, std::string(kMaxBodyBytes + 1, 'x')));
  auto over = r.request(url);
  ASSERT_FALSE(over.Ok());
  EXPECT_EQ(over.Err().Message(), tooLong(url));

  // Ended by the cap, long before the 90-second time-out.
  svc.Answer(endless("["));
  auto endlessBody = r.request(url);
  ASSERT_FALSE(endlessBody.Ok());
  EXPECT_EQ(endlessBody.Err().Message(), tooLong(url));

  // Any other status is read to its end and dropped, never kept.
  svc.Answer(status(404, std::string(kMaxBodyBytes + 1, 'x')));
  auto dropped = r.request(url);
  ASSERT_TRUE(dropped.Ok()) << dropped.Err().Message();
  EXPECT_EQ(*dropped, "");
}

// Dialled from the port it dials, with nothing listening there, a socket is connected by the
// kernel to itself and reads back its own request; every exchange refuses such a connection.
TEST(RequesterTest, RefusesASocketConnectedToItself) {
  const int port = freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto self = httprequester(2s, port).request(url);
  ASSERT_FALSE(self.Ok());
  EXPECT_EQ(self.Err().Message(),
            "Get \"" + url + "\": connect: connection refused (connected to itself)");

  FakeService svc;
  svc.Answer(status(200, "hello"));
  auto fine = httprequester(2s).request(svc.URL("/x"));
  ASSERT_TRUE(fine.Ok()) << fine.Err().Message();
  EXPECT_EQ(*fine, "hello");
}

TEST(RequesterTest, TimeOutAndStopCutTheExchangeShort) {
  FakeService svc;
  std::atomic<bool> release{false};
  // Answers after 30 s: a bound well short of that shows the exchange was cut short.
  svc.Answer([&](const httplib::Request&, httplib::Response& res) {
    (void)tests::support::WaitUntil([&] { return release.load(); }, 30s);
    res.set_content("late", "text/plain");
  });
  auto start = std::chrono::steady_clock::now();
  auto slow = httprequester(300ms).request(svc.URL("/slow"));
  EXPECT_FALSE(slow.Ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  std::stop_source stop;
  // The stop comes once the service holds the exchange.
  std::thread stopper([&] {
    (void)tests::support::WaitUntil([&] { return svc.Requests().size() >= 2; }, 30s);
    stop.request_stop();
  });
  start = std::chrono::steady_clock::now();
  auto cancelled = httprequester(90s).request(svc.URL("/slow"), stop.get_token());
  stopper.join();
  EXPECT_FALSE(cancelled.Ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  release = true;
}

std::shared_ptr<const Conf> confFor(const std::string& address, std::vector<std::string> names) {
  return std::make_shared<const Conf>(
      Conf{"1001", "default", std::move(names), address, false, "config", false});
}

TEST(RepoTest, ToStringLeavesOutEmptyNameAndZeroNumber) {
  notificatonRepo repo;
  EXPECT_EQ(repo.toString(), "[]");
  repo.setNotificationID("", -1);
  repo.setNotificationID("a.yaml", 0);
  repo.setNotificationID("application", 12);
  EXPECT_EQ(repo.toString(), R"([{"notificationId":-1},{"namespaceName":"a.yaml"},)"
                             R"({"namespaceName":"application","notificationId":12}])");
}

TEST(PollerTest, ProtocolOfOnePass) {
  FakeService svc;
  std::vector<std::string> handled;
  std::string failFor;
  longPoller p(confFor(svc.Address(), {"application", "a.yaml"}), 1s,
               [&](const std::string& ns) -> lib::base::Error {
                 handled.push_back(ns);
                 return ns == failFor ? lib::base::Error("fetch failed") : lib::base::Error();
               });

  svc.Answer(status(200, R"([{"namespaceName":"application","notificationId":5},
                           {"namespaceName":"new.json","notificationId":9,"extra":true}])"));
  ASSERT_TRUE(p.pumpUpdates().Ok());
  const auto first = svc.Requests().back();
  EXPECT_EQ(first.path, "/notifications/v2");
  EXPECT_EQ(first.get_param_value("appId"), "1001");
  EXPECT_EQ(first.get_param_value("cluster"), "default");
  EXPECT_EQ(first.get_param_value("notifications"),
            R"([{"namespaceName":"a.yaml","notificationId":-1},)"
            R"({"namespaceName":"application","notificationId":-1}])");
  EXPECT_EQ(handled, (std::vector<std::string>{"application", "new.json"}));
  EXPECT_EQ(
      p.notifications().snapshot(),
      (std::map<std::string, std::int64_t>{{"a.yaml", -1}, {"application", 5}, {"new.json", 9}}));

  // A failed handler keeps its namespace's number; the last failure is the pass's error.
  handled.clear();
  failFor = "a.yaml";
  svc.Answer(status(200, R"([{"namespaceName":"a.yaml","notificationId":3},
                           {"namespaceName":"application","notificationId":6}])"));
  lib::base::Error err = p.pumpUpdates();
  EXPECT_EQ(err.Message(), "fetch failed");
  EXPECT_EQ(p.notifications().snapshot().at("a.yaml"), -1);
  EXPECT_EQ(p.notifications().snapshot().at("application"), 6);

  // Nothing new: no handler call, no error.
  handled.clear();
  for (const auto& h : {status(304), status(200, ""), status(200, "null")}) {
    svc.Answer(h);
    EXPECT_TRUE(p.pumpUpdates().Ok());
  }
  EXPECT_TRUE(handled.empty());

  for (const char* body : {"[", R"({"namespaceName":"a"})", "[1]", R"([{"notificationId":"7"}])"}) {
    SCOPED_TRACE(body);
    svc.Answer(status(200, body));
    EXPECT_FALSE(p.pumpUpdates().Ok());
  }
  EXPECT_TRUE(handled.empty());

  const tests::support::ClosedPort closed;
  longPoller down(confFor(closed.Address(), {"application"}), 1s,
                  [](const std::string&) { return lib::base::Error(); });
  EXPECT_FALSE(down.preload().Ok());
}

TEST(PollerTest, StopEndsTheTaskPromptly) {
  FakeService svc;
  std::atomic<int> polls{0};
  std::atomic<bool> hold{false};
  svc.Answer([&](const httplib::Request&, httplib::Response& res) {
    ++polls;
    (void)tests::support::WaitUntil([&] { return !hold.load(); }, 30s);
    res.status = 304;
  });
  {
    longPoller p(confFor(svc.Address(), {"application"}), 100ms,
                 [](const std::string&) { return lib::base::Error(); });
    p.stop();  // before start: nothing to do
    p.start();
    const auto until = [&](int n) {
      return tests::support::WaitUntil([&] { return polls >= n; }, 30s, 5ms);
    };
    ASSERT_TRUE(until(2)) << "the task does not poll";
    const auto start = std::chrono::steady_clock::now();
    p.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Counted after stop; a poll that stop cut short may still reach the service once. Stop has
    // joined the polling thread, so there is nothing to wait for: the windows below, a few
    // intervals each, show that no poll comes.
    const int seen = polls;
    std::this_thread::sleep_for(250ms);
    EXPECT_LE(polls, seen + 1) << "no poll after stop";
    p.start();  // a stopped poller stays stopped
    std::this_thread::sleep_for(250ms);
    EXPECT_LE(polls, seen + 1);
  }
  hold = true;
  longPoller held(confFor(svc.Address(), {"application"}), 10ms,
                  [](const std::string&) { return lib::base::Error(); });
  const int before = polls;
  held.start();
  (void)tests::support::WaitUntil([&] { return polls != before; }, 30s, 5ms);
  ASSERT_GT(polls, before) << "the task does not poll";
  const auto start = std::chrono::steady_clock::now();
  held.stop();  // the service holds the poll for 30 s; stop does not wait for it
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  hold = false;
}

TEST(ChangeTypeTest, Text) {
  EXPECT_EQ(String(ChangeType::ADD), "ADD");
  EXPECT_EQ(String(ChangeType::MODIFY), "MODIFY");
  EXPECT_EQ(String(ChangeType::DELETE), "DELETE");
  EXPECT_EQ(String(static_cast<ChangeType>(7)), "UNKNOW");
}

// Runs each test in a fresh working directory, where the dump file lands.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("vornic-client-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  Conf conf(bool localCache) {
    return Conf{"1001", "default", {"application"}, svc_.Address(), false, "config", localCache};
  }
  FakeService svc_;
  std::filesystem::path old_, dir_;
};

Handler fetchAnswer(std::string body) {
  return [body](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/configs/", 0) == 0) {
      res.set_content(body, "application/json");
    } else {
      res.status = 304;
    }
  };
}

TEST_F(ClientTest, SyncRaisesAddModifyDeleteAndKeepsReleaseKeys) {
  Client c(conf(true));
  svc_.Answer(fetchAnswer(
      R"({"namespaceName":"application","configurations":{"a":"1","b":"2","c":""},"releaseKey":"r1"})"));
  auto first = c.sync("application");
  ASSERT_TRUE(first.Ok()) << first.Err().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->Namespace, "application");
  EXPECT_EQ((*first)->Changes, (std::map<std::string, Change>{{"a", {"", "1", ChangeType::ADD}},
                                                              {"b", {"", "2", ChangeType::ADD}},
                                                              {"c", {"", "", ChangeType::ADD}}}));
  EXPECT_EQ(svc_.Requests().back().get_param_value("releaseKey"), "");

  svc_.Answer(fetchAnswer(
      R"({"namespaceName":"application","configurations":{"a":"1","b":"3","d":"4"},"releaseKey":"r2"})"));
  auto second = c.sync("application");
  ASSERT_TRUE(second.Ok() && second->has_value());
  EXPECT_EQ((*second)->Changes,
            (std::map<std::string, Change>{{"b", {"2", "3", ChangeType::MODIFY}},
                                           {"c", {"", "", ChangeType::DELETE}},
                                           {"d", {"", "4", ChangeType::ADD}}}));
  EXPECT_EQ(svc_.Requests().back().get_param_value("releaseKey"), "r1");
  EXPECT_EQ(c.GetStringValue("b", "dflt"), "3");
  EXPECT_EQ(c.GetStringValue("c", "dflt"), "dflt");

  // Unchanged entries: no event, but the new key is kept and the dump rewritten.
  std::filesystem::remove(c.getDumpFileName());
  svc_.Answer(fetchAnswer(
      R"({"namespaceName":"application","configurations":{"a":"1","b":"3","d":"4"},"releaseKey":"r3"})"));
  auto same = c.sync("application");
  ASSERT_TRUE(same.Ok());
  EXPECT_FALSE(same->has_value());
  EXPECT_EQ(c.getReleaseKey("application"), "r3");
  EXPECT_EQ(c.getDumpFileName(), ".1001_default");
  EXPECT_TRUE(std::filesystem::exists(".1001_default"));

  svc_.Answer(status(304));
  auto unchanged = c.sync("application");
  ASSERT_TRUE(unchanged.Ok());
  EXPECT_FALSE(unchanged->has_value());
  EXPECT_EQ(c.getReleaseKey("application"), "r3");

  for (const char* body :
       {"{", "[]", R"({"configurations":{"a":1}})", R"({"configurations":"x"})"}) {
    SCOPED_TRACE(body);
    svc_.Answer(fetchAnswer(body));
    EXPECT_FALSE(c.sync("application").Ok());
  }
  EXPECT_EQ(c.GetStringValue("a", ""), "1") << "a bad answer changes nothing";
}

// The value tree is built recursively: an answer nested past the limit is refused as malformed
// rather than overflowing the stack, and one at the limit still reads.
TEST_F(ClientTest, DeeplyNestedAnswersAreMalformed) {
  const auto nested = [](int depth) {
    return R"({"namespaceName":"application","configurations":{"a":"1"},"x":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  Client c(conf(false));
  svc_.Answer(fetchAnswer(nested(200000)));
  auto deep = c.sync("application");
  ASSERT_FALSE(deep.Ok());
  EXPECT_EQ(deep.Err().Message(), "decode config application: malformed JSON");

  svc_.Answer(fetchAnswer(nested(kMaxJsonDepth - 1)));
  auto atLimit = c.sync("application");
  ASSERT_TRUE(atLimit.Ok()) << atLimit.Err().Message();
  EXPECT_TRUE(atLimit->has_value());

  longPoller poller(std::make_shared<const Conf>(conf(false)), 1s,
                    [](const std::string&) { return lib::base::Error(); });
  svc_.Answer(status(200, std::string(200000, '[') + std::string(200000, ']')));
  auto list = poller.poll();
  ASSERT_FALSE(list.Ok());
  EXPECT_EQ(list.Err().Message(), "decode notifications: malformed JSON");
}

// Each caller's own failure path: the poll ends its pass with the error (the poller retries
// after its interval), the fetch fails the namespace's handler.
TEST_F(ClientTest, EndlessAnswersFailThePollAndTheFetch) {
  svc_.Answer(endless("["));
  longPoller poller(std::make_shared<const Conf>(conf(false)), 1s,
                    [](const std::string&) { return lib::base::Error(); });
  lib::base::Error polled = poller.preload();
  ASSERT_FALSE(polled.Ok());
  EXPECT_EQ(polled.Message().rfind("Get \"" + svc_.URL("/notifications/v2?"), 0), 0u)
      << polled.Message();
  EXPECT_NE(polled.Message().find("\": answer body larger than 4194304 bytes"), std::string::npos)
      << polled.Message();

  svc_.Answer(endless(R"({"namespaceName":"application","configurations":{"a":")"));
  Client c(conf(false));
  lib::base::Error fetched = c.handleNamespaceUpdate("application");
  ASSERT_FALSE(fetched.Ok());
  EXPECT_NE(fetched.Message().find("\": answer body larger than 4194304 bytes"), std::string::npos)
      << fetched.Message();
  EXPECT_TRUE(c.GetAllKeys("application").empty());
}

TEST_F(ClientTest, FallsBackToTheDumpOnlyWhenEnabled) {
  {
    namespaceCache set;
    set.mustGetCache("application")->set("a", "from-dump");
    ASSERT_TRUE(set.dump(".1001_default").Ok());
  }
  const tests::support::ClosedPort closed;
  Conf down = conf(true);
  down.IP = closed.Address();
  // Every way the start goes names the service; a start from the dump says so, once.
  const std::string failed = "configuration service " + closed.Address() + " failed";
  Client withCache(down);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(withCache.Start().Ok());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(withCache.GetStringValue("a", ""), "from-dump");
  withCache.Stop();
  EXPECT_EQ(out.find(" [WRN] "), out.rfind(" [WRN] ")) << out;
  EXPECT_NE(out.find(" [WRN] "), std::string::npos) << out;
  EXPECT_NE(out.find(": " + failed + " (Get \""), std::string::npos) << out;
  EXPECT_NE(out.find("): started from the dump file .1001_default written "), std::string::npos)
      << out;

  down.EnableLocalCache = false;
  Client without(down);
  const lib::base::Error transport = without.Start();
  EXPECT_EQ(transport.Message().rfind(failed + ": Get \"", 0), 0u) << transport.Message();

  down.EnableLocalCache = true;
  std::filesystem::remove(".1001_default");
  Client noFile(down);
  const lib::base::Error noDump = noFile.Start();
  EXPECT_EQ(noDump.Message().rfind(failed + " (Get \"", 0), 0u) << noDump.Message();
  const std::string tail =
      "), and its dump file cannot be loaded: open .1001_default: No such file or directory";
  EXPECT_EQ(noDump.Message().substr(noDump.Message().size() -
                                    std::min(noDump.Message().size(), tail.size())),
            tail);
}

TEST_F(ClientTest, DeliveryWaitsForAReceiverOrTheStop) {
  Client c(conf(false));
  ChangeEvent event{"application", {{"a", {"", "1", ChangeType::ADD}}}};
  c.deliveryChangeEvent(event);  // nobody watching: dropped at once

  auto queue = c.WatchUpdate();
  EXPECT_EQ(queue, c.WatchUpdate());
  std::thread receiver([&] {
    auto got = queue->Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Changes.at("a").NewValue, "1");
  });
  c.deliveryChangeEvent(event);
  receiver.join();

  std::atomic<bool> delivered{false};
  std::thread deliverer([&] {
    c.deliveryChangeEvent(event);
    delivered = true;
  });
  // A delivery waiting for a receiver shows nothing to wait for: this window shows that it waits.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(delivered) << "waits for a receiver";
  c.Stop();
  deliverer.join();
  EXPECT_TRUE(delivered);
  EXPECT_FALSE(queue->Receive().has_value()) << "the event was dropped";
}

// A listener thread takes its queue only once it runs; a client stopped before that still ends
// it, instead of leaving its end waiting for ever. Each round's end returns, or the test hangs.
TEST_F(ClientTest, ShutdownEndsListenersThatHadNotStarted) {
  for (int i = 0; i < 50; ++i) {
    Client c(conf(false));
    c.OnConfigChange([](const ChangeEvent&) {});
    c.Shutdown();
  }
}

TEST_F(ClientTest, ListenersGetEventsInOrder) {
  std::mutex mu;
  std::vector<std::string> seen;
  {
    Client c(conf(false));
    c.OnConfigChange([&](const ChangeEvent& e) {
      std::lock_guard lock(mu);
      seen.push_back(e.Namespace);
    });
    c.WatchUpdate();  // the queue the listener takes, so no event below is dropped
    for (const char* ns : {"a", "b", "c"}) {
      c.deliveryChangeEvent(ChangeEvent{ns, {{"k", {"", "v", ChangeType::ADD}}}});
    }
  }  // the client's end joins its listener
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace lib::vornic
