// Calls to Sprintf that must not compile, one per CASE, and CASE 0, which must: the build of each
// is a test of its own (see CMakeLists.txt), expecting the check's own diagnostic.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/format.h"

namespace {

inline constexpr std::string_view kDateFormat = "%04d-%02d-%02d";

[[maybe_unused]] std::string format(std::int64_t year, const std::string& month) {
#if CASE == 0
  // A constant, a literal, the runtime escape: all accepted.
  return lib::base::Sprintf(kDateFormat, year, 3, 7) + lib::base::Sprintf("%s %v%%", month, 1.5) +
         lib::base::Sprintf(lib::base::RuntimeFormat(month), year);
#elif CASE == 1
  // Wrong kind: the month is a text.
  return lib::base::Sprintf(kDateFormat, year, month, 7);
#elif CASE == 2
  // Too few arguments.
  return lib::base::Sprintf(kDateFormat, year, month.size());
#elif CASE == 3
  // Too many arguments.
  return lib::base::Sprintf("%d-%s", year, month, 7);
#elif CASE == 4
  // A verb the formatter does not have.
  return lib::base::Sprintf("%d %p", year, &month);
#else
#error unknown CASE
#endif
}

}  // namespace
