/*
 * Checks how a Conf is loaded from the environment and from files, and how the URLs and the local
 * address are formed. EnvTest clears the process-wide variables around each test, and FileTest
 * removes its scratch directory after each one, so results do not leak from one test to the next.
 * The remaining tests call the free functions directly, and expectations that involve getLocalIP
 * allow for whatever addresses the machine has.
 */
#include "lib/vornic/conf.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

namespace lib::vornic {
namespace {

// Has to list each variable NewConfWithENV reads; one left out would keep a value from the shell
// or an earlier test.
const char* const kAllVars[] = {kEnvAppID, kEnvCluster, kEnvNamespaces,
                                kEnvIP,    kEnvTagName, kEnvOneNamespaceMode};

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kAllVars) {
      unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }
};

TEST_F(EnvTest, ReadsAllVariables) {
  setenv(kEnvAppID, "1001", 1);
  setenv(kEnvIP, "cfg.local:8080", 1);
  setenv(kEnvNamespaces, "a,,b", 1);
  setenv(kEnvTagName, "yaml", 1);
  auto conf = NewConfWithENV();
  ASSERT_TRUE(conf.Ok()) << conf.Err().Message();
  EXPECT_EQ(conf->AppID, "1001");
  EXPECT_EQ(conf->IP, "cfg.local:8080");
  EXPECT_EQ(conf->Cluster, "default");
  EXPECT_EQ(conf->NameSpaceNames, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(conf->TagName, "yaml");
  EXPECT_FALSE(conf->EnableLocalCache);

  // The application and address are still set from above, so this second load succeeds. With the
  // namespaces unset, splitting the empty string still yields one empty name.
  setenv(kEnvCluster, "blue", 1);
  unsetenv(kEnvNamespaces);
  conf = NewConfWithENV();
  ASSERT_TRUE(conf.Ok());
  EXPECT_EQ(conf->Cluster, "blue");
  EXPECT_EQ(conf->NameSpaceNames, std::vector<std::string>{""});
}

TEST_F(EnvTest, OneNamespaceModeOnlyForExactWords) {
  setenv(kEnvAppID, "1001", 1);
  setenv(kEnvIP, "h", 1);
  const std::pair<const char*, bool> cases[] = {{"1", true},     {"yes", true}, {"YES", false},
                                                {"true", false}, {"0", false},  {"", false}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    setenv(kEnvOneNamespaceMode, value, 1);
    auto conf = NewConfWithENV();
    ASSERT_TRUE(conf.Ok());
    EXPECT_EQ(conf->OneNamespaceMode, want);
  }
}

TEST_F(EnvTest, RejectsMissingApplicationOrAddress) {
  setenv(kEnvAppID, "1001", 1);
  setenv(kEnvCluster, "c", 1);
  setenv(kEnvNamespaces, "application", 1);
  setenv(kEnvTagName, "yaml", 1);
  setenv(kEnvOneNamespaceMode, "1", 1);
  auto conf = NewConfWithENV();
  ASSERT_FALSE(conf.Ok());
  EXPECT_EQ(conf.Err().Message(), "environment variable not set");

  // The first half lacked only the address; now only the application is missing, so each side of
  // the check is hit on its own.
  setenv(kEnvIP, "h", 1);
  unsetenv(kEnvAppID);
  EXPECT_EQ(NewConfWithENV().Err().Message(), "environment variable not set");
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vornic-conf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& text) {
    const auto path = (dir_ / "vornic.json").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller opens the path.
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(FileTest, KeysMatchInAnyCase) {
  auto conf = NewConf(write(R"({"APPID":"1001","cluster":"c","NamespaceNames":["a.yaml","b"],
      "ip":"127.0.0.1:1","oneNamespaceMode":true,"TagName":"yaml","enable_local_cache":true,
      "unknown":{"x":1}} trailing text is not read)"));
  ASSERT_TRUE(conf.Ok()) << conf.Err().Message();
  // PollInterval is left at its default. The defaulted comparison covers it too, so a load that
  // changed it would fail here.
  Conf want{"1001", "c", {"a.yaml", "b"}, "127.0.0.1:1", true, "yaml", true};
  EXPECT_EQ(*conf, want);
}

TEST_F(FileTest, NoDefaultsAndEmptyClusterSegment) {
  auto conf = NewConf(write(R"({"appId":"1001","ip":"h:1"})"));
  ASSERT_TRUE(conf.Ok());
  EXPECT_EQ(conf->Cluster, "");
  EXPECT_EQ(conf->TagName, "");
  const std::string url = configURL(*conf, "application", "");
  // An empty cluster still takes its place in the path, hence the double slash after 1001.
  // Searching with rfind from position 0 can match only at the start, so this is a prefix test
  // that leaves out the machine's address.
  EXPECT_EQ(url.rfind("http://h:1/configs/1001//application?releaseKey=&ip=", 0), 0u) << url;
}

TEST_F(FileTest, Failures) {
  testing::internal::CaptureStdout();
  auto missing = NewConf((dir_ / "absent.json").string());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(out, "err: " + missing.Err().Message() + "\n");

  // The cases fail at different stages: the truncated object and the empty file while parsing, the
  // array at the object check, and the last two while decoding values of the wrong type. None of
  // them may print, unlike the file that cannot be opened.
  for (const char* text : {"{\"appId\":", "", "[1,2]", R"({"appId":12})", R"({"ip":["x"]})"}) {
    SCOPED_TRACE(text);
    testing::internal::CaptureStdout();
    auto bad = NewConf(write(text));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(bad.Ok());
  }
}

TEST(URLTest, EscapingAndLayout) {
  EXPECT_EQ(queryEscape("aZ09-_.~ /?&=%+é"), "aZ09-_.~+%2F%3F%26%3D%25%2B%C3%A9");
  Conf conf{"my app", "c/1", {}, "10.0.0.1:8080", false, "", false};
  EXPECT_EQ(notificationURL(conf, R"([{"namespaceName":"a","notificationId":-1}])"),
            "http://10.0.0.1:8080/notifications/v2?appId=my+app&cluster=c%2F1&notifications="
            "%5B%7B%22namespaceName%22%3A%22a%22%2C%22notificationId%22%3A-1%7D%5D");
  const std::string url = configURL(conf, "my ns", "20240101&x=1");
  EXPECT_EQ(url, "http://10.0.0.1:8080/configs/my+app/c%2F1/my+ns?releaseKey=20240101&x=1&ip=" +
                     getLocalIP());
}

// The family has to be set, since toIP4 picks its branch by it.
sockaddr_in v4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

sockaddr_in6 v6(const char* text) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

TEST(LocalIPTest, ToIP4) {
  const auto mask = v4("255.255.255.0");
  const auto* m = reinterpret_cast<const sockaddr*>(&mask);
  const auto addr = v4("192.168.1.7");
  const auto loop = v4("127.0.0.1");
  const auto six = v6("fe80::1");
  const auto sixLoop = v6("::1");
  const auto mapped = v6("::ffff:10.1.2.3");
  // Stands for an interface entry that is neither IPv4 nor IPv6; toIP4 reads no more of it than
  // the family.
  sockaddr packet{};
  packet.sa_family = AF_UNIX;

  EXPECT_EQ(toIP4(reinterpret_cast<const sockaddr*>(&addr), m),
            (std::array<std::uint8_t, 4>{192, 168, 1, 7}));
  EXPECT_EQ(toIP4(reinterpret_cast<const sockaddr*>(&mapped), m),
            (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_FALSE(toIP4(reinterpret_cast<const sockaddr*>(&addr), nullptr));
  EXPECT_FALSE(toIP4(reinterpret_cast<const sockaddr*>(&loop), m));
  EXPECT_FALSE(toIP4(reinterpret_cast<const sockaddr*>(&six), m));
  EXPECT_FALSE(toIP4(reinterpret_cast<const sockaddr*>(&sixLoop), m));
  EXPECT_FALSE(toIP4(&packet, m));
  EXPECT_FALSE(toIP4(nullptr, m));

  const std::string ip = getLocalIP();
  // A machine with nothing but loopback addresses yields an empty string, which is accepted here.
  if (!ip.empty()) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
}

}  // namespace
}  // namespace lib::vornic
