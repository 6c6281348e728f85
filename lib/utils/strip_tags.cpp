#include "lib/utils/strip_tags.h"

#include <cstring>

#include "lib/utils/byte_scan.h"
#include "lib/utils/transition.h"

namespace lib::utils {
namespace {

bool isInTag(state s) {
  return s == stateTag || s == stateAttrName || s == stateAfterName || s == stateBeforeValue ||
         s == stateAttr;
}

bool isTextState(state s) {
  return s == stateText || s == stateRCDATA;
}

const byteSet kSpaceOrTagEnd("\t\n\f\r >", false);

std::size_t findByte(std::string_view s, char c) {
  const void* at = std::memchr(s.data(), c, s.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - s.data());
}

}  // namespace

std::string StripTags(std::string_view html) {
  std::string out;
  context c;
  std::size_t i = 0;
  bool allText = true;
  // While everything has been text, the output is the input up to here: it is only copied
  // once markup shows up, so plain text costs no copy beyond the result.
  std::size_t textPrefix = 0;
  while (i != html.size()) {
    const std::string_view rest = html.substr(i);
    if (c.delim != delimNone) {
      // Attribute values are skipped whole: their content is never text.
      std::size_t end = std::string_view::npos;
      switch (c.delim) {
        case delimDoubleQuote:
          end = findByte(rest, '"');
          break;
        case delimSingleQuote:
          end = findByte(rest, '\'');
          break;
        default:
          end = kSpaceOrTagEnd.Find(rest, 0);
          if (end == rest.size()) {
            end = std::string_view::npos;
          }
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
      if (allText) {
        textPrefix = i + keep;
      } else {
        out.append(rest.substr(0, keep));
      }
    } else if (allText) {
      out.reserve(html.size());
      out.assign(html.substr(0, textPrefix));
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
