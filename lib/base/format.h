// Printf-style formatting with the verbs of the system's message texts: %v %+v %s %d %q %x %X
// %t %c %f %e %g %%, widths, precision and the flags - + 0 #. Values print as follows:
//   numbers in decimal, booleans as true/false, texts unchanged, errors as their message
//   (a success as <nil>), lists as [a b], maps as map[k:v k:v] with keys ascending, absent
//   references as <nil>, records with a field table as {v v} or, under %+v, {Name:v Name:v},
//   a present reference to a record at the top level as &{...}, types with String() by it.
// Secret fields of a record print as a fixed mask (or empty when empty).
// A constant format is checked against its arguments' types when the call is compiled (see
// CheckedFormat); a format made at run time goes through RuntimeFormat, unchecked.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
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

// Reads the directive whose '%' is just before format[i] into `style`: flags, width, precision
// and the verb, one whole character whatever it is; `i` ends past the verb. False when the
// format ends first. A width or precision too large for an int reads as INT_MAX. The one reader
// of directives, for printing and for the compile-time check alike.
constexpr bool ReadDirective(std::string_view format, std::size_t& i, FormatSpec& style) {
  for (; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '-') {
      style.minus = true;
      style.zero = false;
    } else if (c == '+') {
      style.plus = true;
    } else if (c == '0') {
      style.zero = !style.minus;
    } else if (c == '#') {
      style.sharp = true;
    } else if (c == ' ') {
      style.space = true;
    } else {
      break;
    }
  }
  auto readNumber = [&](int& target) {
    if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      constexpr int kLargest = std::numeric_limits<int>::max();
      target = 0;
      for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
        const int digit = format[i] - '0';
        target = target > (kLargest - digit) / 10 ? kLargest : target * 10 + digit;
      }
    }
  };
  readNumber(style.width);
  if (i < format.size() && format[i] == '.') {
    ++i;
    style.precision = 0;
    readNumber(style.precision);
  }
  if (i >= format.size()) {
    return false;
  }
  style.verb = format[i++];
  return true;
}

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

// Compile-time checking of formats. A format that is a constant expression is matched against
// the types of its arguments where the call is compiled, the way std::format_string does: every
// directive must parse, every verb must be one the formatter has and one under which its
// argument prints (not as a %!d(string=x) marker), and verbs and arguments must be as many.

// A format known only at run time. It is not checked: what does not fit prints as the markers
// %!d(string=x), %!v(MISSING), %!(EXTRA ...).
struct RuntimeFormat {
  explicit constexpr RuntimeFormat(std::string_view format) : text(format) {}
  std::string_view text;
};

namespace format_detail {

// The verbs the formatter has, one bit each in a VerbSet.
using KnownVerbs = std::integer_sequence<char, 'v', 's', 'd', 'q', 'x', 'X', 't', 'c', 'f', 'F',
                                         'e', 'E', 'g', 'G', 'o', 'b'>;
using VerbSet = std::uint32_t;

template <char... Verbs>
constexpr VerbSet verbBit(char verb, std::integer_sequence<char, Verbs...>) {
  VerbSet bit = 1;
  VerbSet found = 0;
  ((found |= verb == Verbs ? bit : 0, bit <<= 1), ...);
  return found;
}

// 0 for a character that is no verb.
constexpr VerbSet VerbBit(char verb) {
  return verbBit(verb, KnownVerbs{});
}

constexpr VerbSet Verbs(std::string_view verbs) {
  VerbSet set = 0;
  for (const char verb : verbs) {
    set |= VerbBit(verb);
  }
  return set;
}

inline constexpr VerbSet kAnyVerb = (VerbSet{1} << KnownVerbs::size()) - 1;
inline constexpr VerbSet kTextVerbs = Verbs("vsqxX");
inline constexpr VerbSet kIntegerVerbs = Verbs("vdxXobcq");
inline constexpr VerbSet kFloatVerbs = Verbs("vfFeEgG");

// The verbs under which FormatValue prints a T, branch for branch. `Top` is false inside a
// record, list or map, where references print as addresses whatever the verb.
template <class T, bool Top = true>
constexpr VerbSet VerbsFor() {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return Verbs("vt");
  } else if constexpr (std::is_same_v<V, char>) {
    return kTextVerbs;
  } else if constexpr (std::is_integral_v<V>) {
    return kIntegerVerbs;
  } else if constexpr (std::is_enum_v<V> && !HasString<V>) {
    return VerbsFor<std::underlying_type_t<V>>();
  } else if constexpr (std::is_floating_point_v<V>) {
    return kFloatVerbs;
  } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
    return Verbs("v");
  } else if constexpr (std::is_same_v<V, Error> || TextLike<V> || HasString<V>) {
    return kTextVerbs;
  } else if constexpr (IsSmartPtr<V>::value || std::is_pointer_v<V>) {
    if constexpr (!Top || std::is_void_v<std::remove_pointer_t<V>>) {
      return kAnyVerb;
    } else {
      // %v and %s show a record, list or map behind it as &{...}, the verb applying inside.
      using P = std::remove_cvref_t<decltype(*std::declval<const V&>())>;
      if constexpr (Record<P> || Sequence<P> || IsMap<P>::value) {
        return Verbs("v") | (VerbsFor<P>() & Verbs("s"));
      } else {
        return Verbs("v");
      }
    }
  } else if constexpr (IsOptional<V>::value) {
    return VerbsFor<typename V::value_type, Top>();
  } else if constexpr (Record<V>) {
    VerbSet set = kAnyVerb;
    ForEachField<V>([&](const auto& field) {
      if (!field.secret) {  // the mask prints under any verb
        set &= VerbsFor<typename std::remove_cvref_t<decltype(field)>::Type, false>();
      }
    });
    return set;
  } else if constexpr (IsMap<V>::value) {
    return VerbsFor<typename V::key_type, false>() & VerbsFor<typename V::mapped_type, false>();
  } else if constexpr (Sequence<V>) {
    using E = std::remove_cvref_t<decltype(*std::begin(std::declval<const V&>()))>;
    if constexpr (std::is_same_v<E, unsigned char> || std::is_same_v<E, std::byte>) {
      return VerbsFor<E, false>() | Verbs("sqxX");  // bytes print as a text under these
    } else {
      return VerbsFor<E, false>();
    }
  } else {
    return kAnyVerb;  // a FormatValue of the type's own decides
  }
}

enum class FormatProblem {
  kNone,
  kNoVerb,           // the format ends inside a directive: "%", "%-5"
  kUnknownVerb,      // a verb the formatter does not have: %p, %w, a non-ASCII byte
  kArgumentWidth,    // '*': a width or precision taken from an argument
  kTooLarge,         // a width or precision over a million
  kSharpFlag,        // '#' (0x prefix) with a verb other than x or X
  kMissingArgument,  // a verb after the last argument
  kVerbDoesNotFit,   // an argument that does not print under its verb
  kExtraArgument,    // an argument after the last verb
};

struct FormatCheck {
  FormatProblem problem = FormatProblem::kNone;
  std::size_t argument = 0;  // the argument concerned, 1 for the first after the format
  char verb = 0;             // the verb concerned

  friend bool operator==(const FormatCheck&, const FormatCheck&) = default;
};

// The first problem of `format` for arguments that print under the verbs `accepted` (one set per
// argument), its directives read by the formatter's own ReadDirective.
constexpr FormatCheck CheckFormat(std::string_view format, std::span<const VerbSet> accepted) {
  // As in Go: a larger width is surely a mistake, and the formatter keeps it in an int.
  constexpr int kMaxNumber = 1'000'000;
  std::size_t next = 0;  // index of the argument the next verb takes
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i++] != '%') {
      continue;
    }
    FormatSpec style;
    if (!ReadDirective(format, i, style)) {
      return {FormatProblem::kNoVerb, next + 1, 0};
    }
    const char verb = style.verb;
    if (std::max(style.width, style.precision) > kMaxNumber) {
      return {FormatProblem::kTooLarge, next + 1, verb};
    }
    if (verb == '%') {
      continue;
    }
    if (verb == '*') {
      return {FormatProblem::kArgumentWidth, next + 1, verb};
    }
    const VerbSet bit = VerbBit(verb);
    if (bit == 0) {
      return {FormatProblem::kUnknownVerb, next + 1, verb};
    }
    if (style.sharp && verb != 'x' && verb != 'X') {
      return {FormatProblem::kSharpFlag, next + 1, verb};
    }
    if (next >= accepted.size()) {
      return {FormatProblem::kMissingArgument, next + 1, verb};
    }
    if ((accepted[next] & bit) == 0) {
      return {FormatProblem::kVerbDoesNotFit, next + 1, verb};
    }
    ++next;
  }
  if (next < accepted.size()) {
    return {FormatProblem::kExtraArgument, next + 1, 0};
  }
  return {};
}

}  // namespace format_detail

// What a format problem looks like in the compiler's output: the consteval check calls one of
// these, and since none is constexpr, the call is the error, its name and template arguments the
// message, e.g. "call to non-'constexpr' function 'void lib::base::format_error::
// argument_does_not_fit_verb() [with int Argument = 2; char Verb = 'd'; Type = char [3]]'".
// Arguments count from 1, the first after the format. Never defined.
// NOLINTBEGIN(readability-identifier-naming): the names are meant to be read as sentences.
namespace format_error {

template <int Argument, char Verb, class Type>
void argument_does_not_fit_verb();
template <int Argument, char Verb>
void no_argument_left_for_verb();
template <int Argument, class Type>
void argument_has_no_verb();
template <char Verb>
void unknown_verb();
template <char Verb>
void flag_sharp_needs_verb_x_or_X();
void unknown_verb_is_not_printable_ascii();
void format_ends_inside_a_directive();
void width_or_precision_from_an_argument_is_not_supported();
void width_or_precision_over_a_million();

}  // namespace format_error
// NOLINTEND(readability-identifier-naming)

namespace format_detail {

// The reports turn the values of a FormatCheck into template arguments, one candidate each.

template <int Argument, class Type, char... Verbs>
consteval void reportVerbDoesNotFit(char verb, std::integer_sequence<char, Verbs...>) {
  ((verb == Verbs ? format_error::argument_does_not_fit_verb<Argument, Verbs, Type>() : void()),
   ...);
}

template <int Argument, char... Verbs>
consteval void reportMissingArgument(char verb, std::integer_sequence<char, Verbs...>) {
  ((verb == Verbs ? format_error::no_argument_left_for_verb<Argument, Verbs>() : void()), ...);
}

template <char... Verbs>
consteval void reportSharpFlag(char verb, std::integer_sequence<char, Verbs...>) {
  ((verb == Verbs ? format_error::flag_sharp_needs_verb_x_or_X<Verbs>() : void()), ...);
}

template <char... Printable>
consteval void reportUnknownVerb(char verb, std::integer_sequence<char, Printable...>) {
  ((verb == Printable + ' ' ? format_error::unknown_verb<Printable + ' '>() : void()), ...);
  if (verb < ' ' || verb > '~') {
    format_error::unknown_verb_is_not_printable_ascii();
  }
}

template <int Argument, class Type>
consteval void reportArgument(const FormatCheck& check) {
  if (check.problem == FormatProblem::kExtraArgument) {
    format_error::argument_has_no_verb<Argument, Type>();
  } else {
    reportVerbDoesNotFit<Argument, Type>(check.verb, KnownVerbs{});
  }
}

template <class... Args, std::size_t... I>
consteval void reportArgument(const FormatCheck& check, std::index_sequence<I...>) {
  ((check.argument == I + 1 ? reportArgument<static_cast<int>(I) + 1, Args>(check) : void()), ...);
}

template <class... Args>
consteval void report(const FormatCheck& check) {
  switch (check.problem) {
    case FormatProblem::kNone:
      return;
    case FormatProblem::kNoVerb:
      format_error::format_ends_inside_a_directive();
      return;
    case FormatProblem::kUnknownVerb:
      reportUnknownVerb(check.verb, std::make_integer_sequence<char, '~' - ' ' + 1>{});
      return;
    case FormatProblem::kArgumentWidth:
      format_error::width_or_precision_from_an_argument_is_not_supported();
      return;
    case FormatProblem::kTooLarge:
      format_error::width_or_precision_over_a_million();
      return;
    case FormatProblem::kSharpFlag:
      reportSharpFlag(check.verb, KnownVerbs{});
      return;
    case FormatProblem::kMissingArgument:
      reportMissingArgument<sizeof...(Args) + 1>(check.verb, KnownVerbs{});
      return;
    case FormatProblem::kVerbDoesNotFit:
    case FormatProblem::kExtraArgument:
      reportArgument<Args...>(check, std::index_sequence_for<Args...>{});
      return;
  }
}

}  // namespace format_detail

// A format for arguments of the types Args. Built from a constant expression (a literal, an
// inline constexpr std::string_view), it is checked where the call is compiled and a mismatch
// fails the build; built from a RuntimeFormat, it is taken as it is.
template <class... Args>
class CheckedFormat {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval CheckedFormat(const S& format)  // NOLINT: implicit by design
      : text_(format) {
    constexpr std::array<format_detail::VerbSet, sizeof...(Args)> accepted{
        format_detail::VerbsFor<Args>()...};
    format_detail::report<Args...>(format_detail::CheckFormat(text_, accepted));
  }
  constexpr CheckedFormat(RuntimeFormat format)  // NOLINT: implicit by design
      : text_(format.text) {}

  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// The parameter type of a format followed by `const Args&... args`: Args are deduced from the
// arguments alone.
template <class... Args>
using FormatString = CheckedFormat<std::type_identity_t<Args>...>;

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

// Fills `format` with `args`, Go style. A runtime format that does not fit its arguments shows a
// missing argument as %!v(MISSING), an unknown verb for its type as %!d(string=x), extra
// arguments as %!(EXTRA ...).
template <class... Args>
std::string Sprintf(FormatString<Args...> format, const Args&... args) {
  std::string out;
  const std::array<FormatArg, sizeof...(Args)> erased{FormatArg(args)...};
  AppendFormatted(out, format.Text(), erased);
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
