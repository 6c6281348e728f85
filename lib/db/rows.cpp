#include "lib/db/rows.h"

#include <charconv>

#include "lib/db/database.h"

namespace lib::db {

using lib::base::Error;
using lib::base::Result;

namespace rows_detail {

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) {
      return std::nullopt;
    }
  }
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return n;
}

}  // namespace rows_detail

std::string OneRow::Get(const std::string& name) const {
  auto it = find(name);
  return it == end() ? std::string() : it->second;
}

long OneRow::GetInt(const std::string& name) const {
  auto it = find(name);
  return it == end() ? 0 : Atoi(it->second);
}

std::int64_t OneRow::GetInt64(const std::string& name) const {
  auto it = find(name);
  return it == end() ? 0 : Atoi64(it->second);
}

Result<Results> Database::SelectArgs(std::string_view query,
                                     std::span<const lib::sql::Value> args) {
  auto rows = QueryArgs(query, args);
  if (!rows.Ok()) {
    return rows.Err();
  }
  auto columns = rows->Columns();
  if (!columns.Ok()) {
    (void)rows->Close();
    return columns.Err();
  }
  const std::vector<std::string>& names = *columns;
  // One set of holders for the whole result; each row copies out of them into its own texts.
  std::vector<lib::sql::Bytes> holders(names.size());
  std::vector<lib::sql::ScanDest> dests;
  dests.reserve(holders.size());
  for (lib::sql::Bytes& h : holders) {
    dests.emplace_back(&h);
  }
  Results results;
  while (rows->Next()) {
    if (Error err = rows->Scan(dests); !err.Ok()) {
      (void)rows->Close();
      return err;
    }
    OneRow row;
    row.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Same-named columns: the later one wins.
      row.insert_or_assign(names[i], std::string(holders[i].begin(), holders[i].end()));
    }
    results.push_back(std::move(row));
  }
  // A failure that ended the rows early is deliberately not reported: the rows read so far
  // are the answer, as callers of this library have always had it.
  (void)rows->Close();
  return results;
}

Result<OneRow> Database::SelectOneArgs(std::string_view query,
                                       std::span<const lib::sql::Value> args) {
  auto results = SelectArgs(query, args);
  if (!results.Ok()) {
    return results.Err();
  }
  if (results->empty()) {
    return OneRow();
  }
  return std::move(results->front());
}

}  // namespace lib::db
