// The pool across a server restart, on a private MariaDB instance of this test's own (the shared
// test server must not be stopped).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/sql/sql.h"

namespace lib::sql {
namespace {

using lib::base::Error;

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ctl = std::getenv("TEST_SERVICES_CTL");
    if (ctl == nullptr || *ctl == '\0') {
      if (std::getenv("CI") != nullptr) {
        FAIL() << "TEST_SERVICES_CTL is not set: run under scripts/test-services";
      }
      GTEST_SKIP() << "TEST_SERVICES_CTL is not set: run under scripts/test-services";
    }
    ctl_ = ctl;
    dir_ = "/tmp/sql-restart-test-" + std::to_string(::getpid());
    // The script picks a free port, which another process may take before the server binds
    // it: try a few times.
    int status = -1;
    for (int attempt = 0; attempt < 3 && status != 0; ++attempt) {
      status = run("start");
    }
    started_ = true;  // stop removes whatever a failed start left
    ASSERT_EQ(status, 0) << "could not start a private MariaDB:\n" << said();
    std::ifstream in(dir_ + "/env");
    std::string line;
    while (std::getline(in, line)) {
      // export NAME=value or export NAME='value'
      const std::size_t eq = line.find('=');
      if (line.rfind("export ", 0) != 0 || eq == std::string::npos) {
        continue;
      }
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'') {
        value = value.substr(1, value.size() - 2);
      }
      env_[line.substr(7, eq - 7)] = value;
    }
    ASSERT_FALSE(env_["TEST_MYSQL_PORT"].empty());
  }
  void TearDown() override {
    if (started_) {
      (void)run("stop");
      std::remove((dir_ + ".ctl.log").c_str());
    }
  }

  // What the script printed, the servers' log tails among it, goes to said().
  int run(const std::string& command) {
    const std::string line = "TEST_SERVICES_DIR='" + dir_ + "' '" + ctl_ + "' " + command + " >'" +
                             dir_ + ".ctl.log' 2>&1";
    return std::system(line.c_str());
  }
  std::string said() const {
    std::ifstream in(dir_ + ".ctl.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dsn() {
    return env_["TEST_MYSQL_USER"] + ":" + env_["TEST_MYSQL_PASSWORD"] +
           "@tcp(127.0.0.1:" + env_["TEST_MYSQL_PORT"] + ")/mysql?charset=utf8mb4&timeout=5s";
  }

  std::string ctl_;
  std::string dir_;
  bool started_ = false;
  std::map<std::string, std::string> env_;
};

TEST_F(RestartTest, PoolRecoversWhenTheServerComesBack) {
  auto opened = Open("mysql", dsn());
  ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
  std::shared_ptr<Pool> pool = *opened;
  pool->SetMaxIdleConns(4);
  {
    std::vector<Rows> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(pool->Query("SELECT ?", i).Value());
    }
  }
  ASSERT_EQ(pool->Stats().Idle, 4);

  ASSERT_EQ(run("stop-mysql"), 0) << said();
  std::int64_t n = 0;
  Error down = pool->QueryRow("SELECT ?", 1).Scan(&n);
  EXPECT_FALSE(down.Ok());
  EXPECT_NE(down.Message().find("Can't connect"), std::string::npos) << down.Message();
  EXPECT_FALSE(pool->Ping().Ok());
  EXPECT_EQ(pool->Stats().Idle, 0) << "dead connections are not kept";

  ASSERT_EQ(run("start-mysql"), 0) << said();
  Error up = pool->QueryRow("SELECT ?", 2).Scan(&n);
  EXPECT_TRUE(up.Ok()) << up.Message();
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(pool->Ping().Ok());
  EXPECT_EQ(pool->Stats().OpenConnections, 1);
}

}  // namespace
}  // namespace lib::sql
