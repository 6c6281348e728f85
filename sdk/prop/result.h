// The outcome of a prop-service operation and the service's error values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/base/error.h"

namespace sdk::prop {

inline constexpr std::string_view kErrClientClosedText = "client has closed";
inline constexpr std::string_view kErrRequestTimeoutText = "request timeout";

// An error that also remembers the call stack of the place that made it. It converts to the plain
// error, so it can go wherever one goes and compares equal to it.
class StackError {
 public:
  explicit StackError(std::string message);  // captures the caller's stack

  const lib::base::Error& Err() const { return err_; }
  operator const lib::base::Error&() const { return err_; }  // NOLINT: implicit by design
  const std::string& Message() const { return err_.Message(); }
  // One frame a line, innermost first.
  const std::string& Stack() const { return stack_; }

 private:
  lib::base::Error err_;
  std::string stack_;
};

struct Result {
  std::int8_t Code = 0;
  lib::base::Error Err;
  std::unordered_map<std::int32_t, std::int64_t> Data;

  // Codes 0 and 7 are the service's two success codes.
  bool IsOK() const { return (Code == 0 || Code == 7) && Err.Ok(); }
};

extern const StackError ErrClientClosed;
extern const lib::base::Error ErrRequestTimeout;
// The error of each failure code (1 to 6 and 8).
extern const std::map<std::int8_t, lib::base::Error> CodeErrors;
// The error of `code`, or success for a code without one (0, 7 and unknown codes).
lib::base::Error CodeError(std::int8_t code);

}  // namespace sdk::prop
