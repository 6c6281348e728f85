#include "lib/sql/scan.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace lib::sql {

namespace {

using lib::base::Error;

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
  char buf[64];
  // The scientific form tells the decimal exponent; small and large magnitudes keep it.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  if (value != 0 && (exponent < -4 || exponent >= 6)) {
    out += text;
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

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

Error toDoubleValue(const Value& v, const char* typeName, double& out) {
  switch (v.index()) {
    case 0:
      return nullError(typeName);
    case 1:
      out = static_cast<double>(std::get<std::int64_t>(v));
      return {};
    case 2:
      out = static_cast<double>(std::get<std::uint64_t>(v));
      return {};
    case 3:
      out = std::get<float>(v);
      return {};
    case 4:
      out = std::get<double>(v);
      return {};
    case 5:
      out = std::get<bool>(v) ? 1 : 0;
      return {};
    default:
      if (!parseDouble(bytesView(v), out)) {
        return syntaxError(bytesView(v), typeName);
      }
      return {};
  }
}

}  // namespace

std::string AsText(const Value& v) {
  std::string out;
  switch (v.index()) {
    case 0:
      break;
    case 1:
      out = std::to_string(std::get<std::int64_t>(v));
      break;
    case 2:
      out = std::to_string(std::get<std::uint64_t>(v));
      break;
    case 3:
      appendShortest(out, std::get<float>(v));
      break;
    case 4:
      appendShortest(out, std::get<double>(v));
      break;
    case 5:
      out = std::get<bool>(v) ? "true" : "false";
      break;
    default:
      out = std::string(bytesView(v));
      break;
  }
  return out;
}

namespace scan_detail {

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
    if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
      out = true;
      return {};
    }
    if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
      out = false;
      return {};
    }
    return syntaxError(t, "bool");
  }
  std::int64_t n = 0;
  if (!ToSigned(v, 0, 1, "bool", n).Ok()) {
    return Error("converting " + AsText(v) + " to a bool: not 0 or 1");
  }
  out = n == 1;
  return {};
}

Error ToDouble(void* dest, const Value& v) {
  return toDoubleValue(v, "float64", *static_cast<double*>(dest));
}

Error ToFloat(void* dest, const Value& v) {
  double d = 0;
  if (Error err = toDoubleValue(v, "float32", d); !err.Ok()) {
    return err;
  }
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    return rangeError(v, "float32");
  }
  *static_cast<float*>(dest) = static_cast<float>(d);
  return {};
}

Error ToSigned(const Value& v, std::int64_t min, std::int64_t max, const char* typeName,
               std::int64_t& out) {
  switch (v.index()) {
    case 0:
      return nullError(typeName);
    case 1:
      out = std::get<std::int64_t>(v);
      break;
    case 2:
      if (std::get<std::uint64_t>(v) > static_cast<std::uint64_t>(max)) {
        return rangeError(v, typeName);
      }
      out = static_cast<std::int64_t>(std::get<std::uint64_t>(v));
      break;
    case 3:
    case 4: {
      const double d = v.index() == 3 ? std::get<float>(v) : std::get<double>(v);
      // A whole number in floating point converts; a fraction is as invalid as its text.
      if (d != std::trunc(d) || !std::isfinite(d)) {
        return syntaxError(AsText(v), typeName);
      }
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return rangeError(v, typeName);
      }
      out = static_cast<std::int64_t>(d);
      break;
    }
    case 5:
      out = std::get<bool>(v) ? 1 : 0;
      break;
    default: {
      const std::string_view text = bytesView(v);
      std::int64_t parsed = 0;
      if (!parseInteger(text, parsed)) {
        // Tell an overflow from garbage, as the message differs.
        std::string_view digits = text;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
          digits.remove_prefix(1);
        }
        const bool allDigits =
            !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (allDigits) {
          return Error("converting \"" + std::string(text) + "\" to a " + typeName +
                       ": value out of range");
        }
        return syntaxError(text, typeName);
      }
      out = parsed;
      break;
    }
  }
  if (out < min || out > max) {
    return rangeError(v, typeName);
  }
  return {};
}

Error ToUnsigned(const Value& v, std::uint64_t max, const char* typeName, std::uint64_t& out) {
  switch (v.index()) {
    case 0:
      return nullError(typeName);
    case 2:
      out = std::get<std::uint64_t>(v);
      break;
    default:
      if (isTextual(v)) {
        const std::string_view text = bytesView(v);
        if (text.starts_with("-") || !parseInteger(text, out)) {
          return syntaxError(text, typeName);
        }
        break;
      } else {
        std::int64_t n = 0;
        if (Error err = ToSigned(v, 0, std::numeric_limits<std::int64_t>::max(), typeName, n);
            !err.Ok()) {
          return err;
        }
        out = static_cast<std::uint64_t>(n);
      }
      break;
  }
  if (out > max) {
    return rangeError(v, typeName);
  }
  return {};
}

Error ToNullInt32(void* dest, const Value& v) {
  auto& out = *static_cast<NullInt32*>(dest);
  if (IsNull(v)) {
    out = {};
    return {};
  }
  std::int64_t n = 0;
  if (Error err = ToSigned(v, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max(), "int32", n);
      !err.Ok()) {
    return err;
  }
  out = {static_cast<std::int32_t>(n), true};
  return {};
}

Error ToNullInt64(void* dest, const Value& v) {
  auto& out = *static_cast<NullInt64*>(dest);
  if (IsNull(v)) {
    out = {};
    return {};
  }
  std::int64_t n = 0;
  if (Error err = ToSigned(v, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max(), "int64", n);
      !err.Ok()) {
    return err;
  }
  out = {n, true};
  return {};
}

Error ToNullFloat64(void* dest, const Value& v) {
  auto& out = *static_cast<NullFloat64*>(dest);
  if (IsNull(v)) {
    out = {};
    return {};
  }
  double d = 0;
  if (Error err = toDoubleValue(v, "float64", d); !err.Ok()) {
    return err;
  }
  out = {d, true};
  return {};
}

Error ToNullString(void* dest, const Value& v) {
  auto& out = *static_cast<NullString*>(dest);
  if (IsNull(v)) {
    out = {};
    return {};
  }
  out.Valid = true;
  return ToString(&out.String, v);
}

}  // namespace scan_detail

}  // namespace lib::sql
