// Test support: a club database and a game-record database of the test's own on the shared
// MariaDB test server, with the three tables the ranking job reads, dropped again on destruction.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/base/format.h"
#include "lib/sql/sql.h"

namespace internal::models::testing {

// Sets `host` ("127.0.0.1:port"), `user` and `password` from TEST_MYSQL_*; without them the test
// is skipped, or fails when CI is set.
#define REQUIRE_TEST_MYSQL(host, user, password)                                               \
  do {                                                                                         \
    const char* h = std::getenv("TEST_MYSQL_HOST");                                            \
    const char* p = std::getenv("TEST_MYSQL_PORT");                                            \
    if (h == nullptr || p == nullptr || *h == '\0') {                                          \
      if (std::getenv("CI") != nullptr) {                                                      \
        FAIL() << "TEST_MYSQL_HOST is not set (run scripts/test-services start)";              \
      }                                                                                        \
      GTEST_SKIP() << "TEST_MYSQL_HOST is not set (run scripts/test-services start)";          \
    }                                                                                          \
    (host) = std::string(h) + ":" + p;                                                         \
    (user) = std::getenv("TEST_MYSQL_USER") ? std::getenv("TEST_MYSQL_USER") : "";             \
    (password) = std::getenv("TEST_MYSQL_PASSWORD") ? std::getenv("TEST_MYSQL_PASSWORD") : ""; \
  } while (0)

class TestDatabases {
 public:
  // `tag` keeps the names of different test binaries apart; the process id those of parallel runs.
  TestDatabases(std::string host, std::string user, std::string password, std::string_view tag)
      : host_(std::move(host)),
        user_(std::move(user)),
        password_(std::move(password)),
        club_(lib::base::Sprintf("%s_club_%d", tag, ::getpid())),
        zhanji_(lib::base::Sprintf("%s_zj_%d", tag, ::getpid())) {}
  ~TestDatabases() {
    if (admin_ != nullptr) {
      (void)admin_->Exec("DROP DATABASE IF EXISTS `" + club_ + "`");
      (void)admin_->Exec("DROP DATABASE IF EXISTS `" + zhanji_ + "`");
      (void)admin_->Close();
    }
  }

  // Creates both databases and their tables. `userType` is the SQL type of game_friend.userid.
  ::testing::AssertionResult Create(std::string_view userType = "BIGINT") {
    auto pool = lib::sql::Open(
        "mysql", lib::base::Sprintf("%s:%s@tcp(%s)/?charset=utf8mb4", user_, password_, host_));
    if (!pool.Ok()) {
      return ::testing::AssertionFailure() << pool.Err().Message();
    }
    admin_ = *pool;
    const std::string statements[] = {
        "DROP DATABASE IF EXISTS `" + club_ + "`",
        "DROP DATABASE IF EXISTS `" + zhanji_ + "`",
        "CREATE DATABASE `" + club_ + "` CHARACTER SET utf8mb4",
        "CREATE DATABASE `" + zhanji_ + "` CHARACTER SET utf8mb4",
        "CREATE TABLE `" + club_ + "`.`club_friends` (`id` BIGINT NOT NULL PRIMARY KEY)",
        "CREATE TABLE `" + zhanji_ +
            "`.`create_room` (`hashcode` VARCHAR(40) NOT NULL PRIMARY KEY, `clubid` BIGINT NOT "
            "NULL, `topictime` DATETIME NOT NULL, KEY `idx_club_time` (`clubid`, `topictime`))",
        "CREATE TABLE `" + zhanji_ +
            "`.`game_friend` (`id` BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, `hashcode` "
            "VARCHAR(40) NOT NULL, `userid` " +
            std::string(userType) + " NOT NULL, KEY `idx_hashcode` (`hashcode`))",
    };
    for (const std::string& statement : statements) {
      if (auto result = admin_->Exec(statement); !result.Ok()) {
        return ::testing::AssertionFailure() << statement << ": " << result.Err().Message();
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Runs one statement as the admin.
  ::testing::AssertionResult Exec(const std::string& statement) {
    if (auto result = admin_->Exec(statement); !result.Ok()) {
      return ::testing::AssertionFailure() << statement << ": " << result.Err().Message();
    }
    return ::testing::AssertionSuccess();
  }

  // Inserts "(hashcode, clubid, topictime)" room rows and "(hashcode, userid)" player rows.
  ::testing::AssertionResult AddClubs(std::string_view values) {
    return Exec("INSERT INTO `" + club_ + "`.`club_friends` (`id`) VALUES " + std::string(values));
  }
  ::testing::AssertionResult AddRooms(std::string_view values) {
    return Exec("INSERT INTO `" + zhanji_ +
                "`.`create_room` (`hashcode`, `clubid`, `topictime`) "
                "VALUES " +
                std::string(values));
  }
  ::testing::AssertionResult AddPlayers(std::string_view values) {
    return Exec("INSERT INTO `" + zhanji_ + "`.`game_friend` (`hashcode`, `userid`) VALUES " +
                std::string(values));
  }

  const std::string& Host() const { return host_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& Club() const { return club_; }
  const std::string& Zhanji() const { return zhanji_; }

 private:
  std::string host_, user_, password_;
  std::string club_, zhanji_;
  std::shared_ptr<lib::sql::Pool> admin_;
};

}  // namespace internal::models::testing
