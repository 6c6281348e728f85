// Tag stripping over any fragment: it must end, and what it keeps is text of the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lib/utils/strip_tags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text = lib::utils::StripTags(input);
  // Output is copied from the input and never grows it.
  FUZZ_CHECK(text.size() <= input.size());
  if (input.find('<') == std::string_view::npos) {
    FUZZ_CHECK(text == input);
  }
  return 0;
}
