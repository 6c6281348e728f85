// Escapers and filters that make values safe at one kind of place in an HTML document. Each takes
// one or more values of any kind (see content.h) and never fails: a refused value becomes
// kFilterFailure ("#ZgotmplZ" for URLs), a value that cannot be written as JSON becomes a
// comment followed by null.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "lib/utils/content.h"

namespace lib::utils {

inline constexpr std::string_view kFilterFailure = "ZgotmplZ";
inline constexpr std::string_view kURLFilterFailure = "#ZgotmplZ";

// Replacement texts by character code; an empty entry keeps the character.
template <std::size_t N>
using replacementTable = std::array<std::string_view, N>;
using replacementSpan = std::span<const std::string_view>;

extern const replacementTable<63> htmlReplacementTable;             // HTML text, quoted values
extern const replacementTable<63> htmlNormReplacementTable;         // same, keeps "&"
extern const replacementTable<97> htmlNospaceReplacementTable;      // unquoted values
extern const replacementTable<97> htmlNospaceNormReplacementTable;  // same, keeps "&"
extern const replacementTable<93> jsStrReplacementTable;            // script strings
extern const replacementTable<63> jsStrNormReplacementTable;        // same, keeps "\"
extern const replacementTable<126> jsRegexpReplacementTable;        // script regexps
extern const replacementTable<126> cssReplacementTable;             // style strings and names

// Replaces each character of s found in the table; with badRunes also the noncharacters
// U+FDD0..U+FDEF and U+FFF0..U+FFFF (an undecodable byte counts as U+FFFD) by "&#x..;".
std::string htmlReplacer(std::string_view s, replacementSpan table, bool badRunes);

// Replaces each character of s found in the table, and U+2028 and U+2029 by their escapes.
std::string replace(std::string_view s, replacementSpan table);

using valueList = std::span<const Value>;

std::string htmlEscaper(valueList args);         // HTML text
std::string rcdataEscaper(valueList args);       // textarea and title bodies
std::string attrEscaper(valueList args);         // quoted attribute value
std::string htmlNospaceEscaper(valueList args);  // unquoted attribute value
std::string commentEscaper(valueList args);      // HTML comment: always empty
std::string htmlNameFilter(valueList args);      // attribute name
std::string cssEscaper(valueList args);          // inside a style string or identifier
std::string cssValueFilter(valueList args);      // a style value
std::string jsValEscaper(valueList args);        // a script expression
std::string jsStrEscaper(valueList args);        // inside a script string
std::string jsRegexpEscaper(valueList args);     // inside a script regular expression
std::string urlFilter(valueList args);           // a whole URL attribute value, before escaping
std::string urlEscaper(valueList args);          // a URL part, every reserved byte escaped
std::string urlNormalizer(valueList args);       // a URL, normalised

// The same, for values written in place: htmlEscaper({"a", 1}).
#define LIB_UTILS_LIST_OVERLOAD(name)                          \
  inline std::string name(std::initializer_list<Value> args) { \
    return name(valueList(args.begin(), args.size()));         \
  }
LIB_UTILS_LIST_OVERLOAD(htmlEscaper)
LIB_UTILS_LIST_OVERLOAD(rcdataEscaper)
LIB_UTILS_LIST_OVERLOAD(attrEscaper)
LIB_UTILS_LIST_OVERLOAD(htmlNospaceEscaper)
LIB_UTILS_LIST_OVERLOAD(commentEscaper)
LIB_UTILS_LIST_OVERLOAD(htmlNameFilter)
LIB_UTILS_LIST_OVERLOAD(cssEscaper)
LIB_UTILS_LIST_OVERLOAD(cssValueFilter)
LIB_UTILS_LIST_OVERLOAD(jsValEscaper)
LIB_UTILS_LIST_OVERLOAD(jsStrEscaper)
LIB_UTILS_LIST_OVERLOAD(jsRegexpEscaper)
LIB_UTILS_LIST_OVERLOAD(urlFilter)
LIB_UTILS_LIST_OVERLOAD(urlEscaper)
LIB_UTILS_LIST_OVERLOAD(urlNormalizer)
#undef LIB_UTILS_LIST_OVERLOAD

}  // namespace lib::utils
