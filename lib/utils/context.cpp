/*
 * Gives the context enums, a whole context and the error record their text forms. An enum value
 * indexes its table of names through nameOf, and the String for a context joins those results with
 * the error's message.
 */
#include "lib/utils/context.h"

#include <array>
#include <string_view>

namespace lib::utils {
namespace {

// Entry i must name enumerator i, so a new state goes in at the same place in both lists. With one
// name too few this still compiles, and the last entry is empty.
constexpr std::array<std::string_view, kStateCount> kStateNames = {
    "stateText",    "stateTag",         "stateAttrName",   "stateAfterName",  "stateBeforeValue",
    "stateHTMLCmt", "stateRCDATA",      "stateAttr",       "stateURL",        "stateJS",
    "stateJSDqStr", "stateJSSqStr",     "stateJSRegexp",   "stateJSBlockCmt", "stateJSLineCmt",
    "stateCSS",     "stateCSSDqStr",    "stateCSSSqStr",   "stateCSSDqURL",   "stateCSSSqURL",
    "stateCSSURL",  "stateCSSBlockCmt", "stateCSSLineCmt", "stateError",
};
// This size and those below are written by hand: a fifth delim without a fifth name would print as
// "illegal delim 4".
constexpr std::array<std::string_view, 4> kDelimNames = {"delimNone", "delimDoubleQuote",
                                                         "delimSingleQuote", "delimSpaceOrTagEnd"};
constexpr std::array<std::string_view, 4> kURLPartNames = {"urlPartNone", "urlPartPreQuery",
                                                           "urlPartQueryOrFrag", "urlPartUnknown"};
constexpr std::array<std::string_view, 3> kJSCtxNames = {"jsCtxRegexp", "jsCtxDivOp",
                                                         "jsCtxUnknown"};
constexpr std::array<std::string_view, 4> kAttrNames = {"attrNone", "attrScript", "attrStyle",
                                                        "attrURL"};
constexpr std::array<std::string_view, 5> kElementNames = {
    "elementNone", "elementScript", "elementStyle", "elementTextarea", "elementTitle"};

template <std::size_t N>
std::string nameOf(const std::array<std::string_view, N>& names, std::uint8_t value,
                   std::string_view typeName) {
  // N comes from the table itself, so the index stays inside it: state 30 against 24 names gives
  // "illegal state 30".
  if (value < N) {
    return std::string(names[value]);
  }
  return "illegal " + std::string(typeName) + " " + std::to_string(value);
}

}  // namespace

std::string Error::Message() const {
  std::string out = kErrorLabel;
  if (Line != 0) {
    out += ':';
    out += Name;
    out += ':';
    out += std::to_string(Line);
  } else if (!Name.empty()) {
    out += ':';
    out += Name;
  }
  out += ": ";
  out += Description;
  return out;
}

std::string String(state s) {
  return nameOf(kStateNames, s, "state");
}
std::string String(delim d) {
  return nameOf(kDelimNames, d, "delim");
}
std::string String(urlPart u) {
  return nameOf(kURLPartNames, u, "urlPart");
}
std::string String(jsCtx j) {
  return nameOf(kJSCtxNames, j, "jsCtx");
}
std::string String(attr a) {
  return nameOf(kAttrNames, a, "attr");
}
std::string String(element e) {
  return nameOf(kElementNames, e, "element");
}

std::string String(const context& c) {
  std::string out = "{";
  out += String(c.state);
  out += ' ';
  out += String(c.delim);
  out += ' ';
  out += String(c.urlPart);
  out += ' ';
  out += String(c.jsCtx);
  out += ' ';
  out += String(c.attr);
  out += ' ';
  out += String(c.element);
  out += ' ';
  // Only err decides what is written here; the state is not consulted.
  out += c.err ? c.err->Message() : "<nil>";
  out += '}';
  return out;
}

}  // namespace lib::utils
