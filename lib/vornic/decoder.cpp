/*
 * Settles which name a field is matched by, parses integer keys from text and folds a list of
 * messages into one Error. The three functions share no state.
 */
#include "lib/vornic/decoder.h"

#include <algorithm>
#include <charconv>

namespace lib::vornic::decoding {

std::string_view WantedName(std::string_view fieldName, std::string_view tags,
                            std::string_view tagName) {
  auto tag = lib::base::LookupTag(tags, tagName);
  if (!tag) {
    return fieldName;
  }
  // With no comma, find returns npos and substr keeps the whole tag.
  std::string_view name = tag->substr(0, tag->find(','));
  return name.empty() ? fieldName : name;
}

bool ParseIntegerKey(std::string_view text, bool isSigned, std::int64_t& s, std::uint64_t& u) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars does not accept a leading plus, so it is skipped here.
  if (first != last && *first == '+') {
    ++first;
  }
  if (first == last) {
    return false;
  }
  if (isSigned) {
    auto [end, ec] = std::from_chars(first, last, s);
    return ec == std::errc() && end == last;
  }
  auto [end, ec] = std::from_chars(first, last, u);
  return ec == std::errc() && end == last;
}

lib::base::Error Collect(std::vector<std::string> errors) {
  if (errors.empty()) {
    return {};
  }
  // Sorting makes the text independent of the order the errors were found in.
  std::sort(errors.begin(), errors.end());
  std::string text = std::to_string(errors.size()) + " error(s) decoding:\n";
  for (const auto& e : errors) {
    text += "\n* " + e;
  }
  return lib::base::Error(std::move(text));
}

}  // namespace lib::vornic::decoding
