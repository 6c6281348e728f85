/*
 * Checks that absent, empty and malformed values fall back to defaults, and that selected columns
 * arrive as text keyed by column name. The getter and parser tests work on literals alone, while
 * the fixture gives each database test its own scratch database holding one three-row table.
 */
#include "lib/db/rows.h"

#include <gtest/gtest.h>

#include "lib/db/database.h"
#include "lib/sql/testing/mysql_env.h"

namespace lib::db {
namespace {

TEST(OneRowTest, Getters) {
  // "12a" gives 0, not 12, because a parse that stops before the end of the text counts as failed;
  // " 7" fails because std::from_chars skips no blanks.
  OneRow row{{"n", "-42"}, {"plus", "+7"}, {"bad", "12a"}, {"blank", " 7"}, {"null", ""}};
  EXPECT_TRUE(row.Exist("null"));
  EXPECT_FALSE(row.Exist("absent"));
  EXPECT_EQ(row.Get("null"), "");
  EXPECT_EQ(row.Get("absent"), "");
  EXPECT_EQ(row.GetInt64("n"), -42);
  EXPECT_EQ(row.GetInt("plus"), 7);
  EXPECT_EQ(row.GetInt("bad"), 0);
  EXPECT_EQ(row.GetInt("blank"), 0);
  EXPECT_EQ(row.GetInt("null"), 0);
  EXPECT_EQ(row.GetInt64("absent"), 0);
  row.Set("n", "5");
  EXPECT_EQ(row.GetInt("n"), 5);
}

TEST(AtoiTest, DefaultsOnFailure) {
  EXPECT_EQ(Atoi("x", 5), 5);
  EXPECT_EQ(Atoi("x"), 0);
  EXPECT_EQ(Atoi("9", 5), 9);
  EXPECT_EQ(Atoi("x", 5, 6), 5);  // only the first default counts
  // The parser strips the plus itself, so it must refuse a minus right after it, or this would
  // read as -1.
  EXPECT_EQ(Atoi("+-1", 3), 3);
  EXPECT_EQ(Atoi("0x10", 3), 3);
  EXPECT_EQ(Atoi("1_000", 3), 3);
  EXPECT_EQ(Atoi("", 3), 3);
  EXPECT_EQ(Atoi64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(Atoi64("12345678901234567890", 8), 8);  // 20 digits: out of range
  EXPECT_EQ(Atoi64("12345678901234567890"), 0);
}

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MYSQL_TEST_ENV(env_);
    ASSERT_TRUE(scratch_.Create(*env_, "dbrows").Ok());
    auto pool = lib::sql::Open("mysql", env_->DataSource(scratch_.Name()));
    ASSERT_TRUE(pool.Ok()) << pool.Err().Message();
    db_.DB = *pool;
    ASSERT_TRUE(
        db_.Exec("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20), price DECIMAL(8,2), "
                 "day DATE, qty INT, ratio DOUBLE, weight FLOAT)")
            .Ok());
    // Row 2 is all NULL and row 3 holds an empty name and zeros, so the two kinds of "nothing" can
    // be compared.
    ASSERT_TRUE(db_.Exec("INSERT INTO t VALUES (1, 'ann', 12.50, '2024-01-03', -42, 1234567, 0.5),"
                         " (2, NULL, NULL, NULL, NULL, NULL, NULL),"
                         " (3, '', 0.00, '1999-12-31', 0, 0.0001, 2)")
                    .Ok());
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the handle may not have been
    // assigned yet.
    if (db_.DB != nullptr) {
      db_.Close();
    }
    scratch_.Drop();
  }

  std::optional<lib::sql::testing::MysqlTestEnv> env_;
  lib::sql::testing::ScratchDatabase scratch_;
  Database db_;
};

TEST_F(SelectTest, ValuesAsText) {
  auto rows = db_.Select("SELECT id, name, price, day, qty, ratio, weight FROM t ORDER BY id");
  ASSERT_TRUE(rows.Ok()) << rows.Err().Message();
  const Results want = {
      {{"id", "1"},
       {"name", "ann"},
       {"price", "12.50"},
       {"day", "2024-01-03"},
       {"qty", "-42"},
       {"ratio", "1.234567e+06"},
       {"weight", "0.5"}},
      {{"id", "2"},
       {"name", ""},
       {"price", ""},
       {"day", ""},
       {"qty", ""},
       {"ratio", ""},
       {"weight", ""}},
      {{"id", "3"},
       {"name", ""},
       {"price", "0.00"},
       {"day", "1999-12-31"},
       {"qty", "0"},
       {"ratio", "0.0001"},
       {"weight", "2"}},
  };
  // Map equality ignores column order but the vector's row order counts, hence the ORDER BY.
  EXPECT_EQ(*rows, want);
  EXPECT_TRUE((*rows)[1].Exist("qty"));
  EXPECT_EQ((*rows)[1].GetInt("qty"), 0);
  EXPECT_EQ((*rows)[0].GetInt64("qty"), -42);

  // 0.0001 / 10 is 0.00001, small enough to switch to exponent form, while 0.0001 itself stays
  // plain.
  auto small = db_.Select("SELECT ratio / 10 AS r FROM t WHERE id = ?", 3);
  ASSERT_TRUE(small.Ok());
  EXPECT_EQ((*small)[0].Get("r"), "1e-05");
}

TEST_F(SelectTest, OneRowAndEdges) {
  auto first = db_.SelectOne("SELECT id, name FROM t ORDER BY id DESC");
  ASSERT_TRUE(first.Ok());
  EXPECT_EQ(*first, (OneRow{{"id", "3"}, {"name", ""}}));

  // Both columns write key x in select order, so -42 replaces "ann" and one entry remains.
  auto dup = db_.Select("SELECT name AS x, qty AS x FROM t WHERE id = ?", 1);
  ASSERT_TRUE(dup.Ok());
  EXPECT_EQ(*dup, (Results{{{"x", "-42"}}}));

  auto none = db_.Select("SELECT id FROM t WHERE id > ?", 100);
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none->empty());
  // No match is a success with an empty row, so callers must test empty() as well as Ok().
  auto noneOne = db_.SelectOne("SELECT id FROM t WHERE id > ?", 100);
  ASSERT_TRUE(noneOne.Ok());
  EXPECT_TRUE(noneOne->empty());

  auto rejected = db_.Select("SELECT nope FROM t");
  EXPECT_FALSE(rejected.Ok());
  EXPECT_NE(rejected.Err().Message().find("Unknown column 'nope'"), std::string::npos);
  EXPECT_EQ(db_.SelectOne("SELECT nope FROM t").Err().Message(), rejected.Err().Message());
}

}  // namespace
}  // namespace lib::db
