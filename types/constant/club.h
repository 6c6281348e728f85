// Constants shared across modules: the kinds of club.
#pragma once

#include <map>
#include <string>

namespace types::constant {

enum ClubKind : int {
  kClubKindFriendCircle = 0,
  kClubKindArena = 1,
};

// Kind → display name, built at program initialisation and never changed.
const std::map<int, std::string>& ClubKinds();

}  // namespace types::constant
