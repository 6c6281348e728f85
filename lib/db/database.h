// The database access library's handle on one SQL connection pool, and its plain statements.
// Statement texts go to the pool unchanged; "?" placeholders are filled by the arguments in
// order (bound by the driver, never spliced). Nothing here logs, retries or wraps an error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/db/library.h"
#include "lib/db/mapping.h"
#include "lib/db/rows.h"
#include "lib/sql/sql.h"

namespace lib::db {

// Shared by many threads at once: safety comes from the pool, each statement runs on a
// connection of its own. The caller stores an opened pool in DB; statements on a handle
// without one are a caller error.
struct Database {
  std::string Type;                    // a free label; nothing reads it
  std::shared_ptr<lib::sql::Pool> DB;  // owned once stored: Close closes it

  // Closes the pool; its error is discarded. Later statements fail with the pool's
  // closed-pool error.
  void Close();

  // A statement that returns no rows: the pool's result and error unchanged.
  template <class... A>
  lib::base::Result<lib::sql::ExecResult> Exec(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return ExecArgs(query, values);
  }
  // A statement that returns rows. The caller owns the cursor and closes it.
  template <class... A>
  lib::base::Result<lib::sql::Rows> Query(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return QueryArgs(query, values);
  }
  // At most one row; every error, no row included, comes from the row's Scan.
  template <class... A>
  lib::sql::Row QueryRow(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return QueryRowArgs(query, values);
  }
  // Exec, then the last inserted id; -1 with the error when either step fails.
  template <class... A>
  std::pair<std::int64_t, lib::base::Error> Insert(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return InsertArgs(query, values).ToPair(-1);
  }
  // Exec, then the number of rows affected; -1 with the error when either step fails.
  template <class... A>
  std::pair<std::int64_t, lib::base::Error> Update(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return UpdateArgs(query, values).ToPair(-1);
  }
  // Exactly Update.
  template <class... A>
  std::pair<std::int64_t, lib::base::Error> Delete(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return UpdateArgs(query, values).ToPair(-1);
  }

  // Every row as a map of column name to text (rows.h). On failure no rows at all.
  template <class... A>
  lib::base::Result<Results> Select(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return SelectArgs(query, values);
  }
  // The first row of Select, or an empty map when there is none.
  template <class... A>
  lib::base::Result<OneRow> SelectOne(std::string_view query, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return SelectOneArgs(query, values);
  }

  // Replaces *dest by one record per row, fields matched by their `sql` annotations
  // (mapping.h); on failure *dest is untouched. A null dest gives "is not pointer". A dest that
  // is no pointer, points to no vector, or to a vector of anything but records with a field
  // table is a type error caught here at compile time, so it has no run-time path.
  template <class D, class... A>
  lib::base::Error Query2(std::string_view query, D dest, const A&... args) {
    constexpr std::string_view problem = mapping::DestinationError<D>();
    static_assert(problem != mapping::kNotPointer, "is not pointer");
    static_assert(problem != mapping::kNotSlicePointer, "is not slice pointer");
    static_assert(problem != mapping::kNotStructSlicePointer, "is not struct slice pointer");
    if constexpr (problem.empty()) {
      const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
      return mapping::Query2(dest, [&] { return QueryArgs(query, values); });
    } else {
      return lib::base::Error(std::string(problem));
    }
  }

  // Stored procedures: each runs "EXEC name ?,?,..." with one "?" per argument (proc.cpp).
  // "?" count times, comma-separated; empty for 0 or less.
  static std::string GetProcPlaceholder(int count);
  // Exec; the last inserted id, else the rows affected when the driver cannot tell the id; 0
  // with the error when the statement or the rows-affected question fails.
  template <class... A>
  std::pair<std::int64_t, lib::base::Error> ExecProc(std::string_view name, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return ExecProcArgs(name, values).ToPair(0);
  }
  template <class... A>
  lib::base::Error GetExecProcErr(std::string_view name, const A&... args) {
    return ExecProc(name, args...).second;
  }
  template <class... A>
  lib::base::Result<lib::sql::Rows> ProcQuery(std::string_view name, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return QueryArgs(ProcStatement(name, values.size()), values);
  }
  template <class... A>
  lib::sql::Row ProcQueryRow(std::string_view name, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return QueryRowArgs(ProcStatement(name, values.size()), values);
  }
  // A procedure answering one row of (status, message); every failure gives -99 and the
  // error's message.
  template <class... A>
  std::pair<long, std::string> ProcStatus(std::string_view name, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return ProcStatusArgs(name, values);
  }
  template <class... A>
  lib::base::Result<Results> ProcSelect(std::string_view name, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return SelectArgs(ProcStatement(name, values.size()), values);
  }
  template <class... A>
  lib::base::Result<OneRow> ProcSelectOne(std::string_view name, const A&... args) {
    const std::array<lib::sql::Value, sizeof...(A)> values{lib::sql::ToValue(args)...};
    return SelectOneArgs(ProcStatement(name, values.size()), values);
  }
  // "EXEC " + name + " " + the placeholders; the name goes in as it is.
  static std::string ProcStatement(std::string_view name, std::size_t argCount);

  // Hands the statement to the process's deferred-statement queue (queue.h) and returns at
  // once; its outcome is discarded. The queued statement holds a copy of this handle, so the
  // pool stays alive until it has run.
  template <class... A>
  void Queue(std::string_view query, const A&... args) {
    QueueArgs(query, {lib::sql::ToValue(args)...});
  }

  lib::base::Result<lib::sql::ExecResult> ExecArgs(std::string_view query,
                                                   std::span<const lib::sql::Value> args);
  lib::base::Result<lib::sql::Rows> QueryArgs(std::string_view query,
                                              std::span<const lib::sql::Value> args);
  lib::sql::Row QueryRowArgs(std::string_view query, std::span<const lib::sql::Value> args);
  lib::base::Result<std::int64_t> InsertArgs(std::string_view query,
                                             std::span<const lib::sql::Value> args);
  lib::base::Result<std::int64_t> UpdateArgs(std::string_view query,
                                             std::span<const lib::sql::Value> args);
  lib::base::Result<Results> SelectArgs(std::string_view query,
                                        std::span<const lib::sql::Value> args);
  lib::base::Result<OneRow> SelectOneArgs(std::string_view query,
                                          std::span<const lib::sql::Value> args);
  lib::base::Result<std::int64_t> ExecProcArgs(std::string_view name,
                                               std::span<const lib::sql::Value> args);
  std::pair<long, std::string> ProcStatusArgs(std::string_view name,
                                              std::span<const lib::sql::Value> args);
  void QueueArgs(std::string_view query, std::vector<lib::sql::Value> args);
};

}  // namespace lib::db
