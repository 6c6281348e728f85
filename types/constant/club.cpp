#include "types/constant/club.h"

namespace types::constant {
namespace {

// Built during initialisation, before anything can look it up concurrently.
[[maybe_unused]] const std::map<int, std::string>& kClubKindsAtStart = ClubKinds();

}  // namespace

const std::map<int, std::string>& ClubKinds() {
  static const std::map<int, std::string> kinds = {
      {kClubKindFriendCircle, "亲友圈"},
      {kClubKindArena, "竞技场"},
  };
  return kinds;
}

}  // namespace types::constant
