// One transition per context state: each reads the start of the remaining input and tells the
// next context and how many bytes it consumed. Malformed markup never fails a transition; it
// yields stateError, which then swallows the rest of the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "lib/utils/context.h"

namespace lib::utils {

// The next context and the number of bytes consumed.
using transitionResult = std::pair<context, std::size_t>;
using transitionFn = transitionResult (*)(const context& c, std::string_view s);

// The transition that runs in state s (tError for a value out of range).
transitionFn transitionFunc(state s);

transitionResult tText(const context& c, std::string_view s);
transitionResult tTag(const context& c, std::string_view s);
transitionResult tAttrName(const context& c, std::string_view s);
transitionResult tAfterName(const context& c, std::string_view s);
transitionResult tBeforeValue(const context& c, std::string_view s);
transitionResult tHTMLCmt(const context& c, std::string_view s);
transitionResult tSpecialTagEnd(const context& c, std::string_view s);
transitionResult tAttr(const context& c, std::string_view s);
transitionResult tURL(const context& c, std::string_view s);
transitionResult tJS(const context& c, std::string_view s);
transitionResult tJSDelimited(const context& c, std::string_view s);
transitionResult tBlockCmt(const context& c, std::string_view s);
transitionResult tLineCmt(const context& c, std::string_view s);
transitionResult tCSS(const context& c, std::string_view s);
transitionResult tCSSStr(const context& c, std::string_view s);
transitionResult tError(const context& c, std::string_view s);

// Scanners.

// Tab, line feed, form feed, carriage return and blank.
bool isHTMLSpace(char c);
// The index of the first non-white-space byte at or after i.
std::size_t eatWhiteSpace(std::string_view s, std::size_t i);

struct tagName {
  std::size_t end;  // i when no name starts at i
  utils::element element;
};
tagName eatTagName(std::string_view s, std::size_t i);

struct attrName {
  std::size_t end;                   // meaningful only without err
  std::shared_ptr<const Error> err;  // a quote or "<" inside the name
};
attrName eatAttrName(std::string_view s, std::size_t i);

// The content kind of an attribute's value, by the attribute's name.
contentType attrType(std::string_view name);

// Whether a "/" after `code` opens a regular expression, given the context before the code.
jsCtx nextJSCtx(std::string_view code, jsCtx preceding);

// Whether `text` ends with the lower-case keyword `keyword` as a whole CSS name.
bool endsWithCSSKeyword(std::string_view text, std::string_view keyword);

// Resolves CSS backslash escapes.
std::string decodeCSS(std::string_view s);

// The value of a run of hexadecimal digits (only ever given hexadecimal digits).
char32_t hexDecode(std::string_view s);

bool isHex(char c);
// ASCII letters and digits, "-", "_" and most non-ASCII characters.
bool isCSSNmchar(char32_t r);

}  // namespace lib::utils
