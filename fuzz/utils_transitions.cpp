// The markup transitions from any starting context over any input: each step consumes no more
// than it is given, the walk ends, and the scanners they use take any bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lib/utils/context.h"
#include "lib/utils/transition.h"

namespace {

using namespace lib::utils;

context startContext(const std::uint8_t* head) {
  context c;
  c.state = static_cast<state>(head[0] % kStateCount);
  c.delim = static_cast<delim>(head[1] % 4);
  c.urlPart = static_cast<urlPart>(head[2] % 4);
  c.jsCtx = static_cast<jsCtx>(head[3] % 3);
  c.attr = static_cast<attr>(head[4] % 4);
  c.element = static_cast<element>(head[5] % 5);
  if (c.state == stateError) {
    c.err = std::make_shared<const Error>(Error{kErrorBadHTML, "", 0, "fuzz"});
  }
  return c;
}

void walk(context c, std::string_view s) {
  // A step may consume nothing only while it changes state, and no chain of such steps is
  // longer than a few states, so this bound is generous.
  std::size_t budget = 4 * s.size() + 16;
  while (!s.empty()) {
    FUZZ_CHECK(budget-- > 0);
    auto [next, consumed] = transitionFunc(c.state)(c, s);
    FUZZ_CHECK(consumed <= s.size());
    FUZZ_CHECK((next.state == stateError) == (next.err != nullptr));
    FUZZ_CHECK(consumed > 0 || !(next == c));
    (void)String(next);
    c = std::move(next);
    s.remove_prefix(consumed);
  }
}

void scanners(std::string_view s) {
  for (std::size_t i = 0; i <= s.size() && i < 8; ++i) {
    const std::size_t ws = eatWhiteSpace(s, i);
    FUZZ_CHECK(ws >= i && ws <= s.size());
    const tagName t = eatTagName(s, i);
    FUZZ_CHECK(t.end >= i && t.end <= s.size());
    const attrName a = eatAttrName(s, i);
    FUZZ_CHECK(a.err != nullptr || (a.end >= i && a.end <= s.size()));
  }
  (void)attrType(s);
  (void)nextJSCtx(s, jsCtxRegexp);
  (void)nextJSCtx(s, jsCtxUnknown);
  (void)endsWithCSSKeyword(s, "url");
  (void)endsWithCSSKeyword(s, "expression");
  const std::string decoded = decodeCSS(s);
  // An escape of n hexadecimal digits writes at most n + 1 bytes of UTF-8.
  FUZZ_CHECK(decoded.size() <= s.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 6, size - 6);
  walk(startContext(data), text);
  walk(context{}, text);
  scanners(text);
  return 0;
}
