/*
 * Checks the scanners and the state transitions of the template context tracker against tables of
 * input and expected result. The first tests call one scanner each, directly, and compare its
 * return value row by row. The transitions run as two parameterized suites, one for ordinary steps
 * and one for steps that must end in stateError. Both pick the function through transitionFunc
 * from the state in the row, so the dispatch is tested along with the transition. A row is a
 * single step: nothing here feeds the unconsumed rest of the input into a second transition.
 */
#include "lib/utils/transition.h"

#include <gtest/gtest.h>

namespace lib::utils {
namespace {

// The rows come in near pairs that differ in one rule. The length of a run of plus signs decides:
// "x+" and "x+++" end in a binary operator, so a regular expression may follow, while "x++" ends
// in an increment and a slash after it divides. "return" counts only as a whole word, hence the
// row "returned". A dot that ends a number, "1.", is an operand, but a lone "." or "a." is not.
TEST(ScannerTest, NextJSCtx) {
  struct Case {
    const char* code;
    // Shows through only where the code is empty or all white space: "" gives back jsCtxUnknown
    // and the U+2029 row gives back jsCtxDivOp. Elsewhere the code decides by itself, as when "x =
    // typeof" turns jsCtxDivOp into jsCtxRegexp.
    jsCtx preceding;
    jsCtx want;
  };
  const Case cases[] = {
      {"x++", jsCtxUnknown, jsCtxDivOp},
      {"x+", jsCtxUnknown, jsCtxRegexp},
      {"x+++", jsCtxUnknown, jsCtxRegexp},
      {"x--", jsCtxUnknown, jsCtxDivOp},
      {"return", jsCtxUnknown, jsCtxRegexp},
      {"x = typeof", jsCtxDivOp, jsCtxRegexp},
      {"returned", jsCtxUnknown, jsCtxDivOp},
      {"1.", jsCtxUnknown, jsCtxDivOp},
      {".", jsCtxUnknown, jsCtxRegexp},
      {"a.", jsCtxUnknown, jsCtxRegexp},
      {")", jsCtxUnknown, jsCtxDivOp},
      {"]", jsCtxUnknown, jsCtxDivOp},
      {"x = ", jsCtxUnknown, jsCtxRegexp},
      {"f(a,", jsCtxUnknown, jsCtxRegexp},
      {"x \t\n", jsCtxUnknown, jsCtxDivOp},
      {"return \xE2\x80\xA8", jsCtxDivOp, jsCtxRegexp},  // U+2028 counts as space
      {"", jsCtxUnknown, jsCtxUnknown},
      {" \xE2\x80\xA9 ", jsCtxDivOp, jsCtxDivOp},
      {"$_9", jsCtxUnknown, jsCtxDivOp},
  };
  for (const auto& c : cases) {
    // Adds the row's code to a failure message, which would otherwise show only two context values
    // and not which row failed.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(nextJSCtx(c.code, c.preceding), c.want);
  }
}

// Names are matched without regard to case, and a "data-" or namespace prefix is looked through,
// so "data-src" and "xlink:href" are URLs. Only one prefix goes: "data-x:href" stays plain. An
// unlisted name is judged by its parts, as "imgsrc" and "myuri" show, but a known name wins over
// such a guess: "srcdoc" contains "src" and is still HTML.
TEST(ScannerTest, AttrType) {
  const std::pair<const char*, contentType> cases[] = {
      {"data-src", contentTypeURL},
      {"xlink:href", contentTypeURL},
      {"xmlns:x", contentTypeURL},
      {"xmlns", contentTypeURL},
      {"onclick", contentTypeJS},
      {"data-onload", contentTypeJS},
      {"STYLE", contentTypeCSS},
      {"method", contentTypeRestricted},
      {"srcdoc", contentTypeHTML},
      {"title", contentTypePlain},
      {"accept-charset", contentTypeRestricted},
      {"imgsrc", contentTypeURL},
      {"myuri", contentTypeURL},
      {"x:onclick", contentTypeJS},
      {"data-x:href", contentTypePlain},
      {"foo", contentTypePlain},
      {"", contentTypePlain},
      {"wrap", contentTypePlain},
      {"accept", contentTypePlain},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(attrType(name), want);
  }
}

TEST(ScannerTest, DecodeCSS) {
  // In the "\\110000" row all six digits would give 0x110000, one past the last code point
  // 0x10FFFF, so the sixth digit is left over as text. Its expected value is split into two
  // literals because a C++ hexadecimal escape takes every hexadecimal digit that follows: joined,
  // "\x80" and "0" would read as one oversized escape. In "ex\\pr" the "p" is no hexadecimal
  // digit, so only the backslash goes.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\\41 B", "AB"},
      {"\\41\r\nB", "AB"},    // CR LF is one white-space character
      {"\\41\n\nB", "A\nB"},  // only one is taken
      {"\\000041x", "Ax"},    // six digits at most
      {"\\0000411", "A1"},
      {"\\110000",
       "\xF0\x91\x80\x80"
       "0"},                       // U+11000 then "0"
      {"\\d800", "\xEF\xBF\xBD"},  // a surrogate reads as U+FFFD
      {"a\\", "a"},
      {"\\\\", "\\"},
      {"\\\"x", "\"x"},
      {"\\\xC3\xA9t", "\xC3\xA9t"},  // the escaped character is taken whole
      {"\\\xFFz", "\xFFz"},
      {"ex\\pr", "expr"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(decodeCSS(in), want);
  }
  // Digits of either case are accepted: "7b" is 7 * 16 + 11 = 123.
  EXPECT_EQ(hexDecode("7b"), 0x7Bu);
  EXPECT_EQ(hexDecode("10FfFf"), 0x10FFFFu);
}

// The character before the keyword decides: a name character such as "x", "-", "_" or a non-ASCII
// letter makes it the tail of a longer name, while a blank, "(" or ":" does not. "rl" covers text
// shorter than the keyword, where there is no character before it to look at.
TEST(ScannerTest, EndsWithCSSKeyword) {
  const std::pair<const char*, bool> cases[] = {
      {"url", true},   {"URL", true},      {"a url", true}, {"(url", true},
      {"xurl", false}, {"-url", false},    {"_url", false}, {"\xC3\xA9url", false},
      {"rl", false},   {"\xFFurl", false},  // an undecodable byte reads as U+FFFD, a name char
      {"urlx", false}, {":url", true},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(endsWithCSSKeyword(text, "url"), want);
  }
}

TEST(ScannerTest, TagAndAttrNames) {
  struct Case {
    const char* s;
    // One past the last byte of the name, so it equals the start index when there is no name, as
    // in "1b". A "-" or ":" belongs to the name only if a letter or digit follows: "my-el-" ends
    // at 5, before the last dash, and "a:-b" at 1.
    std::size_t end;
    // Set only for a whole name, in any case: "SCRIPT " is elementScript, "scripts" is
    // elementNone.
    element e;
  };
  const Case tags[] = {
      {"b>", 1, elementNone},      {"SCRIPT ", 6, elementScript},
      {"style>", 5, elementStyle}, {"textarea", 8, elementTextarea},
      {"TiTle", 5, elementTitle},  {"svg:rect x", 8, elementNone},
      {"my-el-", 5, elementNone},  {"a:-b", 1, elementNone},
      {"1b", 0, elementNone},      {"scripts", 7, elementNone},
  };
  for (const auto& t : tags) {
    SCOPED_TRACE(t.s);
    const tagName got = eatTagName(t.s, 0);
    EXPECT_EQ(got.end, t.end);
    EXPECT_EQ(got.element, t.e);
  }
  // A name stops at "=", at white space or at the end of the input, and the byte that stops it is
  // not counted.
  EXPECT_EQ(eatAttrName("href=x", 0).end, 4u);
  EXPECT_EQ(eatAttrName("a b", 0).end, 1u);
  EXPECT_EQ(eatAttrName("ab", 0).end, 2u);
  // The end index is left unchecked here because it has no meaning once err is set.
  const attrName bad = eatAttrName("a'b", 0);
  // Must be an ASSERT: the lines below dereference err, and an EXPECT would carry on with a null
  // pointer.
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->ErrorCode, kErrorBadHTML);
  EXPECT_EQ(bad.err->Description, "\"'\" in attribute name: \"a'b\"");
  EXPECT_EQ(eatWhiteSpace(" \t\n\f\rx", 0), 5u);
  EXPECT_EQ(eatWhiteSpace("\vx", 0), 0u);  // vertical tab is not HTML white space
}

// One step: running the transition of in.state on s must give want and consumed. A context field
// that a row leaves out has its default value and is compared like the others, so the JSDqString
// row, which starts with jsCtxDivOp, also checks that entering a string resets jsCtx.
struct TransitionCase {
  // Becomes part of the test's name, so it must be unique within its table and hold only
  // characters that googletest accepts there, in practice letters and digits.
  const char* name;
  context in;
  std::string_view s;
  context want;
  // Counted in bytes, not characters: CSSLineLS expects 5 for two letters and the three bytes of
  // U+2028.
  std::size_t consumed;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// TransitionCase. Without it a parameter is printed as a dump of its raw bytes.
void PrintTo(const TransitionCase& c, std::ostream* os) {
  *os << c.name;
}

class TransitionTest : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(TransitionTest, NextContextAndConsumed) {
  const TransitionCase& c = GetParam();
  auto [got, n] = transitionFunc(c.in.state)(c.in, c.s);
  // Comparing the String forms makes a failure show both contexts as readable text.
  EXPECT_EQ(String(got), String(c.want));
  EXPECT_EQ(n, c.consumed);
}

context st(state s) {
  return context{.state = s};
}

// Designated initializers must follow the order in which context declares its fields. The consumed
// count shows where a step stops. JSDivision reads the 7 bytes "x = a /", since the slash after an
// operand is consumed as an operator. RCDATAEnd stops at 3, before "</TiTlE>", so the end tag is
// left for the text state, and JSLineEndLF likewise leaves the line feed unread. The JSLineEndLS
// input is two literals because "\xA8" followed directly by "c" would be read as one longer
// escape.
const TransitionCase kTransitionCases[] = {
    // tText
    {"TextLtBlank", {}, "a < b", {}, 5},
    {"TextHeart", {}, "I <3 you", {}, 8},
    {"TextComment", {}, "a<!--b", st(stateHTMLCmt), 5},
    {"TextTag", {}, "x<b>y", st(stateTag), 3},
    {"TextScript", {}, "x<script src", {.state = stateTag, .element = elementScript}, 8},
    {"TextEndTag", {}, "</script>", st(stateTag), 8},
    {"TextLastLt", {}, "a<", {}, 2},
    {"TextLastSlash", {}, "a</", {}, 3},
    {"TextSlashBlank", {}, "a</ b<i", st(stateTag), 7},
    {"TextNsName", {}, "<svg:rect", st(stateTag), 9},
    {"TextKeepsContext", {.jsCtx = jsCtxDivOp}, "plain", {.jsCtx = jsCtxDivOp}, 5},
    // tTag
    {"TagEnd", st(stateTag), "  >x", {}, 3},
    {"TagEndScript",
     {.state = stateTag, .element = elementScript},
     ">",
     {.state = stateJS, .element = elementScript},
     1},
    {"TagEndTitle",
     {.state = stateTag, .element = elementTitle},
     ">x",
     {.state = stateRCDATA, .element = elementTitle},
     1},
    {"TagURLAttr", st(stateTag), " href=x", {.state = stateAfterName, .attr = attrURL}, 5},
    {"TagNameAtEnd", st(stateTag), "onclick", {.state = stateAttrName, .attr = attrScript}, 7},
    {"TagStyle",
     {.state = stateTag, .element = elementStyle},
     " style =",
     {.state = stateAfterName, .attr = attrStyle, .element = elementStyle},
     6},
    {"TagSrcdocIsPlain", st(stateTag), "srcdoc=", st(stateAfterName), 6},
    {"TagBlank",
     {.state = stateTag, .attr = attrURL},
     "   ",
     {.state = stateTag, .attr = attrURL},
     3},
    // tAttrName
    {"AttrNameEnds",
     {.state = stateAttrName, .attr = attrURL},
     "ef=x",
     {.state = stateAfterName, .attr = attrURL},
     2},
    {"AttrNameRuns", st(stateAttrName), "abc", st(stateAttrName), 3},
    // tAfterName
    {"AfterNameEquals",
     {.state = stateAfterName, .attr = attrURL},
     "  =\"x",
     {.state = stateBeforeValue, .attr = attrURL},
     3},
    {"AfterNameOther", st(stateAfterName), " b", st(stateTag), 1},
    {"AfterNameBlank", st(stateAfterName), "  ", st(stateAfterName), 2},
    // tBeforeValue
    {"BeforeValueDq",
     {.state = stateBeforeValue, .attr = attrURL},
     " \"x",
     {.state = stateURL, .delim = delimDoubleQuote},
     2},
    {"BeforeValueSq",
     {.state = stateBeforeValue, .attr = attrScript},
     "'x",
     {.state = stateJS, .delim = delimSingleQuote},
     1},
    {"BeforeValueBare",
     st(stateBeforeValue),
     "x",
     {.state = stateAttr, .delim = delimSpaceOrTagEnd},
     0},
    {"BeforeValueKeepsElement",
     {.state = stateBeforeValue, .attr = attrStyle, .element = elementScript},
     "x",
     {.state = stateCSS, .delim = delimSpaceOrTagEnd, .element = elementScript},
     0},
    // tHTMLCmt
    {"CommentEnd", st(stateHTMLCmt), "a-->b", {}, 4},
    {"CommentOpen", st(stateHTMLCmt), "a--", st(stateHTMLCmt), 3},
    // tSpecialTagEnd
    {"RCDATAEnd", {.state = stateRCDATA, .element = elementTitle}, "x<y</TiTlE>", {}, 3},
    {"RCDATAOpen",
     {.state = stateRCDATA, .element = elementTextarea},
     "x</title>",
     {.state = stateRCDATA, .element = elementTextarea},
     9},
    {"RCDATANoElement", st(stateRCDATA), "x</title>", st(stateRCDATA), 9},
    // tAttr, tError
    {"Attr",
     {.state = stateAttr, .delim = delimDoubleQuote},
     "a>b'",
     {.state = stateAttr, .delim = delimDoubleQuote},
     4},
    {"Error", st(stateError), "<b>", st(stateError), 3},
    // tURL
    {"URLPreQuery", st(stateURL), "http://x", {.state = stateURL, .urlPart = urlPartPreQuery}, 8},
    {"URLBlank", st(stateURL), " \t", st(stateURL), 2},
    {"URLQuery", st(stateURL), "a?b", {.state = stateURL, .urlPart = urlPartQueryOrFrag}, 3},
    {"URLFragAfterPre",
     {.state = stateURL, .urlPart = urlPartPreQuery},
     "#",
     {.state = stateURL, .urlPart = urlPartQueryOrFrag},
     1},
    {"URLStaysInQuery",
     {.state = stateURL, .urlPart = urlPartQueryOrFrag},
     "x",
     {.state = stateURL, .urlPart = urlPartQueryOrFrag},
     1},
    // tJS
    {"JSDivision", st(stateJS), "x = a / b", st(stateJS), 7},
    {"JSRegexp", st(stateJS), "x = /re/", st(stateJSRegexp), 5},
    {"JSLineComment", st(stateJS), "a // c", {.state = stateJSLineCmt, .jsCtx = jsCtxDivOp}, 4},
    {"JSBlockComment", st(stateJS), "/* c", st(stateJSBlockCmt), 2},
    {"JSDqString", {.state = stateJS, .jsCtx = jsCtxDivOp}, "f(\"", st(stateJSDqStr), 3},
    {"JSSqString", st(stateJS), "x='", st(stateJSSqStr), 3},
    {"JSKeyword", {.state = stateJS, .jsCtx = jsCtxDivOp}, "return", st(stateJS), 6},
    {"JSWord", st(stateJS), "x", {.state = stateJS, .jsCtx = jsCtxDivOp}, 1},
    // tJSDelimited
    {"RegexpCharsetSlash", st(stateJSRegexp), "[/]/", {.state = stateJS, .jsCtx = jsCtxDivOp}, 4},
    {"RegexpEscapedSlash", st(stateJSRegexp), "a\\//", {.state = stateJS, .jsCtx = jsCtxDivOp}, 4},
    {"DqStringEscapedQuote",
     st(stateJSDqStr),
     "a\\\"b\"c",
     {.state = stateJS, .jsCtx = jsCtxDivOp},
     5},
    {"SqStringOtherQuote", st(stateJSSqStr), "a\"b", st(stateJSSqStr), 3},
    // tBlockCmt
    {"JSBlockEnd", st(stateJSBlockCmt), "a*/b", st(stateJS), 3},
    {"CSSBlockEnd", st(stateCSSBlockCmt), "*/", st(stateCSS), 2},
    {"BlockOpen", st(stateCSSBlockCmt), "a*", st(stateCSSBlockCmt), 2},
    // tLineCmt
    {"JSLineEndLF", st(stateJSLineCmt), "ab\ncd", st(stateJS), 2},
    {"JSLineEndLS", st(stateJSLineCmt),
     "ab\xE2\x80\xA8"
     "c",
     st(stateJS), 2},
    {"JSLineFormFeed", st(stateJSLineCmt), "ab\f", st(stateJSLineCmt), 3},
    {"CSSLineEndFF", st(stateCSSLineCmt), "ab\fc", st(stateCSS), 2},
    {"CSSLineLS", st(stateCSSLineCmt), "ab\xE2\x80\xA8", st(stateCSSLineCmt), 5},
    // tCSS
    {"CSSDqURL", st(stateCSS), "a { b: url( \"x", st(stateCSSDqURL), 13},
    {"CSSSqURL", st(stateCSS), "background:url('", st(stateCSSSqURL), 16},
    {"CSSBareURL", st(stateCSS), "url(x", st(stateCSSURL), 4},
    {"CSSSpacedURL", st(stateCSS), "URL  (  x", st(stateCSSURL), 8},
    {"CSSNotURL", st(stateCSS), "xurl(", st(stateCSS), 5},
    {"CSSSlash", st(stateCSS), "a / b", st(stateCSS), 5},
    {"CSSLineComment", st(stateCSS), "a // c", st(stateCSSLineCmt), 4},
    {"CSSBlockComment", st(stateCSS), "/*", st(stateCSSBlockCmt), 2},
    {"CSSDqString", st(stateCSS), "content: \"", st(stateCSSDqStr), 10},
    {"CSSSqAfterParen", st(stateCSS), "rgb(1) '", st(stateCSSSqStr), 8},
    // tCSSStr
    {"CSSStrEnd", st(stateCSSDqStr), "abc\"d", st(stateCSS), 4},
    {"CSSURLQuery",
     st(stateCSSDqURL),
     "a?b",
     {.state = stateCSSDqURL, .urlPart = urlPartQueryOrFrag},
     3},
    {"CSSBareURLEnd", st(stateCSSURL), "x y", st(stateCSS), 2},
    {"CSSBareURLParen",
     {.state = stateCSSURL, .urlPart = urlPartPreQuery},
     "a)",
     {.state = stateCSS, .urlPart = urlPartPreQuery},
     2},
    {"CSSURLEscapedQuery",
     st(stateCSSSqURL),
     "\\?",
     {.state = stateCSSSqURL, .urlPart = urlPartQueryOrFrag},
     2},
    {"CSSURLHexEscape",
     st(stateCSSDqURL),
     "\\3f",
     {.state = stateCSSDqURL, .urlPart = urlPartPreQuery},
     3},
    {"CSSURLEscapedEnd",
     st(stateCSSDqURL),
     "a\\\"b\"",
     {.state = stateCSS, .urlPart = urlPartPreQuery},
     5},
};

// The lambda names each test after its row, giving
// All/TransitionTest.NextContextAndConsumed/TextTag in place of a bare index.
INSTANTIATE_TEST_SUITE_P(All, TransitionTest, ::testing::ValuesIn(kTransitionCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct ErrorCase {
  const char* name;
  context in;
  std::string_view s;
  ErrorCode code;
  // The full expected message. It quotes the offending input with escapes, so a single backslash
  // in the input appears doubled in the message.
  std::string_view description;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class TransitionErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// An error has to consume the whole input, even when the fault lies at its start, as in the
// SlashUnknown row.
TEST_P(TransitionErrorTest, ErrorStateConsumesAll) {
  const ErrorCase& c = GetParam();
  auto [got, n] = transitionFunc(c.in.state)(c.in, c.s);
  EXPECT_EQ(got.state, stateError);
  EXPECT_EQ(n, c.s.size());
  // Stops the test on a missing error before the checks below dereference it.
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->ErrorCode, c.code);
  // A transition receives only a context and the input, so it leaves the name empty and the line
  // at 0.
  EXPECT_EQ(got.err->Name, "");
  EXPECT_EQ(got.err->Line, 0);
  EXPECT_EQ(got.err->Description, c.description);
}

// This string and the next must be defined before kErrorCases: the table keeps only views of them,
// and globals in one source file are initialized from top to bottom.
const std::string kLongAttrName = std::string(40, 'x') + "'";
// The quoted excerpt is cut at 32 bytes. The bad quote at index 40 lies beyond the cut, but the
// message still names it at the front.
const std::string kLongAttrNameError = "\"'\" in attribute name: \"" + std::string(32, 'x') + "\"";

// Several rows pin down where the excerpt starts or which error wins. TagEquals skips the leading
// blank and quotes from "=". RegexpEscape ends inside both a charset and an escape, and the escape
// is the one reported, while "[a" alone reports the charset.
const ErrorCase kErrorCases[] = {
    {"TagEquals", st(stateTag), " =x", kErrorBadHTML,
     "expected space, attr name, or end of tag, but got \"=x\""},
    {"TagQuoteInName", st(stateTag), "a\"b>", kErrorBadHTML,
     "\"\\\"\" in attribute name: \"a\\\"b>\""},
    {"AttrNameLt", st(stateAttrName), "a<b", kErrorBadHTML, "\"<\" in attribute name: \"a<b\""},
    {"AttrNameLong", st(stateAttrName), kLongAttrName, kErrorBadHTML, kLongAttrNameError},
    {"SlashUnknown",
     {.state = stateJS, .jsCtx = jsCtxUnknown},
     "/x",
     kErrorSlashAmbiguous,
     "'/' could start a division or regexp: \"/x\""},
    {"RegexpCharset", st(stateJSRegexp), "[a", kErrorPartialCharset,
     "unfinished JS regexp charset: \"[a\""},
    {"JSStringEscape", st(stateJSDqStr), "ab\\", kErrorPartialEscape,
     "unfinished escape sequence in JS string: \"ab\\\\\""},
    {"RegexpEscape", st(stateJSRegexp), "[\\", kErrorPartialEscape,
     "unfinished escape sequence in JS string: \"[\\\\\""},
    {"CSSStringEscape", st(stateCSSSqStr), "a\\", kErrorPartialEscape,
     "unfinished escape sequence in CSS string: \"a\\\\\""},
    {"CSSURLEscape", st(stateCSSURL), "\\", kErrorPartialEscape,
     "unfinished escape sequence in CSS string: \"\\\\\""},
};

INSTANTIATE_TEST_SUITE_P(All, TransitionErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace lib::utils
