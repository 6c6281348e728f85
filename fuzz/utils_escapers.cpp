// Every escaper and filter over any text, of every content kind, alone and joined with other
// values. Each must keep the characters its place forbids out of its output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "lib/utils/atoi.h"
#include "lib/utils/content.h"
#include "lib/utils/escaper.h"

namespace {

using namespace lib::utils;

// Picks one of twelve value forms by the remainder, so each byte is a valid choice: 16 gives 4,
// script content.
Value makeValue(std::uint8_t kind, std::string_view text) {
  switch (kind % 12) {
    case 0:
      return Value(text);
    case 1:
      return Value(CSS(std::string(text)));
    case 2:
      return Value(HTML(std::string(text)));
    case 3:
      return Value(HTMLAttr(std::string(text)));
    case 4:
      return Value(JS(std::string(text)));
    case 5:
      return Value(JSStr(std::string(text)));
    case 6:
      return Value(URL(std::string(text)));
    case 7:
      return Value(Atoi(text, -1));
    case 8:
      return Value(lib::base::Error(std::string(text)));
    case 9:
      return Value(Reference(Value(text)));
    case 10: {
      auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      // With exceptions off, text that is not JSON comes back as a discarded value; an empty Value
      // is used then, so the input still reaches the escapers.
      if (json.is_discarded()) {
        return Value();
      }
      return Value(MakeJSON(json));
    }
    default:
      return Value(Reference(Value(HTML(std::string(text)))));
  }
}

bool noneOf(std::string_view out, std::string_view forbidden) {
  return out.find_first_of(forbidden) == std::string_view::npos;
}

// ASCII letters and digits pass without being listed, so an empty `allowed` means alphanumerics
// only.
bool onlyOf(std::string_view out, std::string_view allowed) {
  for (unsigned char c : out) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && allowed.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A "/" only right after a backslash, so that "</" cannot end a script.
bool slashesEscaped(std::string_view out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '/' && (i == 0 || out[i - 1] != '\\')) {
      return false;
    }
  }
  return true;
}

// Whether the values are one text of content kind `kind` (through references).
bool isKind(valueList args, contentType kind) {
  // Two joined values never match, whatever their kinds, so the exemptions in escapeAll apply only
  // to a single value.
  return args.size() == 1 && stringify(args).type == kind;
}

// Runs the escapers on the same values and checks each output against what its context forbids.
// Where content already typed for a context may pass through, isKind lifts the check. The sv
// suffix keeps the \0 in the character sets; read as a C string, a set would end there.
void escapeAll(valueList args) {
  using namespace std::string_view_literals;
  const bool html = isKind(args, contentTypeHTML);

  const std::string h = htmlEscaper(args);
  if (!html) {
    FUZZ_CHECK(noneOf(h, "<>\"'+\0"sv));
  }
  // No exemption here or in the next two checks: HTML content must also come out without these
  // characters.
  FUZZ_CHECK(noneOf(rcdataEscaper(args), "<>\"'+\0"sv));
  FUZZ_CHECK(noneOf(attrEscaper(args), "<>\"'+\0"sv));
  FUZZ_CHECK(noneOf(htmlNospaceEscaper(args), "<>\"'+= \t\n\r\f\v`\0"sv));
  FUZZ_CHECK(commentEscaper(args).empty());

  const std::string name = htmlNameFilter(args);
  if (!isKind(args, contentTypeHTMLAttr)) {
    // Either the failure marker or a name of lowercase letters and digits: the empty list admits
    // alphanumerics, and noneOf then rules out capitals.
    FUZZ_CHECK(name == kFilterFailure ||
               (!name.empty() && onlyOf(name, "") && noneOf(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ")));
  }

  FUZZ_CHECK(noneOf(cssEscaper(args), "<>\"'&(){};:+/\0\t\n\r\f"sv));
  const std::string cssValue = cssValueFilter(args);
  if (!isKind(args, contentTypeCSS)) {
    FUZZ_CHECK(cssValue == kFilterFailure || (noneOf(cssValue, "\"'();/@[\\]`{}\0"sv) &&
                                              cssValue.find("--") == std::string::npos));
  }

  const std::string js = jsValEscaper(args);
  // Script and script-string content is trusted as it is (the latter only gains quotes).
  if (!isKind(args, contentTypeJS) && !isKind(args, contentTypeJSStr)) {
    FUZZ_CHECK(!js.empty());
    FUZZ_CHECK(noneOf(js, "<>\n\r"sv));
  }
  const std::string str = jsStrEscaper(args);
  FUZZ_CHECK(noneOf(str, "<>\"'&+\0\n\r"sv) && slashesEscaped(str));
  const std::string regexp = jsRegexpEscaper(args);
  // An empty pattern would leave `//` between the delimiters, which starts a comment in
  // JavaScript.
  FUZZ_CHECK(!regexp.empty());
  FUZZ_CHECK(noneOf(regexp, "<>\"'&+\0\n\r"sv) && slashesEscaped(regexp));

  const std::string url = urlFilter(args);
  if (!isKind(args, contentTypeURL) && url != kURLFilterFailure) {
    // The filter may reject the text but must not rewrite it.
    FUZZ_CHECK(url == stringify(args).text);
  }
  if (!isKind(args, contentTypeURL)) {
    FUZZ_CHECK(onlyOf(urlEscaper(args), "-._~%"));
  }
  for (unsigned char c : urlNormalizer(args)) {
    // Holds for URL content too: each byte must be printable ASCII other than space and the listed
    // characters.
    FUZZ_CHECK(c > ' ' && c < 0x7f &&
               noneOf(std::string_view(reinterpret_cast<char*>(&c), 1), "\"'()<>\\^`{|}"));
  }
}

// The results are dropped: these calls only have to return normally for any text.
void replacers(std::string_view s) {
  (void)htmlReplacer(s, htmlReplacementTable, false);
  (void)htmlReplacer(s, htmlNormReplacementTable, true);
  (void)htmlReplacer(s, htmlNospaceReplacementTable, true);
  (void)htmlReplacer(s, htmlNospaceNormReplacementTable, false);
  (void)replace(s, jsStrReplacementTable);
  (void)replace(s, jsStrNormReplacementTable);
  (void)replace(s, jsRegexpReplacementTable);
  (void)replace(s, cssReplacementTable);
}

}  // namespace

// The first byte picks the form of the value, the second both places the cut and picks the form of
// the part after it, and the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Value one[] = {makeValue(data[0], text)};
  escapeAll(one);

  // The divisor is one more than the size, so the cut can fall at either end: with 5 bytes of
  // text, 17 % 6 gives 5 and the second part is empty.
  const std::size_t cut = text.empty() ? 0 : data[1] % (text.size() + 1);
  const Value two[] = {makeValue(data[0], text.substr(0, cut)),
                       makeValue(data[1], text.substr(cut))};
  escapeAll(two);

  replacers(text);
  (void)ParseInt64(text);
  return 0;
}
