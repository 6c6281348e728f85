// What the ranking job reads from MySQL: the club list (club database) and, for one club and one
// time window, the number of games each member took part in (game-record database).
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/db/database.h"

namespace internal::models {

inline constexpr std::string_view kAllClubsSQL = "SELECT `id` FROM `club_friends` where `id` > 0 ";
inline constexpr std::string_view kWeekMonthSQL =
    "select count(gf.hashcode) as inning, userid from create_room as cr left join game_friend as "
    "gf on cr.hashcode=gf.hashcode\n\t where cr.clubid=? and cr.topictime between  ? and ? group "
    "by userid order by  inning desc";

inline constexpr std::string_view kAllClubsQueryErrFormat = "GetAllClubs: err:%v ";
inline constexpr std::string_view kAllClubsScanErrFormat = "GetAllClubs err:%v";
inline constexpr std::string_view kWeekMonthQueryErrFormat =
    "GetWeekMonthData querySQL %s err:%v clubID:%d start:%s end:%s";
inline constexpr std::string_view kWeekMonthScanErrFormat =
    "GetWeekMonthData Scan sql:%s err:%v clubID:%d start:%s end:%s";

// Games played per member: user id → number of games.
using MemberCounts = std::unordered_map<std::int64_t, std::int32_t>;

// The club identifiers, in the order the server returns them, from the club database handle
// (pkg::dbx::DB()). A failed query logs and gives an empty list; a row that cannot be read logs
// and ends the list there. Either way `err` (when given) receives the failure, so that the
// caller knows the list is not the whole club list; an empty table is a success.
std::vector<std::int64_t> GetAllClubs(lib::base::Error* err = nullptr);
std::vector<std::int64_t> GetAllClubs(lib::db::Database& db, lib::base::Error* err = nullptr);

// Games per member of club `clubID` over rooms whose topictime lies in [start, end], from the
// game-record database handle (pkg::dbx::ZjDB()). Rooms without players (user 0 / NULL) are left
// out. A failed query logs and gives an empty map; a row that cannot be read logs and is
// skipped. `err` (when given) receives the first failure, so the caller knows the counts are
// incomplete.
MemberCounts GetWeekMonthData(std::int64_t clubID, std::string_view start, std::string_view end,
                              lib::base::Error* err = nullptr);
MemberCounts GetWeekMonthData(lib::db::Database& db, std::int64_t clubID, std::string_view start,
                              std::string_view end, lib::base::Error* err = nullptr);

}  // namespace internal::models
