/*
 * Compares the text forms of the context enums, of whole contexts and of errors with exact
 * strings, so a change of wording, field order or punctuation fails here.
 */
#include "lib/utils/context.h"

#include <gtest/gtest.h>

namespace lib::utils {
namespace {

TEST(ContextTextTest, EnumerationsNameTheirValuesOrSayIllegal) {
  // The casts are well defined because the enums have a fixed underlying type. delim 4, jsCtx 3
  // and element 5 are the first values past their tables, which catches a bound that is off by
  // one.
  const std::pair<std::string, std::string> cases[] = {
      {String(stateText), "stateText"},
      {String(stateCSSURL), "stateCSSURL"},
      {String(stateError), "stateError"},
      {String(static_cast<state>(30)), "illegal state 30"},
      {String(delimSpaceOrTagEnd), "delimSpaceOrTagEnd"},
      {String(static_cast<delim>(4)), "illegal delim 4"},
      {String(urlPartUnknown), "urlPartUnknown"},
      {String(static_cast<urlPart>(9)), "illegal urlPart 9"},
      {String(jsCtxUnknown), "jsCtxUnknown"},
      {String(static_cast<jsCtx>(3)), "illegal jsCtx 3"},
      {String(attrURL), "attrURL"},
      {String(static_cast<attr>(200)), "illegal attr 200"},
      {String(elementTitle), "elementTitle"},
      {String(static_cast<element>(5)), "illegal element 5"},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got, want);
  }
}

TEST(ContextTextTest, ContextListsItsFieldsAndError) {
  EXPECT_EQ(String(context{}),
            "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}");
  // Each enum field is nonzero here, so one that is left out or not read cannot match by way of
  // its default.
  const context c{stateURL,      delimDoubleQuote, urlPartQueryOrFrag, jsCtxDivOp, attrStyle,
                  elementScript, nullptr};
  EXPECT_EQ(String(c),
            "{stateURL delimDoubleQuote urlPartQueryOrFrag jsCtxDivOp attrStyle elementScript "
            "<nil>}");
  // The fields not named keep their defaults, so only the state and the error differ from the
  // empty context's text.
  const context bad{.state = stateError,
                    .err = std::make_shared<const Error>(Error{kErrorBadHTML, "", 0, "oops"})};
  EXPECT_EQ(String(bad), std::string("{stateError delimNone urlPartNone jsCtxRegexp attrNone "
                                     "elementNone ") +
                             kErrorLabel + ": oops}");
}

TEST(ContextTextTest, ErrorMessageNamesWhereWhenKnown) {
  // A std::string, so that + can join it to the literals; two character pointers cannot be added.
  const std::string label = kErrorLabel;
  EXPECT_EQ((Error{kErrorBadHTML, "page", 12, "bad"}).Message(), label + ":page:12: bad");
  EXPECT_EQ((Error{kErrorBadHTML, "page", 0, "bad"}).Message(), label + ":page: bad");
  EXPECT_EQ((Error{kErrorBadHTML, "", 0, "bad"}).Message(), label + ": bad");
  EXPECT_EQ((Error{kErrorBadHTML, "", 3, "bad"}).Message(), label + "::3: bad");
}

}  // namespace
}  // namespace lib::utils
