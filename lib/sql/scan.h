// Scan holders: where Rows::Scan and Row::Scan put one column each.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/sql/value.h"

namespace lib::sql {

namespace scan_detail {

lib::base::Error ToBytes(void* dest, const Value& v);   // NULL: empty
lib::base::Error ToValue(void* dest, const Value& v);   // the value as it is
lib::base::Error ToString(void* dest, const Value& v);  // NULL: error
lib::base::Error ToBool(void* dest, const Value& v);
lib::base::Error ToDouble(void* dest, const Value& v);
lib::base::Error ToFloat(void* dest, const Value& v);
lib::base::Error ToNullInt32(void* dest, const Value& v);
lib::base::Error ToNullInt64(void* dest, const Value& v);
lib::base::Error ToNullFloat64(void* dest, const Value& v);
lib::base::Error ToNullString(void* dest, const Value& v);
// Integers: the value range-checked into [min, max] (signed) or [0, max] (unsigned).
lib::base::Result<std::int64_t> ToSigned(const Value& v, std::int64_t min, std::int64_t max,
                                         const char* typeName);
lib::base::Result<std::uint64_t> ToUnsigned(const Value& v, std::uint64_t max,
                                            const char* typeName);

template <class T>
constexpr const char* intName() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 1   ? "uint8"
           : sizeof(T) == 2 ? "uint16"
           : sizeof(T) == 4 ? "uint32"
                            : "uint64";
  }
}

template <class T>
lib::base::Error toInteger(void* dest, const Value& v) {
  auto n = [&] {
    if constexpr (std::is_signed_v<T>) {
      return ToSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                      intName<T>());
    } else {
      return ToUnsigned(v, std::numeric_limits<T>::max(), intName<T>());
    }
  }();
  if (!n.Ok()) {
    return n.Err();
  }
  *static_cast<T*>(dest) = static_cast<T>(*n);
  return {};
}

}  // namespace scan_detail

// One scan destination. Built implicitly from a pointer to a supported holder:
//   Bytes (a copy; empty for NULL), Value (the client's own form; monostate for NULL),
//   std::string, every integer type, bool, float, double (NULL is an error for these),
//   NullInt32, NullInt64, NullFloat64, NullString (Valid false for NULL).
// Numbers stored as text are parsed whole; out-of-range numbers are errors.
class ScanDest {
 public:
  template <class T>
  ScanDest(T* dest) : dest_(dest), assign_(pick<T>()) {}  // NOLINT: implicit by design

  lib::base::Error Assign(const Value& v) const { return assign_(dest_, v); }

 private:
  using AssignFn = lib::base::Error (*)(void*, const Value&);

  template <class T>
  static constexpr AssignFn pick() {
    if constexpr (std::is_same_v<T, Bytes>) {
      return &scan_detail::ToBytes;
    } else if constexpr (std::is_same_v<T, Value>) {
      return &scan_detail::ToValue;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return &scan_detail::ToString;
    } else if constexpr (std::is_same_v<T, bool>) {
      return &scan_detail::ToBool;
    } else if constexpr (std::is_same_v<T, double>) {
      return &scan_detail::ToDouble;
    } else if constexpr (std::is_same_v<T, float>) {
      return &scan_detail::ToFloat;
    } else if constexpr (std::is_same_v<T, NullInt32>) {
      return &scan_detail::ToNullInt32;
    } else if constexpr (std::is_same_v<T, NullInt64>) {
      return &scan_detail::ToNullInt64;
    } else if constexpr (std::is_same_v<T, NullFloat64>) {
      return &scan_detail::ToNullFloat64;
    } else if constexpr (std::is_same_v<T, NullString>) {
      return &scan_detail::ToNullString;
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
      return &scan_detail::toInteger<T>;
    } else {
      static_assert(sizeof(T) == 0, "unsupported scan destination type");
      return nullptr;
    }
  }

  void* dest_;
  AssignFn assign_;
};

}  // namespace lib::sql
