/*
 * Pins down what callers of Result and Partial rely on: how a success and a failure read back,
 * which failure a partial read keeps, and that misuse ends the process with the cause in its
 * output.
 */
#include "lib/base/result.h"

#include <string>

#include <gtest/gtest.h>

namespace lib::base {
namespace {

TEST(ResultTest, ValueAndError) {
  Result<std::string> good(std::string("v"));
  ASSERT_TRUE(good.Ok());
  EXPECT_EQ(*good, "v");
  EXPECT_EQ(good->size(), 1u);
  EXPECT_TRUE(good.Err().Ok());
  const Error why("no value here");
  const Result<std::string> bad(why);
  EXPECT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err(), why);
}

TEST(PartialTest, KeepsWhatWasReadAndTheFirstFailure) {
  Partial<std::string> read;
  read.Value = "ab";
  EXPECT_TRUE(read.Err.Ok()) << "a read nothing failed is whole";
  const Error first("row 3: bad column");
  read.Fail(first);
  read.Fail(Error("row 4: bad column"));
  // Passing a success must not clear the failure already recorded from row 3.
  read.Fail(Error());
  read.Value += "c";
  // The binding follows the order in which Partial declares its fields, so swapping them there
  // would break this line.
  const auto [value, err] = std::move(read);
  EXPECT_EQ(value, "abc");
  EXPECT_EQ(err, first) << "the first failure, not a later one nor a success";
}

// Death tests fork; the threadsafe style re-runs the binary so no other thread is copied mid-way.
class ResultDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ResultDeathTest, ValueOfAFailureStopsWithTheError) {
  const Result<int> bad(Error("connect: refused"));
  EXPECT_DEATH((void)bad.Value(), "value taken from a failed result: connect: refused");
  EXPECT_DEATH((void)*bad, "value taken from a failed result: connect: refused");
  Result<std::string> moved(Error("gone"));
  EXPECT_DEATH((void)std::move(moved).Value(), "value taken from a failed result: gone");
  // Still holds "gone": each death statement runs in a child process, so the move above never
  // touched this object.
  EXPECT_DEATH((void)moved->size(), "value taken from a failed result: gone");
}

TEST_F(ResultDeathTest, FailureMadeFromASuccessStops) {
  EXPECT_DEATH((void)Result<int>(Error()), "made from a success Error");
}

}  // namespace
}  // namespace lib::base
