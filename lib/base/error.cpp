/*
 * Prints an Error for gtest; error.h itself only forward-declares std::ostream.
 */
#include "lib/base/error.h"

#include <ostream>

namespace lib::base {

void PrintTo(const Error& err, std::ostream* os) {
  *os << (err.Ok() ? std::string_view("<nil>") : std::string_view(err.Message()));
}

}  // namespace lib::base
