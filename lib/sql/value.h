// Values that cross the SQL client: statement arguments, column values, nullable holders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace lib::sql {

using Bytes = std::vector<std::uint8_t>;

// A value in the client's own form. Drivers hand back column values as one of: std::monostate
// for NULL, std::int64_t (std::uint64_t only above the signed range) for integer columns, float
// or double for floating-point columns, Bytes for everything else (text, decimal, date and time
// in the server's text form, blobs). Arguments may also be bool or text (std::string).
using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, float, double, bool,
                           std::string, Bytes>;

inline bool IsNull(const Value& v) {
  return std::holds_alternative<std::monostate>(v);
}

// One callable made of several, for std::visit with one handler per alternative, each taking
// the alternative's own type: reordering Value cannot rebind a case, as an index would.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The value as text: bytes as they are, integers in decimal, floating point in its shortest
// round-trip form (exponent form below 1e-4 and from 1e6 on, as in 1.234567e+06), booleans as
// true/false, NULL as the empty text.
std::string AsText(const Value& v);

struct NullInt32 {
  std::int32_t Int32 = 0;
  bool Valid = false;  // false for NULL
};

struct NullInt64 {
  std::int64_t Int64 = 0;
  bool Valid = false;
};

struct NullFloat64 {
  double Float64 = 0;
  bool Valid = false;
};

struct NullString {
  std::string String;
  bool Valid = false;
};

// Description of one result column, as far as the driver can tell.
struct ColumnType {
  std::string Name;
  std::string DatabaseTypeName;  // upper case, e.g. "VARCHAR", "BIGINT", "DECIMAL"; may be empty
  bool Nullable = true;
  bool Unsigned = false;
  std::int64_t Length = 0;  // the server's display length; 0 when unknown
  int Decimals = 0;
};

// Turns one statement argument of any supported type into a Value: integers, floating point,
// bool, texts, Bytes, std::nullopt / nullptr for NULL, std::optional and the Null* holders.
template <class T>
Value ToValue(const T& arg) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return arg;
  } else if constexpr (std::is_same_v<U, bool>) {
    return arg;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return static_cast<std::int64_t>(arg);
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<std::uint64_t>(arg);
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(arg);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t> ||
                       std::is_same_v<U, std::monostate>) {
    return std::monostate{};
  } else if constexpr (std::is_same_v<U, Bytes>) {
    return arg;
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (arg == nullptr) {
      return std::monostate{};
    }
    return std::string(arg);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string(std::string_view(arg));
  } else if constexpr (std::is_same_v<U, NullInt32>) {
    return arg.Valid ? Value(std::int64_t{arg.Int32}) : Value();
  } else if constexpr (std::is_same_v<U, NullInt64>) {
    return arg.Valid ? Value(arg.Int64) : Value();
  } else if constexpr (std::is_same_v<U, NullFloat64>) {
    return arg.Valid ? Value(arg.Float64) : Value();
  } else if constexpr (std::is_same_v<U, NullString>) {
    return arg.Valid ? Value(arg.String) : Value();
  } else {
    static_assert(
        requires {
          arg.has_value();
          *arg;
        },
        "unsupported SQL argument type");
    return arg.has_value() ? ToValue(*arg) : Value();
  }
}

}  // namespace lib::sql
