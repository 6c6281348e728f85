/*
 * Runs the write and query wrappers of Database against a real MySQL server, and once against a
 * canned driver. For each DatabaseTest case the fixture creates a scratch database, opens a pool
 * on it and creates table t, so ids and counts start from an empty table. The write wrappers
 * answer with a pair of number and Error, which the tests either unpack or compare whole.
 */
#include "lib/db/database.h"

#include <gtest/gtest.h>

#include "lib/sql/testing/canned_driver.h"
#include "lib/sql/testing/mysql_env.h"

namespace lib::db {
namespace {

using lib::base::Error;
using lib::base::Result;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MYSQL_TEST_ENV(env_);
    // The steps build on each other: the scratch database is created from env_, and the data
    // source needs its name.
    ASSERT_TRUE(scratch_.Create(*env_, "dbtest").Ok());
    auto pool = lib::sql::Open("mysql", env_->DataSource(scratch_.Name()));
    ASSERT_TRUE(pool.Ok()) << pool.Err().Message();
    db_.DB = *pool;
    ASSERT_TRUE(db_.Exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, a VARCHAR(20), "
                         "b INT, c VARCHAR(20))")
                    .Ok());
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp stopped at a failed assertion, so the pool may not have
    // been set yet.
    if (db_.DB != nullptr) {
      db_.Close();
    }
    scratch_.Drop();
  }

  std::optional<lib::sql::testing::MysqlTestEnv> env_;
  lib::sql::testing::ScratchDatabase scratch_;
  Database db_;
};

TEST_F(DatabaseTest, CountingWrappers) {
  auto [id1, err1] = db_.Insert("INSERT INTO t (a, b, c) VALUES (?, ?, ?)", "x", 1, "y");
  ASSERT_TRUE(err1.Ok()) << err1.Message();
  EXPECT_EQ(id1, 1);
  auto [id2, err2] = db_.Insert("INSERT INTO t (a, b) VALUES (?, ?)", "x", 2);
  EXPECT_EQ(id2, 2);
  // Id 1 belongs to the first row, so the primary key rejects this one. A failed insert gives -1,
  // which cannot be mistaken for a generated id.
  auto [badId, badErr] = db_.Insert("INSERT INTO t (id) VALUES (1)");
  EXPECT_EQ(badId, -1);
  EXPECT_EQ(badErr.Message().rfind("Error 1062 (23000): Duplicate entry", 0), 0u);

  // Update and Delete: the same numbers and errors for the same statement.
  const auto noMatch = std::make_pair(std::int64_t{0}, Error());
  // Matching no row is a success with count 0; -1 is kept for statements that fail.
  EXPECT_EQ(db_.Update("UPDATE t SET b = b WHERE a = ?", "nobody"), noMatch);
  EXPECT_EQ(db_.Delete("UPDATE t SET b = b WHERE a = ?", "nobody"), noMatch);
  // Both rows have a = 'x', so b goes from 1 and 2 to 11 and 12, and the count is 2.
  EXPECT_EQ(db_.Update("UPDATE t SET b = b + 10 WHERE a = ?", "x"),
            std::make_pair(std::int64_t{2}, Error()));
  auto [rej, rejErr] = db_.Update("UPDATE nope SET b = 1");
  EXPECT_EQ(rej, -1);
  EXPECT_FALSE(rejErr.Ok());
  auto [delRej, delRejErr] = db_.Delete("UPDATE nope SET b = 1");
  EXPECT_EQ(delRej, rej);
  EXPECT_EQ(delRejErr.Message(), rejErr.Message());
  // Only the row with b = 12 is above 11. The same statement run again finds nothing and gives 0
  // without an error.
  EXPECT_EQ(db_.Delete("DELETE FROM t WHERE b > ?", 11), std::make_pair(std::int64_t{1}, Error()));
  EXPECT_EQ(db_.Delete("DELETE FROM t WHERE b > ?", 11), std::make_pair(std::int64_t{0}, Error()));
}

TEST_F(DatabaseTest, QueryAndQueryRow) {
  ASSERT_TRUE(db_.Exec("INSERT INTO t (a, b, c) VALUES (?, ?, ?)", "first", 2, "third").Ok());
  auto rows =
      db_.Query("SELECT a, b, c FROM t WHERE a = ? AND b = ? AND c = ?", "first", 2, "third");
  ASSERT_TRUE(rows.Ok()) << rows.Err().Message();
  ASSERT_TRUE(rows->Next());
  (void)rows->Close();

  auto rejected = db_.Query("SELECT * FROM missing");
  EXPECT_FALSE(rejected.Ok());
  EXPECT_NE(rejected.Err().Message().find("doesn't exist"), std::string::npos);

  std::string a;
  // QueryRow itself returns no error to check; a missing row shows up when Scan is called.
  EXPECT_EQ(db_.QueryRow("SELECT a FROM t WHERE b = ?", 99).Scan(&a), lib::sql::ErrNoRows());
  EXPECT_TRUE(db_.QueryRow("SELECT a FROM t WHERE b = ?", 2).Scan(&a).Ok());
  EXPECT_EQ(a, "first");

  db_.Close();
  // After Close each wrapper reports the closed pool in its own form: a Result's error, or -1
  // paired with the error.
  EXPECT_EQ(db_.Exec("SELECT 1").Err(), lib::sql::ErrDBClosed());
  EXPECT_EQ(db_.Query("SELECT 1").Err(), lib::sql::ErrDBClosed());
  EXPECT_EQ(db_.Insert("SELECT 1"), std::make_pair(std::int64_t{-1}, lib::sql::ErrDBClosed()));
}

// A driver that cannot tell one of the two numbers: the wrapper gives -1 and the driver's error.
TEST(DatabaseDriverTest, UnknownNumberIsAFailure) {
  // A false report of g++ 12 under ThreadSanitizer: it takes the Result holding 3 for one that
  // may hold an Error, and that Error's shared_ptr for uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  // The insert id is an error while the affected count is 3, so one answer serves both the failing
  // and the succeeding wrapper below.
  const lib::sql::testing::CannedAnswers answers{
      Error("not here"), lib::sql::ExecResult(Result<std::int64_t>(Error("no insert id here")),
                                              Result<std::int64_t>(std::int64_t{3}))};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  // Open finds a driver by its registered name, so this has to come first.
  ASSERT_TRUE(
      lib::sql::Register("halfknowing", std::make_shared<lib::sql::testing::CannedDriver>(answers))
          .Ok());
  Database db;
  db.DB = *lib::sql::Open("halfknowing", "x");
  const auto [id, idErr] = db.Insert("INSERT");
  EXPECT_EQ(id, -1);
  EXPECT_EQ(idErr.Message(), "no insert id here");
  // Update needs just the count, so the unknown insert id does not make it fail.
  EXPECT_EQ(db.Update("UPDATE"), std::make_pair(std::int64_t{3}, Error()));
  db.Close();
}

}  // namespace
}  // namespace lib::db
