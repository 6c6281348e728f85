#include "lib/utils/escaper.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "lib/base/format.h"
#include "lib/utils/byte_scan.h"
#include "lib/utils/strip_tags.h"
#include "lib/utils/transition.h"
#include "lib/utils/utf8.h"

namespace lib::utils {
namespace {

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";    // U+2028
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";

template <std::size_t N>
constexpr replacementTable<N> makeHTMLTable(bool unquoted, bool keepAmpersand) {
  replacementTable<N> t{};
  t[0] = unquoted ? "&#xfffd;" : kReplacementUTF8;
  if (unquoted) {
    // An unquoted value ends at white space, and "=" or "`" confuse some parsers.
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\v'] = "&#11;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['='] = "&#61;";
    t['`'] = "&#96;";
  }
  t['"'] = "&#34;";
  if (!keepAmpersand) {
    t['&'] = "&amp;";
  }
  t['\''] = "&#39;";
  // "+" is escaped because UTF-7 sniffing treats "+ADw-" as "<".
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  return t;
}

template <std::size_t N>
constexpr replacementTable<N> makeJSTable(bool keepBackslash, bool regexp) {
  replacementTable<N> t{};
  t[0] = "\\0";
  t['\t'] = "\\t";
  t['\n'] = "\\n";
  t['\v'] = "\\x0b";  // "\v" is not the same character in every script engine
  t['\f'] = "\\f";
  t['\r'] = "\\r";
  // Quotes, "<", ">" and "&" as hex escapes so the text is also safe inside HTML attributes.
  t['"'] = "\\x22";
  t['&'] = "\\x26";
  t['\''] = "\\x27";
  t['+'] = "\\x2b";
  t['/'] = "\\/";  // "</script" must not appear
  t['<'] = "\\x3c";
  t['>'] = "\\x3e";
  if (!keepBackslash) {
    t['\\'] = "\\\\";
  }
  if (regexp) {
    t['$'] = "\\$";
    t['('] = "\\(";
    t[')'] = "\\)";
    t['*'] = "\\*";
    t['-'] = "\\-";
    t['.'] = "\\.";
    t['?'] = "\\?";
    t['['] = "\\[";
    t[']'] = "\\]";
    t['^'] = "\\^";
    t['{'] = "\\{";
    t['|'] = "\\|";
    t['}'] = "\\}";
  }
  return t;
}

constexpr replacementTable<126> makeCSSTable() {
  replacementTable<126> t{};
  t[0] = "\\0";
  t['\t'] = "\\9";
  t['\n'] = "\\a";
  t['\f'] = "\\c";
  t['\r'] = "\\d";
  t['"'] = "\\22";
  t['&'] = "\\26";
  t['\''] = "\\27";
  t['('] = "\\28";
  t[')'] = "\\29";
  t['+'] = "\\2b";
  t['/'] = "\\2f";
  t[':'] = "\\3a";
  t[';'] = "\\3b";
  t['<'] = "\\3c";
  t['>'] = "\\3e";
  t['\\'] = "\\\\";
  t['{'] = "\\7b";
  t['}'] = "\\7d";
  return t;
}

}  // namespace

const replacementTable<63> htmlReplacementTable = makeHTMLTable<63>(false, false);
const replacementTable<63> htmlNormReplacementTable = makeHTMLTable<63>(false, true);
const replacementTable<97> htmlNospaceReplacementTable = makeHTMLTable<97>(true, false);
const replacementTable<97> htmlNospaceNormReplacementTable = makeHTMLTable<97>(true, true);
const replacementTable<93> jsStrReplacementTable = makeJSTable<93>(false, false);
const replacementTable<63> jsStrNormReplacementTable = makeJSTable<63>(true, false);
const replacementTable<126> jsRegexpReplacementTable = makeJSTable<126>(false, true);
const replacementTable<126> cssReplacementTable = makeCSSTable();

namespace {

// A replacement table with the set of bytes that may start a replaced character, so that the
// walk can skip ordinary bytes without decoding them.
struct compiledTable {
  replacementSpan table;
  byteSet special;
  // ASCII entries padded to 8 bytes, so that writing one is a single fixed-size copy.
  std::array<std::array<char, 8>, 128> padded{};
  std::array<std::uint8_t, 128> paddedSize{};
  bool allPadded = true;
};

// decodeHigh: every byte above 0x7F may start a replaced character; scriptSeparators: so may
// 0xE2, the first byte of U+2028 and U+2029.
compiledTable compile(replacementSpan table, bool decodeHigh, bool scriptSeparators) {
  std::string ascii;
  compiledTable c{table, byteSet("", false)};
  for (std::size_t b = 0; b < table.size() && b < 0x80; ++b) {
    if (!table[b].empty()) {
      ascii += static_cast<char>(b);
      if (table[b].size() <= 8) {
        std::memcpy(c.padded[b].data(), table[b].data(), table[b].size());
        c.paddedSize[b] = static_cast<std::uint8_t>(table[b].size());
      } else {
        c.allPadded = false;
      }
    }
  }
  // Characters past ASCII need decoding only when something above U+007F can be replaced.
  const bool allHigh = decodeHigh || table.size() > 0x80;
  c.special = byteSet(ascii, allHigh, scriptSeparators ? 0xE2 : 0);
  return c;
}

bool isNoncharacter(char32_t r) {
  return (r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF);
}

// Collects the output only once the first replacement happens.
class rewriter {
 public:
  explicit rewriter(std::string_view s) : s_(s) {}
  // Writes the input up to `at`, then `with` in place of the `width` bytes from there.
  void Replace(std::size_t at, std::size_t width, std::string_view with) {
    const std::size_t segment = at - written_;
    reserveFor(segment + with.size());
    std::memcpy(out_.data() + used_, s_.data() + written_, segment);
    used_ += segment;
    std::memcpy(out_.data() + used_, with.data(), with.size());
    used_ += with.size();
    written_ = at + width;
  }
  // Replace for one byte by a padded entry; short copies become fixed-size moves.
  void ReplaceByte(std::size_t at, const std::array<char, 8>& with, std::size_t size) {
    const std::size_t segment = at - written_;
    reserveFor(segment + 32);
    char* out = out_.data() + used_;
    if (segment <= 16 && written_ + 16 <= s_.size()) {
      std::memcpy(out, s_.data() + written_, 16);
    } else {
      std::memcpy(out, s_.data() + written_, segment);
    }
    std::memcpy(out + segment, with.data(), 8);
    used_ += segment + size;
    written_ = at + 1;
  }
  void Append(std::string_view text) {
    reserveFor(text.size());
    std::memcpy(out_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }
  std::string Finish() && {
    if (out_.empty()) {
      return std::string(s_);
    }
    Append(s_.substr(written_));
    out_.resize(used_);
    return std::move(out_);
  }

 private:
  // The buffer is sized ahead and trimmed at the end, so appends are plain copies.
  void reserveFor(std::size_t extra) {
    if (out_.size() - used_ < extra) {
      const std::size_t rest = s_.size() - written_;
      out_.resize(std::max(out_.size() * 2, used_ + extra + rest + rest / 8 + 64));
    }
  }

  std::string_view s_;
  std::string out_;
  std::size_t used_ = 0;
  std::size_t written_ = 0;
};

// The character at s[i] above ASCII; returns where it ends.
[[gnu::noinline]] std::size_t htmlReplaceHigh(std::string_view s, std::size_t i,
                                              const compiledTable& t, bool badRunes, rewriter& w) {
  const utf8::Decoded d = utf8::decodeRune(s, i);
  if (d.rune < t.table.size() && !t.table[d.rune].empty()) {
    w.Replace(i, d.size, t.table[d.rune]);
  } else if (badRunes && isNoncharacter(d.rune)) {
    w.Replace(i, d.size, lib::base::Sprintf("&#x%x;", static_cast<std::uint32_t>(d.rune)));
  }
  return i + d.size;
}

std::string htmlReplace(std::string_view s, const compiledTable& t, bool badRunes) {
  rewriter w(s);
  forEachMember(t.special, s, [&](std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      return htmlReplaceHigh(s, i, t, badRunes, w);
    }
    if (t.allPadded) {
      w.ReplaceByte(i, t.padded[b], t.paddedSize[b]);
    } else {
      w.Replace(i, 1, t.table[b]);
    }
    return i + 1;
  });
  return std::move(w).Finish();
}

// No continuation byte can start U+2028 or U+2029, so a byte search finds exactly the
// characters a walk over the text would.
[[gnu::noinline]] std::size_t scriptReplaceHigh(std::string_view s, std::size_t i,
                                                const compiledTable& t, rewriter& w) {
  const utf8::Decoded d = utf8::decodeRune(s, i);
  if (d.rune < t.table.size() && !t.table[d.rune].empty()) {
    w.Replace(i, d.size, t.table[d.rune]);
  } else if (d.rune == 0x2028) {
    w.Replace(i, d.size, "\\u2028");
  } else if (d.rune == 0x2029) {
    w.Replace(i, d.size, "\\u2029");
  }
  return i + d.size;
}

std::string scriptReplace(std::string_view s, const compiledTable& t) {
  rewriter w(s);
  forEachMember(t.special, s, [&](std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      return scriptReplaceHigh(s, i, t, w);
    }
    if (t.allPadded) {
      w.ReplaceByte(i, t.padded[b], t.paddedSize[b]);
    } else {
      w.Replace(i, 1, t.table[b]);
    }
    return i + 1;
  });
  return std::move(w).Finish();
}

const compiledTable kHTMLText = compile(htmlReplacementTable, false, false);
const compiledTable kHTMLNorm = compile(htmlNormReplacementTable, false, false);
const compiledTable kHTMLNospace = compile(htmlNospaceReplacementTable, true, false);
const compiledTable kHTMLNospaceNorm = compile(htmlNospaceNormReplacementTable, true, false);
const compiledTable kJSStr = compile(jsStrReplacementTable, false, true);
const compiledTable kJSStrNorm = compile(jsStrNormReplacementTable, false, true);
const compiledTable kJSRegexp = compile(jsRegexpReplacementTable, false, true);
const compiledTable kCSS = compile(cssReplacementTable, false, false);

bool isCSSSpace(char c) {
  return isHTMLSpace(c);
}

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = lowerASCII(c);
  }
  return out;
}

// Bytes a URL processor may have to escape: all but the unreserved ones, and when normalising
// also not the reserved ones ("%" is checked on its own).
std::string urlEscapedBytes(bool norm) {
  std::string set;
  for (int b = 0; b < 0x80; ++b) {
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    const bool reserved =
        std::string_view("!#$&*+,/:;=?@[]").find(static_cast<char>(b)) != std::string_view::npos;
    if (!unreserved && !(norm && reserved)) {
      set += static_cast<char>(b);
    }
  }
  return set;
}
const byteSet kURLEscape(urlEscapedBytes(false), true);
// "%" and two lower-case hex digits for every byte, padded for rewriter::ReplaceByte.
constexpr std::array<std::array<char, 8>, 256> kPercentEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<std::array<char, 8>, 256> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    t[b] = {'%', kHex[b >> 4], kHex[b & 0xF]};
  }
  return t;
}();
const byteSet kURLNormEscape(urlEscapedBytes(true), true);

std::string urlProcessor(bool norm, valueList args) {
  const stringified v = stringify(args);
  if (v.type == contentTypeURL) {
    norm = true;
  }
  const std::string_view s = v.text;
  const byteSet& escape = norm ? kURLNormEscape : kURLEscape;
  rewriter w(s);
  const std::size_t n = s.size();
  forEachMember(escape, s, [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A valid escape stays as it is when normalising; a lone "%" is escaped itself.
    if (norm && c == '%' && i + 2 < n && isHex(s[i + 1]) && isHex(s[i + 2])) {
      return i + 1;
    }
    w.ReplaceByte(i, kPercentEscapes[c], 3);
    return i + 1;
  });
  return std::move(w).Finish();
}

// JSON writing for script values.

lib::base::Result<std::string> dumpJSON(const nlohmann::json& j) {
  try {
    // Invalid UTF-8 is written as U+FFFD rather than refused.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return lib::base::Error(std::string("json: ") + e.what());
  }
}

lib::base::Result<std::string> writeJSON(const Value* v) {
  if (v == nullptr) {
    return std::string("null");
  }
  return std::visit(
      [](const auto& x) -> lib::base::Result<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, Value::Ref>) {
          return std::string("null");
        } else if constexpr (std::is_same_v<T, std::string>) {
          return dumpJSON(nlohmann::json(x));
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                             std::is_same_v<T, bool>) {
          return dumpJSON(nlohmann::json(x));
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(x)) {
            return lib::base::Error(lib::base::Sprintf("json: unsupported value: %v", x));
          }
          return dumpJSON(nlohmann::json(x));
        } else if constexpr (std::is_same_v<T, lib::base::Error>) {
          if (x.Ok()) {
            return std::string("null");
          }
          return dumpJSON(nlohmann::json(x.Message()));
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Renderer>>) {
          if (!x) {
            return std::string("null");
          }
          if (auto written = x->JSON()) {
            if (!written->Ok()) {
              return written->Err().Wrap("json: error calling JSON writer");
            }
            // Re-read it: a writer's text is checked and written compactly like any other.
            const nlohmann::json parsed = nlohmann::json::parse(written->Value(), nullptr, false);
            if (parsed.is_discarded()) {
              return lib::base::Error("json: error calling JSON writer: invalid JSON");
            }
            return dumpJSON(parsed);
          }
          if (auto text = x->Text()) {
            return dumpJSON(nlohmann::json(*text));
          }
          return std::string("null");
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const nlohmann::json>>) {
          if (!x) {
            return std::string("null");
          }
          return dumpJSON(*x);
        } else {
          return dumpJSON(nlohmann::json(x.String()));  // safe texts are texts to JSON
        }
      },
      v->Get());
}

// "<", ">" and "&" occur in JSON text only inside strings, so escaping every one of them keeps
// the JSON equal while nothing in it can close a script element or start a comment.
std::string htmlSafeJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) {
    s.replace(i, from.size(), to);
  }
  return s;
}

bool isJSIdentByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' ||
         c == '_';
}

}  // namespace

std::string htmlReplacer(std::string_view s, replacementSpan table, bool badRunes) {
  return htmlReplace(s, compile(table, badRunes, false), badRunes);
}

std::string replace(std::string_view s, replacementSpan table) {
  return scriptReplace(s, compile(table, false, true));
}

std::string htmlEscaper(valueList args) {
  const stringified v = stringify(args);
  if (v.type == contentTypeHTML) {
    return std::string(v.text);
  }
  return htmlReplace(v.text, kHTMLText, false);
}

std::string rcdataEscaper(valueList args) {
  const stringified v = stringify(args);
  return htmlReplace(v.text, v.type == contentTypeHTML ? kHTMLNorm : kHTMLText, false);
}

std::string attrEscaper(valueList args) {
  const stringified v = stringify(args);
  if (v.type == contentTypeHTML) {
    return htmlReplace(StripTags(v.text), kHTMLNorm, false);
  }
  return htmlReplace(v.text, kHTMLText, false);
}

std::string htmlNospaceEscaper(valueList args) {
  const stringified v = stringify(args);
  if (v.type == contentTypeHTML) {
    return htmlReplace(StripTags(v.text), kHTMLNospaceNorm, true);
  }
  return htmlReplace(v.text, kHTMLNospace, true);
}

std::string commentEscaper(valueList) {
  return "";
}

std::string htmlNameFilter(valueList args) {
  const stringified v = stringify(args);
  if (v.type == contentTypeHTMLAttr) {
    return std::string(v.text);
  }
  std::string s(v.text);
  if (s.empty()) {
    // An empty name would let the value that follows be read as the name.
    return std::string(kFilterFailure);
  }
  s = toLowerASCII(s);
  if (attrType(s) != contentTypePlain) {
    // Names whose values need escaping of their own (on*, style, href...) cannot be chosen here.
    return std::string(kFilterFailure);
  }
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return std::string(kFilterFailure);
    }
  }
  return s;
}

std::string cssEscaper(valueList args) {
  const stringified v = stringify(args);
  const std::string_view s = v.text;
  rewriter w(s);
  const std::size_t n = s.size();
  forEachMember(kCSS.special, s, [&](std::size_t i) {
    const std::string_view with = cssReplacementTable[static_cast<unsigned char>(s[i])];
    w.Replace(i, 1, with);
    // A hex escape swallows following hex digits and one blank: end it with a blank when that
    // could happen.
    const std::size_t next = i + 1;
    if (with != "\\\\" && (next == n || isHex(s[next]) || isCSSSpace(s[next]))) {
      w.Append(" ");
    }
    return next;
  });
  return std::move(w).Finish();
}

std::string cssValueFilter(valueList args) {
  const stringified v = stringify(args);
  if (v.type == contentTypeCSS) {
    return std::string(v.text);
  }
  const std::string decoded = decodeCSS(v.text);
  std::string id;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const char c = decoded[i];
    switch (c) {
      case '\0':
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
        return std::string(kFilterFailure);
      case '-':
        // "--" could end an HTML comment or start a custom property.
        if (i != 0 && decoded[i - 1] == '-') {
          return std::string(kFilterFailure);
        }
        break;
      default:
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_') {
          id += lowerASCII(c);
        }
        break;
    }
  }
  // Old engines run script from these properties, whatever they are spelled like.
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    return std::string(kFilterFailure);
  }
  return decoded;
}

std::string jsValEscaper(valueList args) {
  Value holder;
  const Value* a = nullptr;
  if (args.size() == 1) {
    a = indirect(args[0]);
    if (a != nullptr) {
      if (const auto* js = std::get_if<JS>(&a->Get())) {
        return js->String();
      }
      if (const auto* str = std::get_if<JSStr>(&a->Get())) {
        return "\"" + str->String() + "\"";
      }
      if (const auto* r = std::get_if<std::shared_ptr<const Renderer>>(&a->Get()); r && *r) {
        if (!(*r)->JSON()) {
          if (auto text = (*r)->Text()) {
            holder = Value(std::move(*text));
            a = &holder;
          }
        }
      }
    }
  } else {
    holder = Value(std::move(stringify(args).owned));
    a = &holder;
  }
  const lib::base::Result<std::string> written = writeJSON(a);
  if (!written.Ok()) {
    // The message lands in a script comment: it must neither end the comment nor, through
    // "</script" or "<!--", the script element around it.
    std::string message = replaceAll(written.Err().Message(), "*/", "* /");
    message = replaceAll(std::move(message), "<", "\\x3c");
    return " /* " + message + " */null ";
  }
  std::string json = htmlSafeJSON(written.Value());
  if (json.empty()) {
    return " null ";
  }
  // Line terminators to script, though valid inside JSON strings.
  json = replaceAll(std::move(json), kLineSeparator, "\\u2028");
  json = replaceAll(std::move(json), kParagraphSeparator, "\\u2029");
  // Keep a keyword or number from running into a neighbouring name: "x in{{.}}".
  if (isJSIdentByte(json.front()) || isJSIdentByte(json.back())) {
    return " " + json + " ";
  }
  return json;
}

std::string jsStrEscaper(valueList args) {
  const stringified v = stringify(args);
  // Content already escaped for a string keeps its own escapes.
  return scriptReplace(v.text, v.type == contentTypeJSStr ? kJSStrNorm : kJSStr);
}

std::string jsRegexpEscaper(valueList args) {
  std::string s = scriptReplace(stringify(args).text, kJSRegexp);
  if (s.empty()) {
    return "(?:)";  // "//" would start a line comment
  }
  return s;
}

std::string urlFilter(valueList args) {
  const stringified v = stringify(args);
  const std::string_view s = v.text;
  if (v.type == contentTypeURL) {
    return std::string(s);
  }
  if (const std::size_t colon = s.find(':'); colon != std::string::npos && s.find('/') > colon) {
    const std::string scheme = toLowerASCII(s.substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") {
      return std::string(kURLFilterFailure);
    }
  }
  return std::string(s);
}

std::string urlEscaper(valueList args) {
  return urlProcessor(false, args);
}

std::string urlNormalizer(valueList args) {
  return urlProcessor(true, args);
}

}  // namespace lib::utils
