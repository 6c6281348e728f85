/*
 * Compares the club kinds with a complete map, so an added, dropped or renumbered kind fails here.
 */
#include "types/constant/club.h"

#include <gtest/gtest.h>

namespace types::constant {
namespace {

TEST(ClubKindsTest, NamesByKind) {
  const std::map<int, std::string> want = {{0, "亲友圈"}, {1, "竞技场"}};
  EXPECT_EQ(ClubKinds(), want);
  EXPECT_EQ(ClubKinds().at(kClubKindFriendCircle), "亲友圈");
  EXPECT_EQ(ClubKinds().at(kClubKindArena), "竞技场");
}

}  // namespace
}  // namespace types::constant
