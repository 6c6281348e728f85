#include "lib/utils/strip_tags.h"

#include "lib/utils/transition.h"

namespace lib::utils {
namespace {

bool isInTag(state s) {
  return s == stateTag || s == stateAttrName || s == stateAfterName || s == stateBeforeValue ||
         s == stateAttr;
}

bool isTextState(state s) { return s == stateText || s == stateRCDATA; }

}  // namespace

std::string StripTags(std::string_view html) {
  std::string out;
  context c;
  std::size_t i = 0;
  bool allText = true;
  while (i != html.size()) {
    const std::string_view rest = html.substr(i);
    if (c.delim != delimNone) {
      // Attribute values are skipped whole: their content is never text.
      std::size_t end = std::string_view::npos;
      switch (c.delim) {
        case delimDoubleQuote:
          end = rest.find('"');
          break;
        case delimSingleQuote:
          end = rest.find('\'');
          break;
        default:
          end = rest.find_first_of("\t\n\f\r >");
          break;
      }
      if (end == std::string_view::npos) {
        break;
      }
      if (c.delim != delimSpaceOrTagEnd) {
        ++end;  // past the closing quote
      }
      context next;
      next.state = stateTag;
      next.element = c.element;
      c = next;
      i += end;
      continue;
    }
    state run = c.state;
    // Inside script, style, textarea and title only the end tag matters.
    if (c.element != elementNone && !isInTag(run)) {
      run = stateRCDATA;
    }
    auto [next, consumed] = transitionFunc(run)(c, rest);
    if (isTextState(c.state)) {
      std::size_t keep = consumed;
      if (next.state != c.state) {
        // The transition stopped at markup: keep the text before the "<" that opened it.
        const std::size_t lt = rest.substr(0, consumed).rfind('<');
        if (lt != std::string_view::npos) {
          keep = lt;
        }
      }
      out.append(rest.substr(0, keep));
    } else {
      allText = false;
    }
    c = std::move(next);
    i += consumed;
  }
  if (allText) {
    return std::string(html);
  }
  if (isTextState(c.state)) {
    out.append(html.substr(i));
  }
  return out;
}

}  // namespace lib::utils
