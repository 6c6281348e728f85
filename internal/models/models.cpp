#include "internal/models/models.h"

#include <string>

#include "lib/logs/logger.h"
#include "lib/sql/sql.h"
#include "pkg/dbx/dbx.h"

namespace internal::models {

namespace {

const lib::base::Error& noHandle() {
  static const lib::base::Error* err = new lib::base::Error(
      "database handle is not open");  // never destroyed: workers may still read it at exit
  return *err;
}

void keepFirst(lib::base::Error* out, const lib::base::Error& err) {
  if (out != nullptr && out->Ok()) {
    *out = err;
  }
}

}  // namespace

std::vector<std::int64_t> GetAllClubs(lib::base::Error* err) {
  const auto db = pkg::dbx::DB();
  if (db == nullptr || db->DB == nullptr) {
    lib::logs::Errorf(kAllClubsQueryErrFormat, noHandle());
    keepFirst(err, noHandle());
    return {};
  }
  return GetAllClubs(*db, err);
}

std::vector<std::int64_t> GetAllClubs(lib::db::Database& db, lib::base::Error* err) {
  if (err != nullptr) {
    *err = {};
  }
  std::vector<std::int64_t> ids;
  auto rows = db.Query(kAllClubsSQL);
  if (!rows.Ok()) {
    if (lib::base::Is(rows.Err(), lib::sql::ErrNoRows())) {
      return ids;
    }
    lib::logs::Errorf(kAllClubsQueryErrFormat, rows.Err());
    keepFirst(err, rows.Err());
    return ids;
  }
  while (rows->Next()) {
    std::int64_t id = 0;
    if (const lib::base::Error scanErr = rows->Scan(&id); !scanErr.Ok()) {
      lib::logs::Errorf(kAllClubsScanErrFormat, scanErr);
      keepFirst(err, scanErr);
      break;
    }
    ids.push_back(id);
  }
  // A result cut off by a failing connection would otherwise pass for the whole list.
  if (const lib::base::Error nextErr = rows->Err(); !nextErr.Ok()) {
    lib::logs::Errorf(kAllClubsScanErrFormat, nextErr);
    keepFirst(err, nextErr);
  }
  (void)rows->Close();
  return ids;
}

MemberCounts GetWeekMonthData(std::int64_t clubID, std::string_view start, std::string_view end,
                              lib::base::Error* err) {
  const auto db = pkg::dbx::ZjDB();
  if (db == nullptr || db->DB == nullptr) {
    lib::logs::Errorf(kWeekMonthQueryErrFormat, kWeekMonthSQL, noHandle(), clubID, start, end);
    keepFirst(err, noHandle());
    return {};
  }
  return GetWeekMonthData(*db, clubID, start, end, err);
}

MemberCounts GetWeekMonthData(lib::db::Database& db, std::int64_t clubID, std::string_view start,
                              std::string_view end, lib::base::Error* err) {
  if (err != nullptr) {
    *err = {};
  }
  MemberCounts counts;
  auto rows = db.Query(kWeekMonthSQL, clubID, start, end);
  if (!rows.Ok()) {
    lib::logs::Errorf(kWeekMonthQueryErrFormat, kWeekMonthSQL, rows.Err(), clubID, start, end);
    keepFirst(err, rows.Err());
    return counts;
  }
  while (rows->Next()) {
    lib::sql::NullInt32 inning;
    lib::sql::NullInt64 userID;
    if (const lib::base::Error scanErr = rows->Scan(&inning, &userID); !scanErr.Ok()) {
      lib::logs::Errorf(kWeekMonthScanErrFormat, kWeekMonthSQL, scanErr, clubID, start, end);
      keepFirst(err, scanErr);
      continue;
    }
    const std::int64_t user = userID.Valid ? userID.Int64 : 0;
    if (user != 0) {
      counts[user] = inning.Valid ? inning.Int32 : 0;
    }
  }
  if (const lib::base::Error nextErr = rows->Err(); !nextErr.Ok()) {
    lib::logs::Errorf(kWeekMonthScanErrFormat, kWeekMonthSQL, nextErr, clubID, start, end);
    keepFirst(err, nextErr);
  }
  (void)rows->Close();
  return counts;
}

}  // namespace internal::models
