/*
 * Checks how Query2 turns result rows into records: which destinations it accepts, how columns
 * find their fields, and how each kind of value is converted. The destination rules are checked at
 * compile time, except for the null pointer. The rest runs on a scratch MySQL database, mostly
 * through one(), which selects literals under column aliases that match the annotations of Rec.
 */
#include "lib/db/mapping.h"

#include <map>

#include <gtest/gtest.h>

#include "lib/db/database.h"
#include "lib/sql/testing/mysql_env.h"

namespace lib::db {
namespace {

using lib::base::Field;

// A class type for which SetField has no conversion.
struct Nested {
  int Year = 0;
};

// One field for each kind SetField can fill, plus fields that must stay at their defaults. Since
// every record starts as a fresh Rec, a default value in a result means that nothing was stored
// there.
struct Rec {
  bool Flag = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  lib::sql::Bytes Blob;
  std::string Name;
  std::string Plain;  // no annotation
  std::string Empty;  // an empty annotation
  Nested When;        // a kind that is never filled
  int First = 0;      // shares its column with Second
  int Second = 0;

  static constexpr auto Fields() {
    return std::tuple{Field{"Flag", &Rec::Flag, R"(sql:"flag")"},
                      Field{"I8", &Rec::I8, R"(sql:"i8")"},
                      Field{"I16", &Rec::I16, R"(sql:"i16")"},
                      Field{"I32", &Rec::I32, R"(sql:"i32")"},
                      Field{"I64", &Rec::I64, R"(json:"x" sql:"i64")"},
                      Field{"U8", &Rec::U8, R"(sql:"u8")"},
                      Field{"U16", &Rec::U16, R"(sql:"u16")"},
                      Field{"U32", &Rec::U32, R"(sql:"u32")"},
                      Field{"U64", &Rec::U64, R"(sql:"u64")"},
                      Field{"F32", &Rec::F32, R"(sql:"f32")"},
                      Field{"F64", &Rec::F64, R"(sql:"f64")"},
                      Field{"Blob", &Rec::Blob, R"(sql:"blob")"},
                      Field{"Name", &Rec::Name, R"(sql:"name")"},
                      Field{"Plain", &Rec::Plain},
                      Field{"Empty", &Rec::Empty, R"(sql:"")"},
                      Field{"When", &Rec::When, R"(sql:"when")"},
                      Field{"First", &Rec::First, R"(sql:"dup")"},
                      Field{"Second", &Rec::Second, R"(sql:"dup")"}};
  }
};

// A class without a Fields() table, so it does not count as a record.
struct NoTable {
  int A = 0;
};

// The destination rules that types decide are compile-time errors; these are the rules.
static_assert(mapping::DestinationError<std::vector<Rec>>() == "is not pointer");
// A pointer to a const vector is refused because nothing could be stored through it.
static_assert(mapping::DestinationError<const std::vector<Rec>*>() == "is not pointer");
static_assert(mapping::DestinationError<Rec*>() == "is not slice pointer");
// Any container other than std::vector fails the slice rule, even one that holds records.
static_assert(mapping::DestinationError<std::map<int, Rec>*>() == "is not slice pointer");
static_assert(mapping::DestinationError<std::vector<int>*>() == "is not struct slice pointer");
// The elements must be records themselves; pointers to records are not followed.
static_assert(mapping::DestinationError<std::vector<Rec*>*>() == "is not struct slice pointer");
static_assert(mapping::DestinationError<std::vector<NoTable>*>() == "is not struct slice pointer");
static_assert(mapping::DestinationError<std::vector<Rec>*>().empty());

TEST(Query2DestinationTest, NullIsNotPointer) {
  Database db;  // no pool: the destination is refused before anything runs
  std::vector<Rec>* none = nullptr;
  // The pointer's type passes the compile-time rules, so this refusal has to come from a check at
  // run time.
  EXPECT_EQ(db.Query2("SELECT 1", none).Message(), "is not pointer");
}

class Query2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MYSQL_TEST_ENV(env_);
    ASSERT_TRUE(scratch_.Create(*env_, "dbmap").Ok());
    auto pool = lib::sql::Open("mysql", env_->DataSource(scratch_.Name()));
    ASSERT_TRUE(pool.Ok()) << pool.Err().Message();
    db_.DB = *pool;
  }
  void TearDown() override {
    // SetUp can end before the pool is assigned, and TearDown still runs then.
    if (db_.DB != nullptr) {
      db_.Close();
    }
    scratch_.Drop();
  }

  // The single record of a one-row query.
  Rec one(const std::string& query) {
    std::vector<Rec> out;
    lib::base::Error err = db_.Query2(query, &out);
    // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions returning
    // void. The test therefore goes on after a failure, and the empty check below keeps out[0]
    // from being read when there is no row.
    EXPECT_TRUE(err.Ok()) << err.Message();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? Rec{} : out[0];
  }

  std::optional<lib::sql::testing::MysqlTestEnv> env_;
  lib::sql::testing::ScratchDatabase scratch_;
  Database db_;
};

TEST_F(Query2Test, Booleans) {
  // SetBool knows a fixed list of false spellings and takes any other text as true. That is why
  // the empty text, 'falsey' and 0.0 are true: "0.0" is not the text "0". NULL is false by a
  // separate branch.
  const std::pair<const char*, bool> cases[] = {
      {"NULL", false},  {"'false'", false}, {"'FALSE'", false}, {"'False'", false},
      {"'0'", false},   {"0", false},       {"'f'", false},     {"'F'", false},
      {"'true'", true}, {"1", true},        {"'1'", true},      {"''", true},
      {"'yes'", true},  {"2", true},        {"'falsey'", true}, {"0.0", true},
  };
  for (const auto& [expr, want] : cases) {
    SCOPED_TRACE(expr);
    EXPECT_EQ(one(std::string("SELECT ") + expr + " AS flag").Flag, want);
  }
  // A real column: MySQL's BOOL is TINYINT(1) holding 0 and 1.
  ASSERT_TRUE(db_.Exec("CREATE TABLE b (id INT, flag BOOL)").Ok());
  ASSERT_TRUE(db_.Exec("INSERT INTO b VALUES (1, TRUE), (2, FALSE), (3, NULL)").Ok());
  std::vector<Rec> rows;
  ASSERT_TRUE(db_.Query2("SELECT flag FROM b ORDER BY id", &rows).Ok());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].Flag);
  EXPECT_FALSE(rows[1].Flag);
  EXPECT_FALSE(rows[2].Flag);
}

TEST_F(Query2Test, Numbers) {
  Rec r =
      one("SELECT 300 AS i8, 70000 AS i16, -1 AS i32, '+9' AS i64, 257 AS u8, 65537 AS u16, "
          "4294967297 AS u32, 18446744073709551615 AS u64, 0.1 AS f32, 1234567.5 AS f64");
  EXPECT_EQ(r.I8, 44);     // the low-order bits of 300
  EXPECT_EQ(r.I16, 4464);  // 70000 - 65536
  EXPECT_EQ(r.I32, -1);
  // The signed parser drops one leading plus.
  EXPECT_EQ(r.I64, 9);
  // The unsigned widths wrap in the same way: 257 - 256, 65537 - 65536 and 4294967297 - 4294967296
  // all leave 1.
  EXPECT_EQ(r.U8, 1);
  EXPECT_EQ(r.U16, 1);
  EXPECT_EQ(r.U32, 1u);
  // The largest 64-bit unsigned value would overflow a signed parse, so it shows that unsigned
  // fields have a parser of their own.
  EXPECT_EQ(r.U64, 18446744073709551615u);
  EXPECT_EQ(r.F32, 0.1f);
  EXPECT_EQ(r.F64, 1234567.5);

  // Texts that do not parse leave the field as it was.
  Rec bad =
      one("SELECT 12.5 AS i64, 'x' AS i8, -1 AS u8, '+5' AS u16, '9223372036854775808' AS i32, "
          "'abc' AS f64, ' 1' AS i16");
  // Parsing stops at the dot, and a partly read number is refused rather than cut to 12.
  EXPECT_EQ(bad.I64, 0);
  EXPECT_EQ(bad.I8, 0);
  EXPECT_EQ(bad.U8, 0);
  // Unlike the signed parser, the unsigned one refuses a leading plus.
  EXPECT_EQ(bad.U16, 0);
  // The text is 2^63, one more than a signed 64-bit integer holds. Low-order bits are kept only
  // after a successful 64-bit parse, so this is a failure and not a wrap.
  EXPECT_EQ(bad.I32, 0);
  EXPECT_EQ(bad.F64, 0);
  // Leading blanks are not skipped.
  EXPECT_EQ(bad.I16, 0);

  // An earlier column of the same name stands when a later one does not parse.
  EXPECT_EQ(one("SELECT 5 AS i64, 'x' AS i64").I64, 5);
  // NULL is a value and not a parse failure, so it writes 0 over the 5 from the earlier column.
  EXPECT_EQ(one("SELECT 5 AS i64, NULL AS i64").I64, 0);
}

TEST_F(Query2Test, TextsBytesAndMatching) {
  ASSERT_TRUE(
      db_.Exec("CREATE TABLE r (id INT, name VARCHAR(20), blob_ VARBINARY(8), day DATE)").Ok());
  // The zero byte in the blob shows that bytes are copied by length and do not end at a
  // terminator.
  ASSERT_TRUE(db_.Exec("INSERT INTO r VALUES (1, 'ann', X'00FF', '2024-02-29'), "
                       "(2, NULL, NULL, NULL)")
                  .Ok());
  std::vector<Rec> rows = {Rec{}, Rec{}, Rec{}};  // replaced, not appended to
  lib::base::Error err = db_.Query2(
      "SELECT name, blob_ AS `blob`, day AS `when`, name AS Plain, name AS `Empty`, id AS dup "
      "FROM r WHERE id >= ? ORDER BY id",
      &rows, 1);
  ASSERT_TRUE(err.Ok()) << err.Message();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "ann");
  EXPECT_EQ(rows[0].Blob, (lib::sql::Bytes{0x00, 0xFF}));
  // The column matches the field's annotation, but SetField has no conversion for Nested and
  // leaves it alone.
  EXPECT_EQ(rows[0].When.Year, 0);
  // Columns match annotations and never the field's own name, so a field without one, or with an
  // empty one, is not filled.
  EXPECT_EQ(rows[0].Plain, "");
  EXPECT_EQ(rows[0].Empty, "");
  EXPECT_EQ(rows[0].First, 0);  // the later of two same annotations takes the column
  EXPECT_EQ(rows[0].Second, 1);
  EXPECT_EQ(rows[1].Name, "");
  // SetBytes does nothing on NULL, so the blob keeps the empty value of its fresh record.
  EXPECT_TRUE(rows[1].Blob.empty());
  EXPECT_EQ(rows[1].Second, 2);

  // Numbers reach text fields in their text form; names match case-sensitively.
  Rec r = one("SELECT 2.5e-7 AS name, 3 AS NAME, 4 AS I8");
  // The number was formatted anew, with a two-digit exponent, and the 3 under NAME did not replace
  // it.
  EXPECT_EQ(r.Name, "2.5e-07");
  EXPECT_EQ(r.I8, 0);
  EXPECT_EQ(one("SELECT 7 AS Name").Name, "");

  // No rows: an empty list, the old contents gone.
  ASSERT_TRUE(db_.Query2("SELECT name FROM r WHERE id > 100", &rows).Ok());
  EXPECT_TRUE(rows.empty());

  // A failing query leaves the destination as it was.
  rows = {Rec{}};
  rows[0].Name = "kept";
  // The query's error returns before any record is built, and the destination is assigned only
  // after the rows have been read.
  err = db_.Query2("SELECT nope FROM r", &rows);
  EXPECT_NE(err.Message().find("Unknown column 'nope'"), std::string::npos) << err.Message();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "kept");
}

}  // namespace
}  // namespace lib::db
