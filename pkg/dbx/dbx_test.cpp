#include "pkg/dbx/dbx.h"

#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "lib/sql/testing/mysql_env.h"
#include "lib/sql/testing/peers.h"

namespace pkg::dbx {
namespace {

TEST(DataSourceTest, PartsAreInsertedAsTheyAre) {
  EXPECT_EQ(DataSource("u", "p@ss:w/d?", "db.example:3307", "club"),
            "u:p@ss:w/d?@tcp(db.example:3307)/club?charset=utf8mb4");
}

// A database that lets the program in and never answers fails start-up (after the driver's
// default dial time-out, as the data-source text sets none) instead of hanging it.
TEST(ConnMySQLTest, ServerThatNeverGreetsFailsStartUp) {
  std::optional<lib::sql::testing::Tarpit> tarpit(std::in_place);
  ASSERT_TRUE(tarpit->Ok());
  const std::string host = "127.0.0.1:" + std::to_string(tarpit->Port());
  const auto before = DB();
  auto conn =
      std::async(std::launch::async, [&] { return ConnMySQL(host, "club", "u", "p", 0, 0); });
  const bool returned = conn.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  if (!returned) {
    tarpit.reset();  // resets the waiting connection, so that the test ends
  }
  ASSERT_TRUE(returned) << "ConnMySQL still waits for the server's greeting";
  const lib::base::Error err = conn.get();
  EXPECT_NE(err.Message().find("timed out"), std::string::npos) << err.Message();
  EXPECT_EQ(DB(), before) << "the club handle stays as it was";
}

// The handles are process-wide, so one test walks their whole life in order.
class DbxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MYSQL_TEST_ENV(env_);
    ASSERT_TRUE(scratch_.Create(*env_, "dbxtest").Ok());
  }
  void TearDown() override { scratch_.Drop(); }

  std::optional<lib::sql::testing::MysqlTestEnv> env_;
  lib::sql::testing::ScratchDatabase scratch_;
};

TEST_F(DbxTest, OpenPublishAndClose) {
  const auto& e = *env_;
  ASSERT_EQ(DB(), nullptr);
  ASSERT_EQ(ZjDB(), nullptr);

  // Wrong password: the ping's error, and the club handle stays absent.
  lib::base::Error err = ConnMySQL(e.Addr(), scratch_.Name(), e.User, "not-the-password", 5, 10);
  EXPECT_NE(err.Message().find("Access denied"), std::string::npos) << err.Message();
  EXPECT_EQ(DB(), nullptr);

  ASSERT_TRUE(ConnMySQL(e.Addr(), scratch_.Name(), e.User, e.Password, 5, 10).Ok());
  auto club = DB();
  ASSERT_NE(club, nullptr);
  EXPECT_EQ(club->Type, "");
  EXPECT_EQ(club->DB->Stats().MaxOpenConnections, 10);
  {
    std::vector<lib::sql::Rows> held;
    for (int i = 0; i < 7; ++i) {
      held.push_back(club->Query("SELECT ?", i).Value());
    }
  }
  EXPECT_EQ(club->DB->Stats().Idle, 5);
  EXPECT_EQ(club->DB->Stats().MaxLifetimeClosed, 0);

  // A later failure leaves the published handle alone.
  EXPECT_FALSE(ConnMySQL(e.Addr(), "no_such_database_x", e.User, e.Password, 0, 0).Ok());
  EXPECT_EQ(DB(), club);

  // The game-record handle is published first, so it is present even after a failure.
  EXPECT_FALSE(ConnMySQLZhanJi("127.0.0.1:0", scratch_.Name(), e.User, e.Password, 0, 0).Ok());
  ASSERT_NE(ZjDB(), nullptr);
  EXPECT_EQ(ZjDB()->DB, nullptr) << "opening failed: no pool";
  ASSERT_TRUE(ConnMySQLZhanJi(e.Addr(), scratch_.Name(), e.User, e.Password, 0, 0).Ok());
  auto game = ZjDB();
  EXPECT_EQ(game->DB->Stats().MaxOpenConnections, 0) << "0 keeps the pool's defaults";
  {
    std::vector<lib::sql::Rows> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(game->Query("SELECT ?", i).Value());
    }
  }
  EXPECT_EQ(game->DB->Stats().Idle, 2);

  ::testing::internal::CaptureStdout();
  Close();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "db close success!");
  EXPECT_EQ(club->Query("SELECT 1").Err(), lib::sql::ErrDBClosed());
  EXPECT_EQ(game->Query("SELECT 1").Err(), lib::sql::ErrDBClosed());
}

}  // namespace
}  // namespace pkg::dbx
