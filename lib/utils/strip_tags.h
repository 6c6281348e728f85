// Plain text out of an HTML fragment.
#pragma once

#include <string>
#include <string_view>

namespace lib::utils {

// The text of `html` with its tags, comments and script and style bodies dropped. Character
// references are kept as they are. Malformed markup ends the output where it starts.
std::string StripTags(std::string_view html);

}  // namespace lib::utils
