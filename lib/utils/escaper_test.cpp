/*
 * Checks the escapers and filters in two ways: tables pair arguments with the exact text wanted,
 * and random byte strings test properties that must hold for any input. The tables run through
 * expectAll, which calls each row's function pointer, while stringify, which joins arguments and
 * reports their content type, has its own tests. The random tests use fixed seeds, so a failing
 * input comes back on the next run. They rely on unescapeHTML to reverse htmlEscaper, and on a
 * JSON parser to judge jsValEscaper.
 */
#include "lib/utils/escaper.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lib::utils {
namespace {

using lib::base::Result;
using namespace std::string_literals;

// A value that writes itself in the ways the test asks for.
class fakeRenderer : public Renderer {
 public:
  // An empty optional means the value doesn't write itself in that form. For JSON, the Result
  // inside tells a successful text from a failed attempt, so three outcomes can be set up.
  fakeRenderer(std::optional<std::string> text, std::optional<Result<std::string>> json)
      : text_(std::move(text)), json_(std::move(json)) {}
  std::optional<std::string> Text() const override { return text_; }
  std::optional<Result<std::string>> JSON() const override { return json_; }

 private:
  std::optional<std::string> text_;
  std::optional<Result<std::string>> json_;
};

// Without a JSON form, jsValEscaper has to fall back to the text and quote it.
std::shared_ptr<fakeRenderer> textOnly(std::string t) {
  return std::make_shared<fakeRenderer>(std::move(t), std::nullopt);
}

// The text is there to be ignored: if "as text" turned up in a result, the JSON form would have
// lost its precedence.
std::shared_ptr<fakeRenderer> jsonWriter(Result<std::string> j) {
  return std::make_shared<fakeRenderer>("as text", std::move(j));
}

// The two arrays run in parallel, and value i holds the letter 'a' + i, so a row added to one
// needs its partner and the next letter. The last value checks that two nested references are
// followed to the HTML inside.
TEST(StringifyTest, LoneTextsKeepTheirKind) {
  const Value values[] = {std::string("a"), CSS("b"),   HTML("c"), HTMLAttr("d"),
                          JS("e"),          JSStr("f"), URL("g"),  Reference(Reference(HTML("h")))};
  const contentType kinds[] = {contentTypePlain,    contentTypeCSS, contentTypeHTML,
                               contentTypeHTMLAttr, contentTypeJS,  contentTypeJSStr,
                               contentTypeURL,      contentTypeHTML};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const stringified got = stringify(std::span(&values[i], 1));
    EXPECT_EQ(got.type, kinds[i]) << i;
    EXPECT_EQ(got.text, std::string(1, static_cast<char>('a' + i)));
  }
}

TEST(StringifyTest, OtherValuesAreJoinedAsPlainText) {
  struct Case {
    std::vector<Value> args;
    std::string want;
  };
  // The blank rule looks at the kind of value, not at its printed form: an error prints as text
  // but still gets a blank before 1, while a reference to "x" counts as text and gets none before
  // 7. Two HTML values lose their kind once joined. The largest 64-bit unsigned number must not
  // pass through a signed type, which would print it as -1.
  const Case cases[] = {
      {{1, 2}, "1 2"},
      {{"a", 1, 2, "b"}, "a1 2b"},  // a blank only between two non-texts
      {{HTML("<b>"), HTML("x")}, "<b>x"},
      {{true, -3, 1.5}, "true -3 1.5"},
      {{Value(), nullptr}, "<nil> <nil>"},
      {{Value::Ref()}, "<nil>"},
      {{lib::base::Error("bad"), 1}, "bad 1"},
      {{lib::base::Error()}, "<nil>"},
      {{textOnly("me")}, "me"},
      {{Reference("x"), Reference(7), 8}, "x7 8"},
      {{std::uint64_t{18446744073709551615u}}, "18446744073709551615"},
      {{MakeJSON(nlohmann::json::parse("[1,\"a\"]"))}, "[1,\"a\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const stringified got = stringify(c.args);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.type, contentTypePlain);
  }
}

// The pointer type selects the valueList overload, so rows can name an escaper without a cast.
struct EscapeCase {
  std::string (*escaper)(valueList);
  std::vector<Value> args;
  std::string want;
};

void expectAll(const std::vector<EscapeCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Rows have no names, so the trace gives the index, counted from 0, and the wanted text.
    // EXPECT lets the later rows run after a failure.
    SCOPED_TRACE("case " + std::to_string(i) + ", want " + cases[i].want);
    EXPECT_EQ(cases[i].escaper(cases[i].args), cases[i].want);
  }
}

// A lone HTML value is treated differently by place: htmlEscaper keeps it whole, rcdataEscaper
// escapes its tags but keeps "&amp;", and the attribute escapers drop the tags and keep "&amp;".
// Plain text has its "&" escaped in all of them. Some literals are split because a hex escape
// takes in every hex digit after it, so a following "b" would be read as part of the byte.
TEST(HTMLEscaperTest, Table) {
  expectAll({
      {htmlEscaper, {"a\"b&c<d+e>f'g"}, "a&#34;b&amp;c&lt;d&#43;e&gt;f&#39;g"},
      {htmlEscaper, {HTML("<b>&amp;</b>")}, "<b>&amp;</b>"},
      {htmlEscaper,
       {std::string("a\0b", 3)},
       "a\xEF\xBF\xBD"
       "b"},
      {htmlEscaper, {"\xEF\xB7\x90 \xFF ="}, "\xEF\xB7\x90 \xFF ="},  // quoted: kept
      {htmlEscaper, {"plain"}, "plain"},
      {htmlEscaper, {HTML("<i>"), "<"}, "&lt;i&gt;&lt;"},  // several values: plain
      {rcdataEscaper, {HTML("<b>x&amp;y</b>")}, "&lt;b&gt;x&amp;y&lt;/b&gt;"},
      {rcdataEscaper, {"a&b"}, "a&amp;b"},
      {attrEscaper, {HTML("<b>x&amp;y</b> \"q\"")}, "x&amp;y &#34;q&#34;"},
      {attrEscaper, {"<b> & \n"}, "&lt;b&gt; &amp; \n"},
      {htmlNospaceEscaper, {"a b=c\t`"}, "a&#32;b&#61;c&#9;&#96;"},
      {htmlNospaceEscaper, {"\xEF\xB7\x90"}, "&#xfdd0;"},
      {htmlNospaceEscaper, {"x\xFFyz"}, "x&#xfffd;yz"},
      {htmlNospaceEscaper, {"\xEF\xBF\xBF\xEF\xBF\xBD"}, "&#xffff;&#xfffd;"},
      {htmlNospaceEscaper, {std::string("\0\v\f\r\n", 5)}, "&#xfffd;&#11;&#12;&#13;&#10;"},
      {htmlNospaceEscaper, {HTML("<b>a&amp;b c</b>")}, "a&amp;b&#32;c"},
      {htmlNospaceEscaper, {"a&b"}, "a&amp;b"},
      {commentEscaper, {"--> <b>", 1}, ""},
  });
}

TEST(HTMLEscaperTest, ReplacersOverAnyTable) {
  EXPECT_EQ(htmlReplacer("a<b\xEF\xB7\x90", htmlReplacementTable, false), "a&lt;b\xEF\xB7\x90");
  EXPECT_EQ(htmlReplacer("a<b\xEF\xB7\x90", htmlReplacementTable, true), "a&lt;b&#xfdd0;");
  // Covers codes 0 to 2 only. Code 2 is replaced, code 1 has an empty entry and stays, and "x"
  // lies beyond the end of the table and must be kept without an out-of-range read.
  const std::array<std::string_view, 3> tiny = {"", "", "[2]"};
  EXPECT_EQ(htmlReplacer("\x02x\x01", tiny, false), "[2]x\x01");
  EXPECT_EQ(replace("a\x02\xE2\x80\xA9", tiny), "a[2]\\u2029");
  EXPECT_EQ(replace("<'>", jsStrReplacementTable), "\\x3c\\x27\\x3e");
}

// A well-formed name can still be refused, as "style" and "href" are, because its value would need
// other escaping than an ordinary attribute's. Accepted names come out in lower case. The KELVIN
// SIGN row guards against Unicode case folding, which would turn it into "k". An HTMLAttr value
// bypasses the checks.
TEST(HTMLNameFilterTest, Table) {
  expectAll({
      {htmlNameFilter, {""}, "ZgotmplZ"},
      {htmlNameFilter, {"onclick"}, "ZgotmplZ"},
      {htmlNameFilter, {"style"}, "ZgotmplZ"},
      {htmlNameFilter, {"href"}, "ZgotmplZ"},
      {htmlNameFilter, {"data-x"}, "ZgotmplZ"},
      {htmlNameFilter, {"accept-charset"}, "ZgotmplZ"},
      {htmlNameFilter, {"method"}, "ZgotmplZ"},
      {htmlNameFilter, {"TITLE"}, "title"},
      {htmlNameFilter, {"h1x"}, "h1x"},
      {htmlNameFilter, {"a b"}, "ZgotmplZ"},
      {htmlNameFilter, {"\xE2\x84\xAA"}, "ZgotmplZ"},  // KELVIN SIGN is not "k"
      {htmlNameFilter, {HTMLAttr("onclick=\"x\"")}, "onclick=\"x\""},
  });
}

// A hex escape in CSS runs on into following hex digits and swallows one blank, so cssEscaper adds
// a blank where the next character would be misread: "<a" needs one, "<x" doesn't. At the end of
// the text one is added too, since unknown text may follow. cssValueFilter decodes before it
// judges: "ex\70 ression" becomes "expression" and is refused, while "\72 ed" becomes "red" and is
// returned in that form.
TEST(CSSEscaperTest, Table) {
  expectAll({
      {cssEscaper, {"<a"}, "\\3c a"},
      {cssEscaper, {"<x"}, "\\3cx"},
      {cssEscaper, {"a\\b"}, "a\\\\b"},
      {cssEscaper, {"\\1"}, "\\\\1"},
      {cssEscaper, {"x<"}, "x\\3c "},
      {cssEscaper, {"{ }"}, "\\7b  \\7d "},
      {cssEscaper, {"\t9"}, "\\9 9"},
      {cssEscaper, {CSS("a:b")}, "a\\3a b"},  // safe CSS is escaped too
      {cssEscaper, {"caf\xC3\xA9"}, "caf\xC3\xA9"},
      {cssEscaper, {std::string("\0", 1)}, "\\0 "},
      {cssValueFilter, {"red"}, "red"},
      {cssValueFilter, {"#fff"}, "#fff"},
      {cssValueFilter, {"a--b"}, "ZgotmplZ"},
      {cssValueFilter, {"-a-b"}, "-a-b"},
      {cssValueFilter, {"rgb(1,2,3)"}, "ZgotmplZ"},
      {cssValueFilter, {"eXpReSsIoN"}, "ZgotmplZ"},
      {cssValueFilter, {"moz-binding"}, "ZgotmplZ"},
      {cssValueFilter, {"Moz-Binding"}, "ZgotmplZ"},
      {cssValueFilter, {"ex\\70 ression"}, "ZgotmplZ"},
      {cssValueFilter, {"\\28"}, "ZgotmplZ"},  // "(" once decoded
      {cssValueFilter, {"\\72 ed"}, "red"},    // the decoded text, not the input
      {cssValueFilter, {"a;b"}, "ZgotmplZ"},
      {cssValueFilter, {"@import"}, "ZgotmplZ"},
      {cssValueFilter, {"x`"}, "ZgotmplZ"},
      {cssValueFilter, {CSS("a;b(")}, "a;b("},
  });
}

TEST(JSEscaperTest, Table) {
  // JSON has no form for NaN, so this value reaches the failure path without a custom writer.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expectAll({
      {jsValEscaper, {42}, " 42 "},
      {jsValEscaper, {-1.5}, " -1.5 "},
      {jsValEscaper, {true}, " true "},
      {jsValEscaper, {Value()}, " null "},
      {jsValEscaper, {Value::Ref()}, " null "},
      {jsValEscaper, {"a</script>&"}, "\"a\\u003c/script\\u003e\\u0026\""},
      {jsValEscaper, {"l\xE2\x80\xA8p\xE2\x80\xA9"}, "\"l\\u2028p\\u2029\""},
      {jsValEscaper, {"\xFF"}, "\"\xEF\xBF\xBD\""},
      {jsValEscaper, {JS("a + b")}, "a + b"},
      {jsValEscaper, {JSStr("it\\'s")}, "\"it\\'s\""},
      {jsValEscaper, {HTML("<b>")}, "\"\\u003cb\\u003e\""},
      {jsValEscaper, {1, "a"}, "\"1a\""},
      {jsValEscaper, {Reference(Reference(7))}, " 7 "},
      {jsValEscaper, {textOnly("shown")}, "\"shown\""},
      {jsValEscaper, {jsonWriter(std::string("{\"k\": [1, \"<\"]}"))}, "{\"k\":[1,\"\\u003c\"]}"},
      {jsValEscaper,
       {jsonWriter(lib::base::Error("no */ way </script>"))},
       " /* json: error calling JSON writer: no * / way \\x3c/script> */null "},
      {jsValEscaper,
       {jsonWriter(std::string("{bad"))},
       " /* json: error calling JSON writer: invalid JSON */null "},
      {jsValEscaper, {nan}, " /* json: unsupported value: NaN */null "},
      {jsValEscaper, {MakeJSON(nlohmann::json{{"a", 1}})}, "{\"a\":1}"},
      {jsValEscaper, {lib::base::Error("oops")}, "\"oops\""},
      {jsStrEscaper,
       {"a\"b'c\\d/e<f>g&h+i\nj"},
       "a\\x22b\\x27c\\\\d\\/e\\x3cf\\x3eg\\x26h\\x2bi\\nj"},
      {jsStrEscaper, {std::string("\0\t\v\f\r", 5)}, "\\0\\t\\x0b\\f\\r"},
      {jsStrEscaper,
       {"l\xE2\x80\xA8"
        "x"},
       "l\\u2028x"},
      {jsStrEscaper, {"\xE2\x80\xAA\xE2\xFF"}, "\xE2\x80\xAA\xE2\xFF"},
      {jsStrEscaper, {JSStr("a\\nb\"")}, "a\\nb\\x22"},
      {jsStrEscaper, {"plain"}, "plain"},
      {jsRegexpEscaper, {""}, "(?:)"},
      {jsRegexpEscaper, {"a.b*c"}, "a\\.b\\*c"},
      {jsRegexpEscaper, {"$()-?[]^{|}/\\"}, "\\$\\(\\)\\-\\?\\[\\]\\^\\{\\|\\}\\/\\\\"},
      {jsRegexpEscaper, {JSStr("\\d")}, "\\\\d"},
  });
}

// urlFilter takes a colon as the end of a scheme only when no slash comes before it, so "a/b:c"
// passes. A leading blank doesn't hide a scheme. The normaliser keeps "%" when two hex digits
// follow: "%2F" stays, while "%zz" becomes "%25zz" and "%2" becomes "%252". urlEscaper escapes
// each "%" of plain text, so "%2F" becomes "%252F".
TEST(URLEscaperTest, Table) {
  expectAll({
      {urlFilter, {"http://x/y"}, "http://x/y"},
      {urlFilter, {"HTTPS://x"}, "HTTPS://x"},
      {urlFilter, {"mailto:a@b"}, "mailto:a@b"},
      {urlFilter, {"javascript:alert(1)"}, "#ZgotmplZ"},
      {urlFilter, {" javascript:x"}, "#ZgotmplZ"},
      {urlFilter, {"data:text/html,x"}, "#ZgotmplZ"},
      {urlFilter, {"/path:with:colons"}, "/path:with:colons"},
      {urlFilter, {"a/b:c"}, "a/b:c"},
      {urlFilter, {"page?x=1"}, "page?x=1"},
      {urlFilter, {URL("javascript:ok()")}, "javascript:ok()"},
      {urlEscaper, {"a?b c"}, "a%3fb%20c"},
      {urlEscaper, {"A-z._~09"}, "A-z._~09"},
      {urlEscaper, {"!#$&*+,/:;=?@[]"}, "%21%23%24%26%2a%2b%2c%2f%3a%3b%3d%3f%40%5b%5d"},
      {urlEscaper, {"%2F\xC3\xA9\x7F"}, "%252F%c3%a9%7f"},
      {urlEscaper, {URL("a b?c")}, "a%20b?c"},  // a safe URL is only normalised
      {urlNormalizer, {"a?b=%2F&c=%zz%"}, "a?b=%2F&c=%25zz%25"},
      {urlNormalizer, {"%2"}, "%252"},
      {urlNormalizer, {"x y\"<>\\^`{|}'()"}, "x%20y%22%3c%3e%5c%5e%60%7b%7c%7d%27%28%29"},
      {urlNormalizer, {"http://h/p?q#f"}, "http://h/p?q#f"},
  });
}

// htmlEscaper output of text must decode back to the text and hold markup characters only as
// the references it writes.
std::string unescapeHTML(std::string_view s) {
  // The whole set of references htmlEscaper may write. A new one in its table must be added here,
  // or the random test reports it as a raw "&".
  static const std::pair<std::string_view, char> kRefs[] = {{"&amp;", '&'},  {"&lt;", '<'},
                                                            {"&gt;", '>'},   {"&#34;", '"'},
                                                            {"&#39;", '\''}, {"&#43;", '+'}};
  std::string out;
  // The step is one byte or the length of a reference, so the loop body advances i itself.
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      bool matched = false;
      for (const auto& [ref, c] : kRefs) {
        if (s.substr(i).starts_with(ref)) {
          // Decoded characters go straight to the output and aren't scanned again, so "&amp;lt;"
          // gives "&lt;" and not "<".
          out += c;
          i += ref.size();
          matched = true;
          break;
        }
      }
      if (!matched) {
        // ASSERT macros need a void function, so the failure is recorded and the text decoded so
        // far is returned.
        ADD_FAILURE() << "raw & at " << i << " in " << s;
        return out;
      }
      continue;
    }
    out += s[i++];
  }
  return out;
}

// The length runs from 0 to maxLen inclusive, so empty input is covered. Bytes are drawn singly,
// so UTF-8 sequences come out cut short or mixed as well as whole.
std::string randomBytes(std::mt19937& rng, std::string_view alphabet, int maxLen) {
  std::string s;
  const int n = std::uniform_int_distribution<int>(0, maxLen)(rng);
  for (int i = 0; i < n; ++i) {
    s += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
  }
  return s;
}

// The s suffix counts the literal's full length; without it the string would end at the zero byte.
const std::string kNastyAlphabet =
    "<>\"'&+=` \t\n\v\f\r\\/;:(){}[]%#?!-*$^|.~@aZ09\0\x7F\x80\xBF\xC3\xA9\xE2\x80\xA8\xA9\xEF\xB7"
    "\x90\xBF\xBD\xF0\x9F\x98\x80\xF4\x90\xFF\xFE\xED\xA0"s;

TEST(EscaperInvariantTest, HTMLEscaperWritesOnlyItsOwnReferences) {
  std::mt19937 rng(1);
  for (int i = 0; i < 5000; ++i) {
    const std::string in = randomBytes(rng, kNastyAlphabet, 48);
    const std::string out = htmlEscaper({in});
    SCOPED_TRACE(testing::PrintToString(in));
    // "&" isn't in this set, since the references start with it; unescapeHTML catches a raw one.
    ASSERT_EQ(out.find_first_of("<>\"'"), std::string::npos);
    std::string want = in;
    // A zero byte is the one change that decoding can't undo, so the expected text gets the same
    // U+FFFD. The replacement holds no zero byte, so searching again from the same place moves on.
    for (std::size_t at = want.find('\0'); at != std::string::npos; at = want.find('\0', at)) {
      want.replace(at, 1, "\xEF\xBF\xBD");
    }
    ASSERT_EQ(unescapeHTML(out), want);
  }
}

TEST(EscaperInvariantTest, OutputsHoldNoBytesTheirPlaceForbids) {
  std::mt19937 rng(2);
  // The s suffix keeps the final zero byte in the set. "&" is left out, as the output's own
  // references need it.
  const std::string nospaceForbidden = "\t\n\v\f\r \"'+<=>`\0"s;
  for (int i = 0; i < 5000; ++i) {
    const std::string in = randomBytes(rng, kNastyAlphabet, 48);
    SCOPED_TRACE(testing::PrintToString(in));
    ASSERT_EQ(htmlNospaceEscaper({in}).find_first_of(nospaceForbidden), std::string::npos);
    // HTML input takes the other path, where tags are stripped and references kept, so it needs
    // its own check.
    ASSERT_EQ(htmlNospaceEscaper({HTML(in)}).find_first_of(nospaceForbidden), std::string::npos);
    ASSERT_EQ(attrEscaper({HTML(in)}).find_first_of("<>\"'"), std::string::npos);
    ASSERT_EQ(rcdataEscaper({HTML(in)}).find_first_of("<>\"'"), std::string::npos);
    const std::string js = jsStrEscaper({in});
    ASSERT_EQ(js.find_first_of("\"'<>&\n\r+\0"s), std::string::npos);
    ASSERT_EQ(js.find("\xE2\x80\xA8"), std::string::npos);
    ASSERT_EQ(jsRegexpEscaper({in}).find_first_of("\"'<>&\n\r"), std::string::npos);
    for (const std::string& url : {urlEscaper({in}), urlNormalizer({in})}) {
      for (const char c : url) {
        // The cast matters where char is signed: a byte such as 0xC3 would be negative and so pass
        // as below 0x80.
        ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80 && c > ' ' && c != '"' && c != '\'' &&
                    c != '<' && c != '>' && c != '\\' && c != 0x7F)
            << url;
      }
    }
    const std::string css = cssEscaper({in});
    // The backslash isn't in the set, because each escape starts with one.
    ASSERT_EQ(css.find_first_of("\"'<>&(){};:/\0"s), std::string::npos);
    const std::string value = cssValueFilter({in});
    ASSERT_TRUE(value == kFilterFailure || value.find_first_of("\"'();{}") == std::string::npos);
    const std::string val = jsValEscaper({in});
    ASSERT_EQ(val.find_first_of("<>&"), std::string::npos);
    // Text input must always give a valid JSON string. The parser rejects comments and malformed
    // UTF-8, so this also fails if the error path is taken or an undecodable byte gets through.
    ASSERT_TRUE(nlohmann::json::accept(val)) << val;
    (void)htmlNameFilter({in});
    (void)urlFilter({in});
  }
}

}  // namespace
}  // namespace lib::utils
