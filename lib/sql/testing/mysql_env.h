// Test-only: where the MariaDB test server is, from the variables scripts/test-services sets.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "lib/base/error.h"
#include "lib/sql/sql.h"

namespace lib::sql::testing {

struct MysqlTestEnv {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string Socket;  // root logs in over it

  std::string Addr() const { return Host + ":" + Port; }
  // user:password@tcp(host:port)/dbName?charset=utf8mb4
  std::string DataSource(const std::string& dbName) const {
    return User + ":" + Password + "@tcp(" + Addr() + ")/" + dbName + "?charset=utf8mb4";
  }
  std::string AdminDataSource() const { return "root@unix(" + Socket + ")/"; }
};

inline std::optional<MysqlTestEnv> LoadMysqlTestEnv() {
  const char* names[] = {"TEST_MYSQL_HOST", "TEST_MYSQL_PORT", "TEST_MYSQL_USER",
                         "TEST_MYSQL_PASSWORD", "TEST_MYSQL_SOCKET"};
  std::string values[5];
  for (int i = 0; i < 5; ++i) {
    const char* v = std::getenv(names[i]);
    if (v == nullptr || *v == '\0') {
      return std::nullopt;
    }
    values[i] = v;
  }
  return MysqlTestEnv{values[0], values[1], values[2], values[3], values[4]};
}

// A database of the test's own, created on the shared server and dropped by Drop.
class ScratchDatabase {
 public:
  lib::base::Error Create(const MysqlTestEnv& env, const std::string& prefix) {
    static std::atomic<int> counter{0};
    name_ = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    auto admin = Open("mysql", env.AdminDataSource());
    if (!admin.Ok()) {
      return admin.Err();
    }
    admin_ = *admin;
    return admin_->Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4").Err();
  }
  void Drop() {
    if (admin_ != nullptr) {
      (void)admin_->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
      (void)admin_->Close();
      admin_.reset();
    }
  }
  const std::string& Name() const { return name_; }
  // Root's pool, for what the test user should not do (KILL of other sessions and so on).
  Pool& Admin() { return *admin_; }

 private:
  std::string name_;
  std::shared_ptr<Pool> admin_;
};

inline constexpr char kNoMysqlMessage[] =
    "TEST_MYSQL_HOST/PORT/USER/PASSWORD/SOCKET are not set: run under scripts/test-services";

}  // namespace lib::sql::testing

// In a fixture's SetUp or a test body: skips (fails when CI is set) without a test server.
#define REQUIRE_MYSQL_TEST_ENV(envVar)                      \
  do {                                                      \
    envVar = ::lib::sql::testing::LoadMysqlTestEnv();       \
    if (!envVar) {                                          \
      if (std::getenv("CI") != nullptr) {                   \
        FAIL() << ::lib::sql::testing::kNoMysqlMessage;     \
      }                                                     \
      GTEST_SKIP() << ::lib::sql::testing::kNoMysqlMessage; \
    }                                                       \
  } while (0)
