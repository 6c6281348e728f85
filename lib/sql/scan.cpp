#include "lib/sql/scan.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "lib/utils/atoi.h"

namespace lib::sql {

namespace {

using lib::base::Error;
using lib::base::Result;

// Writes the fewest digits that read back as the same value. 123.5 has exponent 2 and comes out as
// "123.5"; 1000000 has exponent 6 and stays "1e+06"; 0.0001 has exponent -4 and is still written
// out, while 0.00001 becomes "1e-05".
template <class F>
void appendShortest(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Large enough for both forms: the fixed one is only produced for exponents from -4 to 5, so it
  // never runs to hundreds of digits.
  char buf[64];
  // The scientific form tells the decimal exponent; small and large magnitudes keep it.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = text.find('e');
  int exponent = 0;
  // from_chars accepts a minus but no plus, so the plus of "e+02" is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  if (value != 0 && (exponent < -4 || exponent >= 6)) {
    out += text;
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

// The view borrows from `v` and is valid only while `v` lives unchanged. Values that are not text
// give an empty view, the same as empty text, so callers test the type first.
std::string_view bytesView(const Value& v) {
  if (const auto* b = std::get_if<Bytes>(&v)) {
    return {reinterpret_cast<const char*>(b->data()), b->size()};
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    return *s;
  }
  return {};
}

bool isTextual(const Value& v) {
  return std::holds_alternative<Bytes>(v) || std::holds_alternative<std::string>(v);
}

Error nullError(const char* typeName) {
  return Error(std::string("converting NULL to ") + typeName + " is unsupported");
}

Error syntaxError(std::string_view text, const char* typeName) {
  return Error("converting \"" + std::string(text) + "\" to a " + typeName + ": invalid syntax");
}

Error rangeError(const Value& v, const char* typeName) {
  return Error("converting " + AsText(v) + " to a " + typeName + ": value out of range");
}

// Whole-text base-10 parse with an optional sign, as the server writes numbers.
template <class I>
bool parseInteger(std::string_view text, I& out) {
  // from_chars takes no leading plus, so it is removed here. What follows must not be a minus, or
  // "+-5" would be read as -5.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') {
      return false;
    }
  }
  if (text.empty()) {
    return false;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Success requires the whole text to be used up: "12abc" stops at the "a" and fails, and so does
  // a number too large for the type.
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool parseDouble(std::string_view text, double& out) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return false;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// `typeName` only serves the error text, which lets ToFloat share this function and still report
// float32. Integers beyond 2^53 may be rounded to the nearest double.
Result<double> toDouble(const Value& v, const char* typeName) {
  const auto fromText = [&](std::string_view text) -> Result<double> {
    double d = 0;
    if (!parseDouble(text, d)) {
      return syntaxError(text, typeName);
    }
    return d;
  };
  return std::visit(Overloaded{
                        [&](std::monostate) -> Result<double> { return nullError(typeName); },
                        [](std::int64_t n) -> Result<double> { return static_cast<double>(n); },
                        [](std::uint64_t n) -> Result<double> { return static_cast<double>(n); },
                        [](float f) -> Result<double> { return static_cast<double>(f); },
                        [](double d) -> Result<double> { return d; },
                        [](bool b) -> Result<double> { return b ? 1.0 : 0.0; },
                        [&](const std::string& s) { return fromText(s); },
                        [&](const Bytes&) { return fromText(bytesView(v)); },
                    },
                    v);
}

}  // namespace

// NULL becomes empty text, so a caller that must tell the two apart checks IsNull first. A float
// is formatted as a float, not widened: 0.1f gives "0.1" instead of the longer digits of its
// double value.
std::string AsText(const Value& v) {
  const auto shortest = [](auto f) {
    std::string out;
    appendShortest(out, f);
    return out;
  };
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string(); },
                        [](std::int64_t n) { return std::to_string(n); },
                        [](std::uint64_t n) { return std::to_string(n); },
                        [&](float f) { return shortest(f); },
                        [&](double d) { return shortest(d); },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](const std::string& s) { return s; },
                        [](const Bytes& b) { return std::string(b.begin(), b.end()); },
                    },
                    v);
}

namespace scan_detail {

// NULL is no error here; it empties the destination through AsText. Text is copied byte for byte,
// and other values are written in their text form.
Error ToBytes(void* dest, const Value& v) {
  auto& out = *static_cast<Bytes*>(dest);
  if (isTextual(v)) {
    const std::string_view text = bytesView(v);
    out.assign(text.begin(), text.end());
  } else {
    const std::string text = AsText(v);
    out.assign(text.begin(), text.end());
  }
  return {};
}

Error ToValue(void* dest, const Value& v) {
  *static_cast<Value*>(dest) = v;
  return {};
}

// A plain string cannot represent NULL, so it is refused instead of turning into empty text;
// ToNullString is the variant that accepts it.
Error ToString(void* dest, const Value& v) {
  if (IsNull(v)) {
    return nullError("string");
  }
  auto& out = *static_cast<std::string*>(dest);
  if (isTextual(v)) {
    out.assign(bytesView(v));
  } else {
    out = AsText(v);
  }
  return {};
}

Error ToBool(void* dest, const Value& v) {
  if (IsNull(v)) {
    return nullError("bool");
  }
  bool& out = *static_cast<bool*>(dest);
  if (const auto* b = std::get_if<bool>(&v)) {
    out = *b;
    return {};
  }
  if (isTextual(v)) {
    const std::string_view t = bytesView(v);
    if (const auto parsed = lib::utils::ParseBool(t)) {
      out = *parsed;
      return {};
    }
    return syntaxError(t, "bool");
  }
  // Numbers must be exactly 0 or 1, and 1.0 counts as 1. Both 2 and 0.5 fail in ToSigned, and its
  // message is replaced by one that fits a bool.
  auto n = ToSigned(v, 0, 1, "bool");
  if (!n.Ok()) {
    return Error("converting " + AsText(v) + " to a bool: not 0 or 1");
  }
  out = *n == 1;
  return {};
}

Error ToDouble(void* dest, const Value& v) {
  auto d = toDouble(v, "float64");
  if (!d.Ok()) {
    return d.Err();
  }
  *static_cast<double*>(dest) = *d;
  return {};
}

Error ToFloat(void* dest, const Value& v) {
  auto d = toDouble(v, "float32");
  if (!d.Ok()) {
    return d.Err();
  }
  // Infinities and NaN exist in float and pass through. A finite value such as 1e39 does not fit,
  // and casting it would be undefined. Lost precision is not an error.
  if (std::isfinite(*d) && std::fabs(*d) > std::numeric_limits<float>::max()) {
    return rangeError(v, "float32");
  }
  *static_cast<float*>(dest) = static_cast<float>(*d);
  return {};
}

// Brings each kind of value to 64 bits first and applies the caller's limits once at the end, so
// one function serves the narrower integer types and ToBool.
Result<std::int64_t> ToSigned(const Value& v, std::int64_t min, std::int64_t max,
                              const char* typeName) {
  // A whole number in floating point converts; a fraction is as invalid as its text.
  const auto fromFloating = [&](double d) -> Result<std::int64_t> {
    // NaN fails the first comparison, as it is unequal to itself. Infinity equals its own
    // truncation and needs the second. 3.0 passes, 2.5 does not.
    if (d != std::trunc(d) || !std::isfinite(d)) {
      return syntaxError(AsText(v), typeName);
    }
    // The limits are -2^63 and 2^63, both exact as doubles. 2^63 is one more than the largest
    // int64, hence `>=`; the cast below would be undefined for anything outside.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return rangeError(v, typeName);
    }
    return static_cast<std::int64_t>(d);
  };
  const auto fromText = [&](std::string_view text) -> Result<std::int64_t> {
    std::int64_t parsed = 0;
    if (parseInteger(text, parsed)) {
      return parsed;
    }
    // Tell an overflow from garbage, as the message differs.
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      digits.remove_prefix(1);
    }
    // Digits alone after one optional sign mean that only the size was wrong:
    // "99999999999999999999" is out of range, while "12x" is a syntax error.
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      return Error("converting \"" + std::string(text) + "\" to a " + typeName +
                   ": value out of range");
    }
    return syntaxError(text, typeName);
  };
  Result<std::int64_t> n =
      std::visit(Overloaded{
                     [&](std::monostate) -> Result<std::int64_t> { return nullError(typeName); },
                     [](std::int64_t i) -> Result<std::int64_t> { return i; },
                     [&](std::uint64_t u) -> Result<std::int64_t> {
                       // Checked before the cast, since a value above the int64 maximum would turn
                       // negative and might slip past the check at the end. `max` must not be
                       // negative, because it is compared as unsigned.
                       if (u > static_cast<std::uint64_t>(max)) {
                         return rangeError(v, typeName);
                       }
                       return static_cast<std::int64_t>(u);
                     },
                     [&](float f) { return fromFloating(f); },
                     [&](double d) { return fromFloating(d); },
                     [](bool b) -> Result<std::int64_t> { return b ? 1 : 0; },
                     [&](const std::string& s) { return fromText(s); },
                     [&](const Bytes&) { return fromText(bytesView(v)); },
                 },
                 v);
  // The limits apply to values from any source: 3000000000 is a fine int64 but fails here when
  // ToNullInt32 asks for 32 bits.
  if (n.Ok() && (*n < min || *n > max)) {
    return rangeError(v, typeName);
  }
  return n;
}

Result<std::uint64_t> ToUnsigned(const Value& v, std::uint64_t max, const char* typeName) {
  const auto fromText = [&](std::string_view text) -> Result<std::uint64_t> {
    std::uint64_t parsed = 0;
    // A minus is refused before parsing, so "-1" is a syntax error, whereas the integer -1 is
    // reported by fromSigned as out of range.
    if (text.starts_with("-") || !parseInteger(text, parsed)) {
      return syntaxError(text, typeName);
    }
    return parsed;
  };
  // Other numbers go through the signed conversion, which refuses negatives and fractions.
  const auto fromSigned = [&]() -> Result<std::uint64_t> {
    // The lower limit of 0 is what rejects negatives; the caller's own `max` is applied after the
    // visit.
    auto n = ToSigned(v, 0, std::numeric_limits<std::int64_t>::max(), typeName);
    if (!n.Ok()) {
      return n.Err();
    }
    return static_cast<std::uint64_t>(*n);
  };
  Result<std::uint64_t> n =
      std::visit(Overloaded{
                     [&](std::monostate) -> Result<std::uint64_t> { return nullError(typeName); },
                     [&](std::int64_t) { return fromSigned(); },
                     [](std::uint64_t u) -> Result<std::uint64_t> { return u; },
                     [&](float) { return fromSigned(); },
                     [&](double) { return fromSigned(); },
                     [&](bool) { return fromSigned(); },
                     [&](const std::string& s) { return fromText(s); },
                     [&](const Bytes&) { return fromText(bytesView(v)); },
                 },
                 v);
  if (n.Ok() && *n > max) {
    return rangeError(v, typeName);
  }
  return n;
}

// NULL resets the destination, so a value left from an earlier row cannot survive with Valid still
// set.
Error ToNullInt32(void* dest, const Value& v) {
  auto& out = *static_cast<NullInt32*>(dest);
  if (IsNull(v)) {
    out = {};
    return {};
  }
  // These limits make the narrowing cast below lossless.
  auto n = ToSigned(v, std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), "int32");
  if (!n.Ok()) {
    return n.Err();
  }
  out = {static_cast<std::int32_t>(*n), true};
  return {};
}

Error ToNullInt64(void* dest, const Value& v) {
  auto& out = *static_cast<NullInt64*>(dest);
  if (IsNull(v)) {
    out = {};
    return {};
  }
  auto n = ToSigned(v, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max(), "int64");
  if (!n.Ok()) {
    return n.Err();
  }
  out = {*n, true};
  return {};
}

Error ToNullFloat64(void* dest, const Value& v) {
  auto& out = *static_cast<NullFloat64*>(dest);
  if (IsNull(v)) {
    out = {};
    return {};
  }
  auto d = toDouble(v, "float64");
  if (!d.Ok()) {
    return d.Err();
  }
  out = {*d, true};
  return {};
}

Error ToNullString(void* dest, const Value& v) {
  auto& out = *static_cast<NullString*>(dest);
  if (IsNull(v)) {
    out = {};
    return {};
  }
  // Setting Valid first is harmless: ToString fails only on NULL, which has been handled above.
  out.Valid = true;
  return ToString(&out.String, v);
}

}  // namespace scan_detail

}  // namespace lib::sql
