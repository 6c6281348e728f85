/*
 * Reports a misused Result on standard error and aborts; kept out of the header so that its
 * templates need no stdio there.
 */
#include "lib/base/result.h"

#include <cstdio>
#include <cstdlib>

namespace lib::base::result_detail {

void DieOnValueOfError(const Error& err) {
  std::fprintf(stderr, "lib::base::Result: value taken from a failed result: %s\n",
               err.Message().c_str());
  std::abort();
}

void DieOnSuccessAsError() {
  std::fputs(
      "lib::base::Result: made from a success Error, so it holds neither a value nor a "
      "failure\n",
      stderr);
  std::abort();
}

}  // namespace lib::base::result_detail
