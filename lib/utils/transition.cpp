/*
 * Steps through an HTML fragment as a state machine, with sub-machines for the script, CSS and
 * URLs inside it. transitionFunc picks the function for the current state; that function takes the
 * context and the unread text and returns the next context with the number of bytes it used. The
 * functions remember nothing between calls, so whatever the next step needs must be in the
 * context. A step may use zero bytes when it changes state, so a caller loops on the unread text,
 * as StripTags does. The end of an attribute value is not looked for here: tBeforeValue records in
 * delim what ends it and the caller must cut there. Errors become stateError, which tError then
 * keeps.
 */
#include "lib/utils/transition.h"

#include <algorithm>
#include <array>
#include <memory>

#include "lib/base/format.h"
#include "lib/utils/utf8.h"

namespace lib::utils {
namespace {

// The same five bytes that isHTMLSpace accepts; tCSS relies on both, so a change to one belongs in
// the other.
constexpr std::string_view kSpaces = "\t\n\f\r ";

// Content state after the ">" of a start tag, by element.
constexpr std::array<state, 5> kElementContentState = {stateText, stateJS, stateCSS, stateRCDATA,
                                                       stateRCDATA};
// Value state after "=", by attribute kind.
constexpr std::array<state, 4> kAttrStartState = {stateAttr, stateJS, stateCSS, stateURL};
// Indexed by element like kElementContentState, so the order must follow the enum. The markers are
// lower case because findFold folds only the text it searches, and they stop before ">" because an
// end tag may have blanks there.
constexpr std::array<std::string_view, 5> kSpecialTagEndMarkers = {"", "</script", "</style",
                                                                   "</textarea", "</title"};

// Ties a tag name to the element whose content needs its own parsing rules.
struct namedElement {
  std::string_view name;
  element value;
};
// Names must be lower case, since equalFold folds only its first argument. The whole name is
// compared, so "titles" is not taken for "title".
constexpr std::array<namedElement, 4> kElementNames = {{{"script", elementScript},
                                                        {"style", elementStyle},
                                                        {"textarea", elementTextarea},
                                                        {"title", elementTitle}}};

// One row of the attribute table. tTag acts on the URL, CSS and JS kinds; the other kinds all lead
// to a plain attribute value.
struct namedAttr {
  std::string_view name;
  contentType type;
};
// Sorted by name for binary search.
constexpr namedAttr kAttrTypes[] = {
    {"accept", contentTypePlain},
    {"accept-charset", contentTypeRestricted},
    {"action", contentTypeURL},
    {"alt", contentTypePlain},
    {"archive", contentTypeURL},
    {"async", contentTypeRestricted},
    {"autocomplete", contentTypePlain},
    {"autofocus", contentTypePlain},
    {"autoplay", contentTypePlain},
    {"background", contentTypeURL},
    {"border", contentTypePlain},
    {"challenge", contentTypeRestricted},
    {"charset", contentTypeRestricted},
    {"checked", contentTypePlain},
    {"cite", contentTypeURL},
    {"class", contentTypePlain},
    {"classid", contentTypeURL},
    {"codebase", contentTypeURL},
    {"cols", contentTypePlain},
    {"colspan", contentTypePlain},
    {"content", contentTypeRestricted},
    {"contenteditable", contentTypePlain},
    {"contextmenu", contentTypePlain},
    {"controls", contentTypePlain},
    {"coords", contentTypePlain},
    {"crossorigin", contentTypeRestricted},
    {"data", contentTypeURL},
    {"datetime", contentTypePlain},
    {"default", contentTypePlain},
    {"defer", contentTypeRestricted},
    {"dir", contentTypePlain},
    {"dirname", contentTypePlain},
    {"disabled", contentTypePlain},
    {"draggable", contentTypePlain},
    {"dropzone", contentTypePlain},
    {"enctype", contentTypeRestricted},
    {"for", contentTypePlain},
    {"form", contentTypeRestricted},
    {"formaction", contentTypeURL},
    {"formenctype", contentTypeRestricted},
    {"formmethod", contentTypeRestricted},
    {"formnovalidate", contentTypeRestricted},
    {"formtarget", contentTypePlain},
    {"headers", contentTypePlain},
    {"height", contentTypePlain},
    {"hidden", contentTypePlain},
    {"high", contentTypePlain},
    {"href", contentTypeURL},
    {"hreflang", contentTypePlain},
    {"http-equiv", contentTypeRestricted},
    {"icon", contentTypeURL},
    {"id", contentTypePlain},
    {"ismap", contentTypePlain},
    {"keytype", contentTypeRestricted},
    {"kind", contentTypePlain},
    {"label", contentTypePlain},
    {"lang", contentTypePlain},
    {"language", contentTypeRestricted},
    {"list", contentTypePlain},
    {"longdesc", contentTypeURL},
    {"loop", contentTypePlain},
    {"low", contentTypePlain},
    {"manifest", contentTypeURL},
    {"max", contentTypePlain},
    {"maxlength", contentTypePlain},
    {"media", contentTypePlain},
    {"mediagroup", contentTypePlain},
    {"method", contentTypeRestricted},
    {"min", contentTypePlain},
    {"multiple", contentTypePlain},
    {"name", contentTypePlain},
    {"novalidate", contentTypeRestricted},
    {"open", contentTypePlain},
    {"optimum", contentTypePlain},
    {"pattern", contentTypeRestricted},
    {"placeholder", contentTypePlain},
    {"poster", contentTypeURL},
    {"preload", contentTypePlain},
    {"profile", contentTypeURL},
    {"pubdate", contentTypePlain},
    {"radiogroup", contentTypePlain},
    {"readonly", contentTypePlain},
    {"rel", contentTypeRestricted},
    {"required", contentTypePlain},
    {"reversed", contentTypePlain},
    {"rows", contentTypePlain},
    {"rowspan", contentTypePlain},
    {"sandbox", contentTypeRestricted},
    {"scope", contentTypePlain},
    {"scoped", contentTypePlain},
    {"seamless", contentTypePlain},
    {"selected", contentTypePlain},
    {"shape", contentTypePlain},
    {"size", contentTypePlain},
    {"sizes", contentTypePlain},
    {"span", contentTypePlain},
    {"spellcheck", contentTypePlain},
    {"src", contentTypeURL},
    {"srcdoc", contentTypeHTML},
    {"srclang", contentTypePlain},
    {"start", contentTypePlain},
    {"step", contentTypePlain},
    {"style", contentTypeCSS},
    {"tabindex", contentTypePlain},
    {"target", contentTypePlain},
    {"title", contentTypePlain},
    {"type", contentTypeRestricted},
    {"usemap", contentTypeURL},
    {"value", contentTypeRestricted},
    {"width", contentTypePlain},
    {"wrap", contentTypePlain},
    {"xmlns", contentTypeURL},
};
// Adding a row means updating this count. It must also stay within 255, because kAttrFirst stores
// positions in a std::uint8_t.
static_assert(std::size(kAttrTypes) == 112);
// The single forward pass that builds kAttrFirst depends on this order: a name out of place would
// fall outside the range searched for its letter.
static_assert(std::is_sorted(std::begin(kAttrTypes), std::end(kAttrTypes),
                             [](const namedAttr& a, const namedAttr& b) {
                               return a.name < b.name;
                             }));

// kAttrTypes by first letter: [kAttrFirst[c], kAttrFirst[c + 1]) are the names starting with c.
constexpr std::array<std::uint8_t, 27> kAttrFirst = [] {
  // Has 27 slots for 26 letters so that first[c + 1] exists for "z" too; the last slot holds the
  // table size.
  std::array<std::uint8_t, 27> first{};
  std::size_t k = 0;
  for (int c = 0; c <= 26; ++c) {
    // k never moves back, so each slot gets the position of the first name at or after that
    // letter. Nine names start with "a" and two with "b", so the slots begin 0, 9, 11 and the "b"
    // names are rows 9 and 10.
    while (k < std::size(kAttrTypes) && kAttrTypes[k].name[0] < 'a' + c) {
      ++k;
    }
    first[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(k);
  }
  return first;
}();

// Keywords after which a "/" opens a regular expression rather than dividing.
constexpr std::array<std::string_view, 14> kRegexpKeywords = {
    "break", "case",       "continue", "delete", "do",  "else",   "finally",
    "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};

// Three bytes in UTF-8, as is the separator below; nextJSCtx strips exactly that many.
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";       // U+2028
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";  // U+2029

// Plain range checks keep the result independent of the locale and make bytes above 0x7F, which
// may be negative as char, simply fail.
bool isASCIIAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isASCIIAlnum(char c) {
  return isASCIIAlpha(c) || (c >= '0' && c <= '9');
}
char toLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Bytes outside "A" to "Z" stay as they are, so UTF-8 sequences survive and the length does not
// change.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = toLowerASCII(c);
  }
  return out;
}

// Whether s equals the lower-case text `lower` when ASCII letters are compared without case.
bool equalFold(std::string_view s, std::string_view lower) {
  // The length check also keeps lower[i] below within bounds.
  if (s.size() != lower.size()) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (toLowerASCII(s[i]) != lower[i]) {
      return false;
    }
  }
  return true;
}

// ASCII only: a byte of a multi-byte character ends the word that nextJSCtx collects backwards.
bool isJSIdentPart(char c) {
  return isASCIIAlnum(c) || c == '$' || c == '_';
}

// Gives an empty view when s is empty or all blanks; otherwise a view into the same storage,
// without a copy.
std::string_view trimRightSpaces(std::string_view s) {
  const std::size_t end = s.find_last_not_of(kSpaces);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// Builds a fresh context, so element, attribute and delimiter are dropped, and reports all of s as
// used so that the caller's loop moves past the bad input.
transitionResult errorResult(ErrorCode code, std::string description, std::string_view s) {
  context c;
  c.state = stateError;
  c.err = std::make_shared<const Error>(Error{code, "", 0, std::move(description)});
  return {c, s.size()};
}

// Case-insensitive (ASCII) search for a lower-case needle.
std::size_t findFold(std::string_view s, std::string_view lowerNeedle) {
  if (lowerNeedle.empty() || s.size() < lowerNeedle.size()) {
    return std::string_view::npos;
  }
  const char first = lowerNeedle.front();
  const char firstUpper = static_cast<char>(first - ('a' - 'A'));
  // Last position where the needle still fits. The size check above keeps this unsigned
  // subtraction from wrapping, and the limit keeps s[i + k] in range.
  const std::size_t last = s.size() - lowerNeedle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (s[i] != first && s[i] != firstUpper) {
      continue;
    }
    std::size_t k = 1;
    while (k < lowerNeedle.size() && toLowerASCII(s[i + k]) == lowerNeedle[k]) {
      ++k;
    }
    if (k == lowerNeedle.size()) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool isCSSSpace(char c) {
  return isHTMLSpace(c);
}

}  // namespace

// Vertical tab is not in the set, unlike with std::isspace.
bool isHTMLSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Leaves out the surrogates and U+FFFE and U+FFFF. The r < 0x80 test comes first so that the cast
// to char loses nothing.
bool isCSSNmchar(char32_t r) {
  return (r < 0x80 && (isASCIIAlnum(static_cast<char>(r)) || r == '-' || r == '_')) ||
         (r >= 0x80 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Returns s.size() when only blanks remain, which callers test before they read s[i].
std::size_t eatWhiteSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isHTMLSpace(s[i])) {
    ++i;
  }
  return i;
}

// Returns the position just past the name, or i itself when no ASCII letter stands there; tText
// uses that equality to tell "<3" from a tag.
tagName eatTagName(std::string_view s, std::size_t i) {
  if (i >= s.size() || !isASCIIAlpha(s[i])) {
    return {i, elementNone};
  }
  std::size_t j = i + 1;
  while (j < s.size()) {
    const char x = s[j];
    if (isASCIIAlnum(x)) {
      ++j;
      continue;
    }
    // "svg:rect" and "my-element" are one name; a trailing ":" or "-" is not part of it.
    if ((x == ':' || x == '-') && j + 1 < s.size() && isASCIIAlnum(s[j + 1])) {
      // Both bytes can be skipped because the one after the separator was just checked. In "a--b"
      // the second "-" fails that check, so the name is "a".
      j += 2;
      continue;
    }
    break;
  }
  const std::string_view name = s.substr(i, j - i);
  for (const auto& e : kElementNames) {
    if (equalFold(name, e.name)) {
      return {j, e.value};
    }
  }
  return {j, elementNone};
}

// Stops in front of the byte that ends the name without using it. The end equals i when s[i] is
// itself such a byte, and equals s.size() when the name runs to the end of s and may go on in the
// next piece.
attrName eatAttrName(std::string_view s, std::size_t i) {
  for (std::size_t j = i; j < s.size(); ++j) {
    const char c = s[j];
    if (isHTMLSpace(c) || c == '=' || c == '>') {
      return {j, nullptr};
    }
    if (c == '"' || c == '\'' || c == '<') {
      // Browsers disagree on where such a name ends, so refuse it.
      auto err = std::make_shared<const Error>(
          Error{kErrorBadHTML, "", 0,
                lib::base::Sprintf("%q in attribute name: %.32q", s.substr(j, 1), s)});
      return {s.size(), std::move(err)};
    }
  }
  return {s.size(), nullptr};
}

// Normalizes the name, looks it up in the table and only then guesses. A known name is therefore
// never subject to the guesses at the end.
contentType attrType(std::string_view name) {
  // Attribute names are short: lower-case them on the stack when they fit.
  char buffer[32];
  std::string heap;
  std::string_view key;
  if (name.size() <= sizeof buffer) {
    for (std::size_t k = 0; k < name.size(); ++k) {
      buffer[k] = toLowerASCII(name[k]);
    }
    key = std::string_view(buffer, name.size());
  } else {
    heap = lowerASCII(name);
    key = heap;
  }
  // Only one of the two prefixes is removed: a name starting with "data-" is not split at a colon
  // as well. The shortened key goes through the table and the guesses, so "data-onclick" ends up
  // as script.
  if (key.starts_with("data-")) {
    // Custom data attributes take the kind of the name they extend: data-src is a URL.
    key.remove_prefix(5);
  } else if (const std::size_t colon = key.find(':'); colon != std::string_view::npos) {
    if (key.substr(0, colon) == "xmlns") {
      return contentTypeURL;
    }
    // A namespaced name such as xlink:href is judged by its local part.
    key.remove_prefix(colon + 1);
  }
  // The key can be empty here, for a bare "data-" or a name ending in ":". The letter check also
  // keeps the index into kAttrFirst between 0 and 25.
  if (!key.empty() && key[0] >= 'a' && key[0] <= 'z') {
    const auto c = static_cast<std::size_t>(key[0] - 'a');
    for (std::size_t k = kAttrFirst[c]; k < kAttrFirst[c + 1]; ++k) {
      if (kAttrTypes[k].name == key) {
        return kAttrTypes[k].type;
      }
    }
  }
  // Unknown names: guess from what event handlers and links are usually called.
  if (key.starts_with("on")) {
    return contentTypeJS;
  }
  // Catches names that are not in the table, such as "srcset".
  if (key.find("src") != std::string_view::npos || key.find("uri") != std::string_view::npos ||
      key.find("url") != std::string_view::npos) {
    return contentTypeURL;
  }
  return contentTypePlain;
}

// Tells whether a "/" right after `code` would start a regular expression or divide, judging by
// the last token alone. It gives `preceding` back when code holds nothing but space, so the answer
// from an earlier piece survives blanks.
jsCtx nextJSCtx(std::string_view code, jsCtx preceding) {
  // Line and paragraph separators are line terminators in script, so they count as space.
  for (;;) {
    if (!code.empty() && isHTMLSpace(code.back())) {
      code.remove_suffix(1);
    } else if (code.ends_with(kLineSeparator) || code.ends_with(kParagraphSeparator)) {
      code.remove_suffix(3);
    } else {
      break;
    }
  }
  if (code.empty()) {
    return preceding;
  }
  const char last = code.back();
  const std::size_t n = code.size();
  switch (last) {
    case '+':
    case '-': {
      // "x++ /" divides, "x+ /" starts a regexp: count the run of the same sign.
      std::size_t start = n - 1;
      while (start > 0 && code[start - 1] == last) {
        --start;
      }
      // Signs pair up from the left. "x++" has a run of 2, a complete increment, so a division
      // follows; "x---" has a run of 3, which leaves a lone minus waiting for an operand.
      return (n - start) % 2 == 1 ? jsCtxRegexp : jsCtxDivOp;
    }
    case '.':
      // "1./" divides (a number), ". /" cannot divide anything.
      if (n != 1 && code[n - 2] >= '0' && code[n - 2] <= '9') {
        return jsCtxDivOp;
      }
      return jsCtxRegexp;
    // After these an operand is expected. ")" and "]" are left out on purpose of the rule: they
    // fall through to an empty word below, which is no keyword, so "(a) /" divides.
    case '!':
    case '%':
    case '&':
    case '(':
    case '*':
    case ',':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '[':
    case '^':
    case '{':
    case '|':
    case '}':
    case '~':
      return jsCtxRegexp;
    default:
      break;
  }
  // Collects the whole trailing word before comparing, so "return" leads to a regular expression
  // while "myreturn" is an ordinary name and divides.
  std::size_t j = n;
  while (j > 0 && isJSIdentPart(code[j - 1])) {
    --j;
  }
  const std::string_view word = code.substr(j);
  if (std::find(kRegexpKeywords.begin(), kRegexpKeywords.end(), word) != kRegexpKeywords.end()) {
    return jsCtxRegexp;
  }
  return jsCtxDivOp;
}

// `keyword` must be lower case. The character in front is decoded as a full rune because a
// non-ASCII letter also continues a CSS name.
bool endsWithCSSKeyword(std::string_view text, std::string_view keyword) {
  if (text.size() < keyword.size()) {
    return false;
  }
  const std::size_t i = text.size() - keyword.size();
  if (i != 0 && isCSSNmchar(utf8::decodeLastRune(text.substr(0, i)).rune)) {
    return false;  // "xurl(" is not "url("
  }
  return equalFold(text.substr(i), keyword);
}

// The caller must have checked each digit with isHex, as anything unexpected lands in the
// upper-case branch. Eight digits fill a char32_t; decodeCSS passes at most six.
char32_t hexDecode(std::string_view s) {
  char32_t n = 0;
  for (const char c : s) {
    n <<= 4;
    if (c >= '0' && c <= '9') {
      n |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      n |= static_cast<char32_t>(c - 'a' + 10);
    } else {
      n |= static_cast<char32_t>(c - 'A' + 10);
    }
  }
  return n;
}

// Resolves CSS backslash escapes: each round copies the text up to the next backslash, then
// handles one escape. Text without a backslash is returned as a plain copy.
std::string decodeCSS(std::string_view s) {
  std::size_t i = s.find('\\');
  if (i == std::string_view::npos) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    i = s.find('\\');
    if (i == std::string_view::npos) {
      i = s.size();
    }
    out.append(s.substr(0, i));
    s.remove_prefix(i);
    if (s.size() < 2) {
      break;  // nothing, or a backslash at the very end, which escapes nothing
    }
    if (isHex(s[1])) {
      // s[0] is the backslash and s[1] a known hex digit, so stopping at j = 7 allows six digits
      // in all, the CSS limit.
      std::size_t j = 2;
      while (j < s.size() && j < 7 && isHex(s[j])) {
        ++j;
      }
      char32_t r = hexDecode(s.substr(1, j - 1));
      // Only six digits can exceed the Unicode range, and dropping the last one always brings the
      // value back into it. "\110000" becomes U+11000, and the final "0" is given back as ordinary
      // text.
      if (r > 0x10FFFF) {
        r /= 16;
        --j;
      }
      utf8::appendRune(out, r);
      s.remove_prefix(j);
      // One white-space character ends the escape and belongs to it.
      if (s.starts_with("\r\n")) {
        s.remove_prefix(2);
      } else if (!s.empty() && isCSSSpace(s[0])) {
        s.remove_prefix(1);
      }
    } else {
      // Copies the whole character after the backslash, so a multi-byte one is not split.
      const std::size_t n = utf8::decodeRune(s, 1).size;
      out.append(s.substr(1, n));
      s.remove_prefix(1 + n);
    }
  }
  return out;
}

// Looks for a "<" that really opens a comment or a tag and stays in text for any other. The
// returned count runs past the opening, so StripTags searches back for the "<" to find where the
// text ended.
transitionResult tText(const context& c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find('<', k);
    // With nothing after it, a final "<" counts as text.
    if (i == std::string_view::npos || i + 1 == s.size()) {
      return {c, s.size()};
    }
    if (s.substr(i, 4) == "<!--") {
      context next;
      next.state = stateHTMLCmt;
      return {next, i + 4};
    }
    ++i;
    bool endTag = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) {
        return {c, s.size()};
      }
      endTag = true;
      ++i;
    }
    const tagName name = eatTagName(s, i);
    if (name.end != i) {
      context next;
      next.state = stateTag;
      // An end tag carries no element, so the ">" of "</script>" leads back to text rather than
      // into script content.
      next.element = endTag ? elementNone : name.element;
      return {next, name.end};
    }
    // No name followed, so the search resumes after the "<" or "</". In "I <3 you" the "<" is at
    // 2, the name check at 3 fails, and scanning goes on from 3.
    k = name.end;
  }
}

// Handles one item inside a tag: the closing ">" or the name of the next attribute. The "/" of
// "<br/>" is read as a plain attribute name without a value, after which ">" closes the tag as
// usual.
transitionResult tTag(const context& c, std::string_view s) {
  const std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) {
    return {c, s.size()};
  }
  if (s[i] == '>') {
    context next;
    next.state =
        c.element < kElementContentState.size() ? kElementContentState[c.element] : stateText;
    // Kept beyond the ">" because tSpecialTagEnd needs it to know which end tag to look for.
    next.element = c.element;
    return {next, i + 1};
  }
  attrName name = eatAttrName(s, i);
  if (name.err) {
    context next;
    next.state = stateError;
    next.err = std::move(name.err);
    return {next, s.size()};
  }
  // Blanks and ">" are already ruled out, so an empty name means that s[i] is "=", as in "<b =c>".
  if (name.end == i) {
    return errorResult(
        kErrorBadHTML,
        lib::base::Sprintf("expected space, attr name, or end of tag, but got %q", s.substr(i)), s);
  }
  // Starts from a fresh context so that nothing from the previous attribute carries over; only the
  // element is copied below.
  context next;
  switch (attrType(s.substr(i, name.end - i))) {
    case contentTypeURL:
      next.attr = attrURL;
      break;
    case contentTypeCSS:
      next.attr = attrStyle;
      break;
    case contentTypeJS:
      next.attr = attrScript;
      break;
    default:
      break;
  }
  next.element = c.element;
  // A name that touches the end of s may continue in the next piece, so stateAttrName waits for
  // the rest.
  next.state = name.end == s.size() ? stateAttrName : stateAfterName;
  return {next, name.end};
}

// Reads the rest of a name that was cut by the end of a piece. The attribute kind stays as tTag
// set it from the first part.
transitionResult tAttrName(const context& c, std::string_view s) {
  attrName name = eatAttrName(s, 0);
  if (name.err) {
    context next;
    next.state = stateError;
    next.err = std::move(name.err);
    return {next, s.size()};
  }
  context next = c;
  if (name.end != s.size()) {
    next.state = stateAfterName;
  }
  return {next, name.end};
}

// Blanks may stand between a name and its "=", so the decision waits for the first other byte.
// Without "=" that byte is left unread, because tTag has to see it as a ">" or as the start of a
// name.
transitionResult tAfterName(const context& c, std::string_view s) {
  const std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) {
    return {c, s.size()};
  }
  context next = c;
  if (s[i] != '=') {
    // A name without a value: the next attribute or the end of the tag follows.
    next.state = stateTag;
    return {next, i};
  }
  next.state = stateBeforeValue;
  return {next, i + 1};
}

// Chooses the delimiter and the state for the value. An opening quote is used up, but the first
// byte of an unquoted value is not, since it already belongs to the value.
transitionResult tBeforeValue(const context& c, std::string_view s) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) {
    return {c, s.size()};
  }
  context next = c;
  next.delim = delimSpaceOrTagEnd;
  if (s[i] == '"') {
    next.delim = delimDoubleQuote;
    ++i;
  } else if (s[i] == '\'') {
    next.delim = delimSingleQuote;
    ++i;
  }
  next.state = c.attr < kAttrStartState.size() ? kAttrStartState[c.attr] : stateAttr;
  // The kind now lives on in the state, so the attribute field is cleared.
  next.attr = attrNone;
  return {next, i};
}

// Returns to a default context, the one StripTags starts with, just past the "-->". Until that is
// found the whole piece belongs to the comment.
transitionResult tHTMLCmt(const context& c, std::string_view s) {
  const std::size_t i = s.find("-->");
  if (i == std::string_view::npos) {
    return {c, s.size()};
  }
  return {context{}, i + 3};
}

// Stops in front of the end tag instead of after it, so that tText parses it like any other tag:
// for "x</title>" it uses 1 byte and leaves "</title>".
transitionResult tSpecialTagEnd(const context& c, std::string_view s) {
  if (c.element != elementNone && c.element < kSpecialTagEndMarkers.size()) {
    const std::size_t i = findFold(s, kSpecialTagEndMarkers[c.element]);
    if (i != std::string_view::npos) {
      return {context{}, i};
    }
  }
  return {c, s.size()};
}

// A plain value has no inner structure, so all of it is used and the context stays as it is.
transitionResult tAttr(const context& c, std::string_view s) {
  return {c, s.size()};
}

// Tracks how far into the URL the text has come. The part only moves forward: once "#" or "?" is
// seen it stays query or fragment, and a piece of blanks alone does not count as a start.
transitionResult tURL(const context& c, std::string_view s) {
  context next = c;
  if (s.find_first_of("#?") != std::string_view::npos) {
    next.urlPart = urlPartQueryOrFrag;
  } else if (eatWhiteSpace(s, 0) != s.size() && c.urlPart == urlPartNone) {
    next.urlPart = urlPartPreQuery;
  }
  return {next, s.size()};
}

// Runs to the first quote or slash and lets nextJSCtx judge the code before it, because the
// meaning of a "/" depends on that.
transitionResult tJS(const context& c, std::string_view s) {
  context next = c;
  std::size_t i = s.find_first_of("\"'/");
  if (i == std::string_view::npos) {
    next.jsCtx = nextJSCtx(s, c.jsCtx);
    return {next, s.size()};
  }
  next.jsCtx = nextJSCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
    case '"':
      next.state = stateJSDqStr;
      next.jsCtx = jsCtxRegexp;
      break;
    case '\'':
      next.state = stateJSSqStr;
      next.jsCtx = jsCtxRegexp;
      break;
    default:  // '/'
      // Comments are tested before the division or regexp choice. They leave jsCtx as it was
      // before the comment, so a "/" after the comment is still judged by the code in front of it.
      if (i + 1 < s.size() && s[i + 1] == '/') {
        next.state = stateJSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        next.state = stateJSBlockCmt;
        ++i;
      } else if (next.jsCtx == jsCtxRegexp) {
        next.state = stateJSRegexp;
      } else if (next.jsCtx == jsCtxDivOp) {
        next.jsCtx = jsCtxRegexp;  // after a division an operand follows
      } else {
        return errorResult(
            kErrorSlashAmbiguous,
            lib::base::Sprintf("'/' could start a division or regexp: %.32q", s.substr(i)), s);
      }
      break;
  }
  return {next, i + 1};
}

// Finds the end of a string or regular expression; c.state selects the bytes that matter. Brackets
// are special only in a regular expression: in "[/]/x" the slash at 1 is inside the set, "]" at 2
// closes it, and the slash at 3 ends the expression.
transitionResult tJSDelimited(const context& c, std::string_view s) {
  std::string_view specials = "\\\"";
  if (c.state == stateJSSqStr) {
    specials = "\\'";
  } else if (c.state == stateJSRegexp) {
    specials = "\\/[]";
  }
  std::size_t k = 0;
  bool inCharset = false;
  for (;;) {
    std::size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) {
      break;
    }
    switch (s[i]) {
      case '\\':
        // Steps onto the escaped byte, and k then moves past it, so an escaped quote, slash or
        // bracket has no effect.
        ++i;
        if (i == s.size()) {
          return errorResult(kErrorPartialEscape,
                             lib::base::Sprintf("unfinished escape sequence in JS string: %q", s),
                             s);
        }
        break;
      case '[':
        inCharset = true;
        break;
      case ']':
        inCharset = false;
        break;
      default:
        // The closing quote or "/"; inside a character set "/" is an ordinary character.
        if (!inCharset) {
          context next = c;
          next.state = stateJS;
          // A finished string or regular expression is an operand, so a "/" after it divides.
          next.jsCtx = jsCtxDivOp;
          return {next, i + 1};
        }
        break;
    }
    k = i + 1;
  }
  // The bracket flag is local and does not outlive the call, so a set left open at the end of a
  // piece cannot be resumed and becomes an error.
  if (inCharset) {
    return errorResult(kErrorPartialCharset,
                       lib::base::Sprintf("unfinished JS regexp charset: %q", s), s);
  }
  return {c, s.size()};
}

// Serves script and CSS alike; c.state tells which one to return to. The rest of the context is
// copied, so jsCtx is the same after the comment as before it.
transitionResult tBlockCmt(const context& c, std::string_view s) {
  const std::size_t i = s.find("*/");
  if (i == std::string_view::npos) {
    return {c, s.size()};
  }
  context next = c;
  next.state = c.state == stateCSSBlockCmt ? stateCSS : stateJS;
  return {next, i + 2};
}

// Ends a line comment in script or CSS. The two differ in what ends a line: form feed counts only
// in CSS, the Unicode separators only in script.
transitionResult tLineCmt(const context& c, std::string_view s) {
  std::size_t i;
  context next = c;
  if (c.state == stateCSSLineCmt) {
    i = s.find_first_of("\n\f\r");
    next.state = stateCSS;
  } else {
    // U+2028 and U+2029 end a script line too; E2 is never a continuation byte, so a byte
    // search finds them exactly where a character walk would.
    i = s.find_first_of("\n\r");
    // npos is the largest std::size_t, so std::min picks the earliest hit and yields npos only if
    // there is none.
    const std::size_t ls = std::min(s.find(kLineSeparator), s.find(kParagraphSeparator));
    i = std::min(i, ls);
    next.state = stateJS;
  }
  if (i == std::string_view::npos) {
    return {c, s.size()};
  }
  return {next, i};  // the line end belongs to the code that follows
}

// Skips ahead to the next byte that could open a string, a comment or a URL. A "(" not preceded by
// "url" and a lone "/" are passed over, and the search goes on behind them.
transitionResult tCSS(const context& c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    const std::size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) {
      return {c, s.size()};
    }
    context next = c;
    switch (s[i]) {
      case '(':
        if (endsWithCSSKeyword(trimRightSpaces(s.substr(0, i)), "url")) {
          // Blanks before the value are used up here. In `a: url( "x` the "(" is at 6 and the
          // quote at 8, so 9 bytes are used and the next piece starts at "x".
          std::size_t j = eatWhiteSpace(s, i + 1);
          if (j < s.size() && s[j] == '"') {
            next.state = stateCSSDqURL;
            ++j;
          } else if (j < s.size() && s[j] == '\'') {
            next.state = stateCSSSqURL;
            ++j;
          } else {
            next.state = stateCSSURL;
          }
          return {next, j};
        }
        break;
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            next.state = stateCSSLineCmt;
            return {next, i + 2};
          }
          if (s[i + 1] == '*') {
            next.state = stateCSSBlockCmt;
            return {next, i + 2};
          }
        }
        break;
      case '"':
        next.state = stateCSSDqStr;
        return {next, i + 1};
      default:  // '\''
        next.state = stateCSSSqStr;
        return {next, i + 1};
    }
    k = i + 1;
  }
}

// Follows a CSS string or URL to its end while passing the decoded text to tURL, which keeps
// urlPart current. The state decides what ends it: the matching quote, or for an unquoted URL a
// blank or ")".
transitionResult tCSSStr(const context& c, std::string_view s) {
  std::string_view endAndEsc;
  switch (c.state) {
    case stateCSSDqStr:
    case stateCSSDqURL:
      endAndEsc = "\\\"";
      break;
    case stateCSSSqStr:
    case stateCSSSqURL:
      endAndEsc = "\\'";
      break;
    default:  // stateCSSURL
      endAndEsc = "\\\t\n\f\r )";
      break;
  }
  context cur = c;
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find_first_of(endAndEsc, k);
    if (i == std::string_view::npos) {
      cur = tURL(cur, decodeCSS(s.substr(k))).first;
      return {cur, s.size()};
    }
    if (s[i] == '\\') {
      // Moves onto the byte after the backslash, so an escaped quote or ")" does not end the
      // value.
      ++i;
      if (i == s.size()) {
        return errorResult(kErrorPartialEscape,
                           lib::base::Sprintf("unfinished escape sequence in CSS string: %q", s),
                           s);
      }
    } else {
      cur.state = stateCSS;
      return {cur, i + 1};
    }
    cur = tURL(cur, decodeCSS(s.substr(0, i + 1))).first;
    k = i + 1;
  }
}

// An error is final: the context stays as it is and the rest of the input is used up, which ends a
// loop such as the one in StripTags.
transitionResult tError(const context& c, std::string_view s) {
  return {c, s.size()};
}

// Related states share a function, which then reads c.state to tell them apart. A new state needs
// a case here, or it falls to tError and swallows the remaining input.
transitionFn transitionFunc(state s) {
  switch (s) {
    case stateText:
      return tText;
    case stateTag:
      return tTag;
    case stateAttrName:
      return tAttrName;
    case stateAfterName:
      return tAfterName;
    case stateBeforeValue:
      return tBeforeValue;
    case stateHTMLCmt:
      return tHTMLCmt;
    case stateRCDATA:
      return tSpecialTagEnd;
    case stateAttr:
      return tAttr;
    case stateURL:
      return tURL;
    case stateJS:
      return tJS;
    case stateJSDqStr:
    case stateJSSqStr:
    case stateJSRegexp:
      return tJSDelimited;
    case stateJSBlockCmt:
    case stateCSSBlockCmt:
      return tBlockCmt;
    case stateJSLineCmt:
    case stateCSSLineCmt:
      return tLineCmt;
    case stateCSS:
      return tCSS;
    case stateCSSDqStr:
    case stateCSSSqStr:
    case stateCSSDqURL:
    case stateCSSSqURL:
    case stateCSSURL:
      return tCSSStr;
    default:
      return tError;
  }
}

}  // namespace lib::utils
