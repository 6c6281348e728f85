// What the ranking job reads from MySQL: the club list (club database) and, for one club and one
// time window, the number of games each member took part in (game-record database).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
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

// The indexes of the two game-record tables, in one statement: what an index leads with is its
// columns in order.
inline constexpr std::string_view kIndexesSQL =
    "SELECT TABLE_NAME, INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS WHERE "
    "TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN ('create_room', 'game_friend') ORDER BY "
    "TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX";

// An index the games-per-member statement needs: without one that leads with `Leading`, each
// club's statement scans the whole of `Table`.
struct IndexAdvice {
  std::string_view Table;
  std::string_view Leading;  // columns, joined by ", "
  std::string_view Create;   // the statement that adds the recommended (covering) index
};
inline constexpr IndexAdvice kRoomIndex{
    "create_room", "clubid, topictime",
    "CREATE INDEX `idx_clubid_topictime_hashcode` ON `create_room` (`clubid`, `topictime`, "
    "`hashcode`)"};
inline constexpr IndexAdvice kPlayerIndex{
    "game_friend", "hashcode",
    "CREATE INDEX `idx_hashcode_userid` ON `game_friend` (`hashcode`, `userid`)"};

// Games played per member: user id → number of games.
using MemberCounts = std::unordered_map<std::int64_t, std::int32_t>;

using ClubList = lib::base::Partial<std::vector<std::int64_t>>;

// The club identifiers, in the order the server returns them, from the club database handle
// (pkg::dbx::DB()). A failed query logs and gives an empty list; a row that cannot be read logs
// and ends the list there. Either way the list comes with the failure, so that the caller knows
// it is not the whole club list; an empty table is a success.
ClubList GetAllClubs();
ClubList GetAllClubs(lib::db::Database& db);

// Games per member of club `clubID` over rooms whose topictime lies in [start, end], from the
// game-record database handle (pkg::dbx::ZjDB()). Rooms without players (user 0 / NULL) are left
// out. A failed query logs and gives an empty map; a row that cannot be read logs and is
// skipped. The counts come with the first failure, so the caller knows they are incomplete.
lib::base::Partial<MemberCounts> GetWeekMonthData(std::int64_t clubID, std::string_view start,
                                                  std::string_view end);
lib::base::Partial<MemberCounts> GetWeekMonthData(lib::db::Database& db, std::int64_t clubID,
                                                  std::string_view start, std::string_view end);

// Which of kRoomIndex and kPlayerIndex the game-record database (pkg::dbx::ZjDB()) lacks, in that
// order. A table that is not there lacks its index too. When the indexes cannot be read, nothing
// is reported: the check only advises.
std::vector<IndexAdvice> MissingIndexes();
std::vector<IndexAdvice> MissingIndexes(lib::db::Database& db);

}  // namespace internal::models
