// Filling a list of records from a query's rows, matching each result column to the record field
// that declares that column name under its `sql` annotation in the record's field table:
//
//   struct Member {
//     std::int64_t Uid = 0;
//     std::string Name;
//     static constexpr auto Fields() {
//       return std::tuple{lib::base::Field{"Uid", &Member::Uid, R"(sql:"uid")"},
//                         lib::base::Field{"Name", &Member::Name, R"(sql:"name")"}};
//     }
//   };
//   std::vector<Member> members;
//   Error err = db.Query2("SELECT uid, name FROM member WHERE club = ?", &members, clubId);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/fields.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace lib::db::mapping {

inline constexpr char kNotPointer[] = "is not pointer";
inline constexpr char kNotSlicePointer[] = "is not slice pointer";
inline constexpr char kNotStructSlicePointer[] = "is not struct slice pointer";

template <class T>
struct VectorElement {
  static constexpr bool kIsVector = false;
};
template <class T, class A>
struct VectorElement<std::vector<T, A>> {
  static constexpr bool kIsVector = true;
  using Type = T;
};

// Which destination rule D breaks, or the empty text. Only a null pointer can break a rule at
// run time; every other case is a type the compiler rejects (see Database::Query2).
template <class D>
constexpr std::string_view DestinationError() {
  if constexpr (!std::is_pointer_v<D>) {
    return kNotPointer;
  } else if constexpr (!VectorElement<std::remove_cv_t<std::remove_pointer_t<D>>>::kIsVector) {
    return kNotSlicePointer;
  } else if constexpr (std::is_const_v<std::remove_pointer_t<D>>) {
    return kNotPointer;  // nothing could be stored through it
  } else {
    using E = typename VectorElement<std::remove_pointer_t<D>>::Type;
    if constexpr (!std::is_class_v<E> || !lib::base::Record<E>) {
      return kNotStructSlicePointer;
    } else {
      return {};
    }
  }
}

// Conversions of one column value into one field. NULL is std::monostate.
void SetBool(bool& field, const lib::sql::Value& v);
void SetText(std::string& field, const lib::sql::Value& v);
void SetBytes(lib::sql::Bytes& field, const lib::sql::Value& v);
// False when the text does not parse (the field is then left as it is).
bool ParseSigned(const lib::sql::Value& v, std::int64_t& out);
bool ParseUnsigned(const lib::sql::Value& v, std::uint64_t& out);
bool ParseFloat(const lib::sql::Value& v, double& out);

template <class M>
void SetField(M& field, const lib::sql::Value& v) {
  if constexpr (std::is_same_v<M, bool>) {
    SetBool(field, v);
  } else if constexpr (std::is_integral_v<M>) {
    // Wider values keep their low-order bits: 300 into 8 bits is 44. (std::uintptr_t is one of
    // the unsigned widths here, not a kind of its own, so it is filled like them.)
    if (lib::sql::IsNull(v)) {
      field = 0;
    } else if constexpr (std::is_signed_v<M>) {
      if (std::int64_t n = 0; ParseSigned(v, n)) {
        field = static_cast<M>(n);
      }
    } else {
      if (std::uint64_t n = 0; ParseUnsigned(v, n)) {
        field = static_cast<M>(n);
      }
    }
  } else if constexpr (std::is_floating_point_v<M>) {
    if (lib::sql::IsNull(v)) {
      field = 0;
    } else if (double d = 0; ParseFloat(v, d)) {
      field = static_cast<M>(d);
    }
  } else if constexpr (std::is_same_v<M, std::string>) {
    SetText(field, v);
  } else if constexpr (std::is_same_v<M, lib::sql::Bytes>) {
    SetBytes(field, v);
  }
  // Any other kind (a nested record, a pointer, a map, a time) keeps its zero value.
}

// Field setters by column name, built once per call. Of two fields that declare the same column,
// the later one wins and the earlier is never filled.
template <lib::base::Record T>
std::unordered_map<std::string_view, std::function<void(T&, const lib::sql::Value&)>>
ColumnSetters() {
  std::unordered_map<std::string_view, std::function<void(T&, const lib::sql::Value&)>> setters;
  lib::base::ForEachField<T>([&](const auto& field) {
    const auto column = lib::base::LookupTag(field.tags, "sql");
    if (!column || column->empty()) {
      return;
    }
    const auto member = field.member;
    setters.insert_or_assign(
        *column, [member](T& record, const lib::sql::Value& v) { SetField(record.*member, v); });
  });
  return setters;
}

// `runQuery` gives the rows; `dest` is replaced only when the whole result was read.
template <lib::base::Record T, class RunQuery>
lib::base::Error Query2(std::vector<T>* dest, RunQuery&& runQuery) {
  if (dest == nullptr) {
    return lib::base::Error(kNotPointer);
  }
  const auto setters = ColumnSetters<T>();
  lib::base::Result<lib::sql::Rows> rows = runQuery();
  if (!rows.Ok()) {
    return rows.Err();
  }
  auto columns = rows->Columns();
  if (!columns.Ok()) {
    (void)rows->Close();
    return columns.Err();
  }
  // Exact, case-sensitive names; a column no field declares is skipped.
  std::vector<const std::function<void(T&, const lib::sql::Value&)>*> byColumn;
  byColumn.reserve(columns->size());
  for (const std::string& name : *columns) {
    auto it = setters.find(name);
    byColumn.push_back(it == setters.end() ? nullptr : &it->second);
  }
  std::vector<lib::sql::Value> holders(byColumn.size());
  std::vector<lib::sql::ScanDest> dests;
  dests.reserve(holders.size());
  for (lib::sql::Value& h : holders) {
    dests.emplace_back(&h);
  }
  std::vector<T> records;
  records.reserve(50);
  while (rows->Next()) {
    if (lib::base::Error err = rows->Scan(dests); !err.Ok()) {
      (void)rows->Close();
      return err;
    }
    T record{};
    for (std::size_t i = 0; i < byColumn.size(); ++i) {
      if (byColumn[i] != nullptr) {
        (*byColumn[i])(record, holders[i]);
      }
    }
    records.push_back(std::move(record));
  }
  // As with Select, a failure that ends the rows early is not reported: what was read is
  // delivered.
  (void)rows->Close();
  *dest = std::move(records);
  return {};
}

}  // namespace lib::db::mapping
