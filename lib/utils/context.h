// The markup context model of the escaping toolkit: where in an HTML document a piece of text
// stands, and the error record produced for malformed markup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace lib::utils {

enum state : std::uint8_t {
  stateText,
  stateTag,
  stateAttrName,
  stateAfterName,
  stateBeforeValue,
  stateHTMLCmt,
  stateRCDATA,
  stateAttr,
  stateURL,
  stateJS,
  stateJSDqStr,
  stateJSSqStr,
  stateJSRegexp,
  stateJSBlockCmt,
  stateJSLineCmt,
  stateCSS,
  stateCSSDqStr,
  stateCSSSqStr,
  stateCSSDqURL,
  stateCSSSqURL,
  stateCSSURL,
  stateCSSBlockCmt,
  stateCSSLineCmt,
  stateError,
};
inline constexpr int kStateCount = stateError + 1;

// How the current attribute value ends.
enum delim : std::uint8_t {
  delimNone,
  delimDoubleQuote,
  delimSingleQuote,
  delimSpaceOrTagEnd,
};

// Where in a URL the text stands.
enum urlPart : std::uint8_t {
  urlPartNone,
  urlPartPreQuery,
  urlPartQueryOrFrag,
  urlPartUnknown,
};

// Whether a "/" in script code would open a regular expression or divide.
enum jsCtx : std::uint8_t {
  jsCtxRegexp,
  jsCtxDivOp,
  jsCtxUnknown,
};

// The kind of the attribute whose value comes next.
enum attr : std::uint8_t {
  attrNone,
  attrScript,
  attrStyle,
  attrURL,
};

// The special element whose body the text is in.
enum element : std::uint8_t {
  elementNone,
  elementScript,
  elementStyle,
  elementTextarea,
  elementTitle,
};

// What a value is already known to be safe for; plain values are safe for nothing.
enum contentType : std::uint8_t {
  contentTypePlain,
  contentTypeCSS,
  contentTypeHTML,
  contentTypeHTMLAttr,
  contentTypeJS,
  contentTypeJSStr,
  contentTypeURL,
  contentTypeRestricted,
};

using ErrorCode = int;
inline constexpr ErrorCode kErrorBadHTML = 2;          // quote or "<" in a tag
inline constexpr ErrorCode kErrorPartialCharset = 7;   // regexp ends inside [...]
inline constexpr ErrorCode kErrorPartialEscape = 8;    // string ends right after a backslash
inline constexpr ErrorCode kErrorSlashAmbiguous = 10;  // "/" may divide or open a regexp

// Why markup could not be followed. Errors raised by the transitions have no Name and Line 0.
struct Error {
  utils::ErrorCode ErrorCode = 0;
  std::string Name;
  int Line = 0;
  std::string Description;

  // The message, led by the toolkit's label.
  std::string Message() const;
};

inline constexpr const char* kErrorLabel = "utils/escape";

// The empty context (all fields zero) is HTML text outside any element.
struct context {
  utils::state state = stateText;
  utils::delim delim = delimNone;
  utils::urlPart urlPart = urlPartNone;
  utils::jsCtx jsCtx = jsCtxRegexp;
  utils::attr attr = attrNone;
  utils::element element = elementNone;
  std::shared_ptr<const Error> err = nullptr;  // set only together with stateError

  bool operator==(const context&) const = default;  // errors compare by identity
};

// Text forms: the value's name, or "illegal <type> N" out of range.
std::string String(state s);
std::string String(delim d);
std::string String(urlPart u);
std::string String(jsCtx j);
std::string String(attr a);
std::string String(element e);
// "{state delim urlPart jsCtx attr element err}", the error as its message or "<nil>".
std::string String(const context& c);

}  // namespace lib::utils
