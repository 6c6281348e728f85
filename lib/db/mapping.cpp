/*
 * Converts a single column value into a record field for the templates in mapping.h. Each
 * conversion first gets the value as text through textOf, then compares, copies or parses that
 * text; SetBool alone takes a native bool directly.
 */
#include "lib/db/mapping.h"

#include <charconv>

namespace lib::db::mapping {

namespace {

// The value as text without a copy when the client delivered bytes.
std::string_view textOf(const lib::sql::Value& v, std::string& scratch) {
  // The returned view points into v or into scratch, so both must outlive it.
  if (const auto* b = std::get_if<lib::sql::Bytes>(&v)) {
    return {reinterpret_cast<const char*>(b->data()), b->size()};
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    return *s;
  }
  scratch = lib::sql::AsText(v);
  return scratch;
}

template <class N>
bool parseWhole(std::string_view text, N& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed: "12.5" read as an integer stops at the dot and gives false.
  // By then out may already hold 12, so callers parse into a local variable and copy it only on
  // success.
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

void SetBool(bool& field, const lib::sql::Value& v) {
  if (lib::sql::IsNull(v)) {
    field = false;
    return;
  }
  if (const bool* b = std::get_if<bool>(&v)) {
    field = *b;
    return;
  }
  std::string scratch;
  const std::string_view t = textOf(v, scratch);
  // MySQL keeps booleans as 0 and 1, so 0 must read false, with the usual spellings of false.
  field = !(t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False");
}

void SetText(std::string& field, const lib::sql::Value& v) {
  std::string scratch;
  field = textOf(v, scratch);
}

void SetBytes(lib::sql::Bytes& field, const lib::sql::Value& v) {
  // NULL leaves the field untouched, where SetBool overwrites it with false.
  if (lib::sql::IsNull(v)) {
    return;
  }
  std::string scratch;
  const std::string_view t = textOf(v, scratch);
  field.assign(t.begin(), t.end());
}

bool ParseSigned(const lib::sql::Value& v, std::int64_t& out) {
  std::string scratch;
  std::string_view t = textOf(v, scratch);
  // std::from_chars accepts no leading plus, so one is removed here. The second check keeps "+-5"
  // from being read as -5.
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.starts_with('-')) {
      return false;
    }
  }
  return parseWhole(t, out);
}

bool ParseUnsigned(const lib::sql::Value& v, std::uint64_t& out) {
  std::string scratch;
  const std::string_view t = textOf(v, scratch);
  // An unsigned text is digits only, without a sign of either kind.
  if (t.starts_with('-') || t.starts_with('+')) {
    return false;
  }
  return parseWhole(t, out);
}

bool ParseFloat(const lib::sql::Value& v, double& out) {
  std::string scratch;
  std::string_view t = textOf(v, scratch);
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.starts_with('-')) {
      return false;
    }
  }
  return parseWhole(t, out);
}

}  // namespace lib::db::mapping
