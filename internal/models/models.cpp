/*
 * Runs the job's MySQL reads and returns what was read together with the failure that cut it
 * short. Each query comes as a pair: the form without a database argument fetches the shared
 * handle and passes it to the form that does the work, which can also be called with a handle of
 * the caller's own. With no open handle the club and game queries log and return noHandle, while
 * the index check returns an empty list. Rows are walked with Next and Scan, and the result's own
 * Err is asked afterwards, because Next also ends the loop when the connection breaks.
 */
#include "internal/models/models.h"

#include <cctype>
#include <map>
#include <string>
#include <utility>

#include "lib/base/no_destructor.h"
#include "lib/logs/logger.h"
#include "lib/sql/sql.h"
#include "pkg/dbx/dbx.h"

namespace internal::models {

namespace {

// Never destroyed: workers may still report it while the process exits.
const lib::base::NoDestructor<lib::base::Error> noHandle("database handle is not open");

// Whether an index of `columns` (in order) leads with `leading` ("a, b"). Column names compare
// without regard to case, as MySQL compares them.
bool leadsWith(const std::vector<std::string>& columns, std::string_view leading) {
  // Columns {"ClubID", "TopicTime", "hashcode"} become "clubid, topictime, hashcode", which leads
  // with "clubid, topictime". `leading` itself is not folded, so it must be given in lower case.
  std::string joined;
  for (const std::string& column : columns) {
    joined += joined.empty() ? "" : ", ";
    for (const char c : column) {
      // std::tolower is undefined for negative values, which a plain char holding a non-ASCII byte
      // can have.
      joined += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // The separator after `leading` makes the match end on a whole column: "hashcode2, userid" does
  // not lead with "hashcode".
  return joined == leading || joined.starts_with(std::string(leading) + ", ");
}

}  // namespace

ClubList GetAllClubs() {
  const auto db = pkg::dbx::DB();
  if (db == nullptr || db->DB == nullptr) {
    lib::logs::Errorf(kAllClubsQueryErrFormat, *noHandle);
    return {.Err = *noHandle};
  }
  return GetAllClubs(*db);
}

ClubList GetAllClubs(lib::db::Database& db) {
  ClubList clubs;
  auto rows = db.Query(kAllClubsSQL);
  if (!rows.Ok()) {
    // Is also recognises the error inside a wrapping one; it must be tested before the logging
    // below, since an empty table is no failure.
    if (lib::base::Is(rows.Err(), lib::sql::ErrNoRows())) {
      return clubs;
    }
    lib::logs::Errorf(kAllClubsQueryErrFormat, rows.Err());
    clubs.Fail(rows.Err());
    return clubs;
  }
  while (rows->Next()) {
    std::int64_t id = 0;
    if (const lib::base::Error scanErr = rows->Scan(&id); !scanErr.Ok()) {
      lib::logs::Errorf(kAllClubsScanErrFormat, scanErr);
      clubs.Fail(scanErr);
      // The identifiers read so far stay in the list, next to the failure.
      break;
    }
    clubs.Value.push_back(id);
  }
  // A result cut off by a failing connection would otherwise pass for the whole list.
  if (const lib::base::Error nextErr = rows->Err(); !nextErr.Ok()) {
    lib::logs::Errorf(kAllClubsScanErrFormat, nextErr);
    clubs.Fail(nextErr);
  }
  (void)rows->Close();
  return clubs;
}

lib::base::Partial<MemberCounts> GetWeekMonthData(std::int64_t clubID, std::string_view start,
                                                  std::string_view end) {
  const auto db = pkg::dbx::ZjDB();
  if (db == nullptr || db->DB == nullptr) {
    lib::logs::Errorf(kWeekMonthQueryErrFormat, kWeekMonthSQL, *noHandle, clubID, start, end);
    return {.Err = *noHandle};
  }
  return GetWeekMonthData(*db, clubID, start, end);
}

lib::base::Partial<MemberCounts> GetWeekMonthData(lib::db::Database& db, std::int64_t clubID,
                                                  std::string_view start, std::string_view end) {
  lib::base::Partial<MemberCounts> counts;
  auto rows = db.Query(kWeekMonthSQL, clubID, start, end);
  if (!rows.Ok()) {
    lib::logs::Errorf(kWeekMonthQueryErrFormat, kWeekMonthSQL, rows.Err(), clubID, start, end);
    counts.Fail(rows.Err());
    return counts;
  }
  while (rows->Next()) {
    lib::sql::NullInt32 inning;
    lib::sql::NullInt64 userID;
    if (const lib::base::Error scanErr = rows->Scan(&inning, &userID); !scanErr.Ok()) {
      lib::logs::Errorf(kWeekMonthScanErrFormat, kWeekMonthSQL, scanErr, clubID, start, end);
      counts.Fail(scanErr);
      continue;
    }
    // The left join yields a NULL userid for rooms without players; folding NULL into 0 lets one
    // test drop both.
    const std::int64_t user = userID.Valid ? userID.Int64 : 0;
    if (user != 0) {
      // Assignment is enough, as the statement groups by userid and has already done the counting.
      counts.Value[user] = inning.Valid ? inning.Int32 : 0;
    }
  }
  if (const lib::base::Error nextErr = rows->Err(); !nextErr.Ok()) {
    lib::logs::Errorf(kWeekMonthScanErrFormat, kWeekMonthSQL, nextErr, clubID, start, end);
    counts.Fail(nextErr);
  }
  (void)rows->Close();
  return counts;
}

std::vector<IndexAdvice> MissingIndexes() {
  const auto db = pkg::dbx::ZjDB();
  if (db == nullptr || db->DB == nullptr) {
    return {};
  }
  return MissingIndexes(*db);
}

std::vector<IndexAdvice> MissingIndexes(lib::db::Database& db) {
  // (table, index) -> its columns in order
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> indexes;
  auto rows = db.Query(kIndexesSQL);
  // A no-row error means that there are no indexes, so it goes on with an empty map and both are
  // reported missing.
  if (!rows.Ok() && !lib::base::Is(rows.Err(), lib::sql::ErrNoRows())) {
    return {};
  }
  while (rows.Ok() && rows->Next()) {
    std::string table, index, column;
    if (!rows->Scan(&table, &index, &column).Ok()) {
      (void)rows->Close();
      return {};
    }
    // Appending keeps the index's column order only because the statement sorts by SEQ_IN_INDEX.
    indexes[{std::move(table), std::move(index)}].push_back(std::move(column));
  }
  if (rows.Ok()) {
    const bool complete = rows->Err().Ok();
    (void)rows->Close();
    // A partial list could make an existing index look missing, so it gives no advice at all.
    if (!complete) {
      return {};
    }
  }
  std::vector<IndexAdvice> missing;
  for (const IndexAdvice& advice : {kRoomIndex, kPlayerIndex}) {
    bool found = false;
    for (const auto& [name, columns] : indexes) {
      found = found || (name.first == advice.Table && leadsWith(columns, advice.Leading));
    }
    if (!found) {
      missing.push_back(advice);
    }
  }
  return missing;
}

}  // namespace internal::models
