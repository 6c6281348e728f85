// Printf-style formatting with the verbs of the system's message texts: %v %+v %s %d %q %x %X
// %t %c %f %e %g %%, widths, precision and the flags - + 0 #. Values print as follows:
//   numbers in decimal, booleans as true/false, texts unchanged, errors as their message
//   (a success as <nil>), lists as [a b], maps as map[k:v k:v] with keys ascending, absent
//   references as <nil>, records with a field table as {v v} or, under %+v, {Name:v Name:v},
//   a present reference to a record at the top level as &{...}, types with String() by it.
// Secret fields of a record print as a fixed mask (or empty when empty).
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/fields.h"
#include "lib/base/type_traits.h"

namespace lib::base {

inline constexpr std::string_view kSecretMask = "******";

struct FormatSpec {
  char verb = 'v';
  bool plus = false;   // %+v: field names; %+d: sign
  bool minus = false;  // pad on the right
  bool zero = false;   // pad numbers with zeros
  bool sharp = false;  // %#x: 0x prefix
  bool space = false;
  int width = -1;
  int precision = -1;
  int depth = 0;  // nesting level: references below the top print as addresses
};

namespace format_detail {

void AppendInteger(std::string& out, std::uint64_t magnitude, bool negative,
                   const FormatSpec& style, std::string_view typeName);
void AppendFloat(std::string& out, double value, bool isFloat32, const FormatSpec& style);
void AppendText(std::string& out, std::string_view text, const FormatSpec& style);
void AppendBool(std::string& out, bool value, const FormatSpec& style);
void AppendPointer(std::string& out, const void* p, const FormatSpec& style);
void AppendBadVerb(std::string& out, const FormatSpec& style, std::string_view typeName,
                   std::string_view valueText);
// Quotes as a Go string literal: escapes for control characters, invalid UTF-8 and non-printable
// characters; printable Unicode is kept.
void AppendQuoted(std::string& out, std::string_view text);
// Pads `body` (already formatted) to style.width characters.
void Pad(std::string& out, std::string_view body, const FormatSpec& style, bool numeric);

template <class T>
concept TextLike =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept Sequence = !TextLike<T> && requires(const T& v) {
  std::begin(v);
  std::end(v);
  typename T::value_type;
};

template <class T>
constexpr std::string_view IntegerTypeName() {
  if constexpr (std::is_same_v<T, std::int8_t>)
    return "int8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "int16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "uint32";
  else if constexpr (std::is_signed_v<T>)
    return "int64";
  else
    return "uint64";
}

}  // namespace format_detail

// Appends `value` formatted under `style`. Overload by providing `FormatValue` for your own type
// (found by argument-dependent lookup), or give the type a field table or a String() method.
template <class T>
void FormatValue(std::string& out, const T& value, const FormatSpec& style);

namespace format_detail {

template <class T>
void formatRecord(std::string& out, const T& record, const FormatSpec& style) {
  std::string body = "{";
  bool first = true;
  FormatSpec inner = style;
  inner.width = -1;
  inner.precision = -1;
  inner.minus = inner.zero = false;
  inner.depth = style.depth + 1;
  ForEachField(record, [&](const auto& field, const auto& member) {
    if (!first) {
      body += ' ';
    }
    first = false;
    if (style.plus) {
      body += field.name;
      body += ':';
    }
    if (field.secret) {
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (TextLike<M>) {
        if (!std::string_view(member).empty()) {
          body += kSecretMask;
        }
      } else {
        body += kSecretMask;
      }
      return;
    }
    FormatValue(body, member, inner);
  });
  body += '}';
  Pad(out, body, style, false);
}

template <class Seq>
void formatSequence(std::string& out, const Seq& seq, const FormatSpec& style) {
  using V = std::remove_cvref_t<decltype(*std::begin(seq))>;
  if constexpr (std::is_same_v<V, unsigned char> || std::is_same_v<V, std::byte>) {
    if (style.verb == 's' || style.verb == 'x' || style.verb == 'X' || style.verb == 'q') {
      std::string bytes;
      for (const auto& b : seq) {
        bytes.push_back(static_cast<char>(b));
      }
      AppendText(out, bytes, style);
      return;
    }
  }
  std::string body = "[";
  FormatSpec inner = style;
  inner.width = -1;
  inner.depth = style.depth + 1;
  bool first = true;
  for (const auto& item : seq) {
    if (!first) {
      body += ' ';
    }
    first = false;
    FormatValue(body, item, inner);
  }
  body += ']';
  Pad(out, body, style, false);
}

template <class M>
void formatMap(std::string& out, const M& map, const FormatSpec& style) {
  using K = typename M::key_type;
  std::vector<std::pair<const K*, const typename M::mapped_type*>> entries;
  entries.reserve(map.size());
  for (const auto& [k, v] : map) {
    entries.emplace_back(&k, &v);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::string body = "map[";
  FormatSpec inner = style;
  inner.width = -1;
  inner.depth = style.depth + 1;
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) {
      body += ' ';
    }
    first = false;
    FormatValue(body, *k, inner);
    body += ':';
    FormatValue(body, *v, inner);
  }
  body += ']';
  Pad(out, body, style, false);
}

template <class P>
void formatReference(std::string& out, const P& p, const FormatSpec& style) {
  if (!p) {
    Pad(out, "<nil>", style, false);
    return;
  }
  using T = std::remove_cvref_t<decltype(*p)>;
  if (style.depth == 0 && (style.verb == 'v' || style.verb == 's')) {
    if constexpr (Record<T> || Sequence<T> || IsMap<T>::value) {
      std::string body = "&";
      FormatSpec inner = style;
      inner.width = -1;
      FormatValue(body, *p, inner);
      Pad(out, body, style, false);
      return;
    }
  }
  // Below the top level Go prints the address, not the content.
  AppendPointer(out, static_cast<const void*>(std::to_address(p)), style);
}

}  // namespace format_detail

template <class T>
void FormatValue(std::string& out, const T& value, const FormatSpec& style) {
  using namespace format_detail;
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    AppendBool(out, value, style);
  } else if constexpr (std::is_same_v<V, char>) {
    AppendText(out, std::string_view(&value, 1), style);
  } else if constexpr (std::is_integral_v<V>) {
    if constexpr (std::is_signed_v<V>) {
      const bool negative = value < 0;
      const std::uint64_t magnitude = negative
                                          ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                          : static_cast<std::uint64_t>(value);
      AppendInteger(out, magnitude, negative, style, IntegerTypeName<V>());
    } else {
      AppendInteger(out, static_cast<std::uint64_t>(value), false, style, IntegerTypeName<V>());
    }
  } else if constexpr (std::is_enum_v<V> && !HasString<V>) {
    FormatValue(out, static_cast<std::underlying_type_t<V>>(value), style);
  } else if constexpr (std::is_floating_point_v<V>) {
    AppendFloat(out, static_cast<double>(value), std::is_same_v<V, float>, style);
  } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
    Pad(out, "<nil>", style, false);
  } else if constexpr (std::is_same_v<V, Error>) {
    if (value.Ok()) {
      Pad(out, "<nil>", style, false);
    } else {
      AppendText(out, value.Message(), style);
    }
  } else if constexpr (TextLike<V>) {
    AppendText(out, std::string_view(value), style);
  } else if constexpr (HasString<V>) {
    AppendText(out, std::string(value.String()), style);
  } else if constexpr (IsSmartPtr<V>::value || std::is_pointer_v<V>) {
    formatReference(out, value, style);
  } else if constexpr (IsOptional<V>::value) {
    if (!value.has_value()) {
      Pad(out, "<nil>", style, false);
    } else {
      FormatValue(out, *value, style);
    }
  } else if constexpr (Record<V>) {
    formatRecord(out, value, style);
  } else if constexpr (IsMap<V>::value) {
    formatMap(out, value, style);
  } else if constexpr (Sequence<V>) {
    formatSequence(out, value, style);
  } else {
    static_assert(sizeof(V) == 0, "no formatting for this type: give it Fields() or String()");
  }
}

// One argument of Sprintf, type-erased; it refers to the caller's value, so it lives only for
// the duration of the call.
class FormatArg {
 public:
  template <class T>
  FormatArg(const T& value)  // NOLINT: implicit by design
      : value_(static_cast<const void*>(&value)),
        format_([](std::string& out, const void* p, const FormatSpec& style) {
          FormatValue(out, *static_cast<const T*>(p), style);
        }),
        isText_(format_detail::TextLike<T>) {}

  void Format(std::string& out, const FormatSpec& style) const { format_(out, value_, style); }
  bool IsText() const { return isText_; }

 private:
  const void* value_;
  void (*format_)(std::string&, const void*, const FormatSpec&);
  bool isText_;
};

void AppendFormatted(std::string& out, std::string_view format, std::span<const FormatArg> args);
void AppendJoined(std::string& out, std::span<const FormatArg> args);

// Fills `format` with `args`, Go style: a missing argument shows as %!v(MISSING), an unknown verb
// for its type as %!d(string=x), extra arguments as %!(EXTRA ...).
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  const std::array<FormatArg, sizeof...(Args)> erased{FormatArg(args)...};
  AppendFormatted(out, format, erased);
  return out;
}

// The values in their default form, with a blank between two neighbours only when neither is a
// text.
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  const std::array<FormatArg, sizeof...(Args)> erased{FormatArg(args)...};
  AppendJoined(out, erased);
  return out;
}

}  // namespace lib::base
