/*
 * Records the call stack when a StackError is built from a message, and looks up a failure code's
 * error in CodeErrors.
 */
#include "sdk/prop/result.h"

#include <cstdlib>
#include <memory>

#include <execinfo.h>

namespace sdk::prop {

namespace {

constexpr int kMaxFrames = 64;

std::string captureStack() {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  // The array and its strings are one malloc block, so one free releases them; it is null when
  // memory runs out.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is captureStack itself.
  for (int i = 1; i < n; ++i) {
    out += symbols ? symbols.get()[i] : "?";
    out += '\n';
  }
  return out;
}

}  // namespace

StackError::StackError(std::string message) : err_(std::move(message)), stack_(captureStack()) {}

lib::base::Error CodeError(std::int8_t code) {
  const auto it = CodeErrors.find(code);
  return it == CodeErrors.end() ? lib::base::Error() : it->second;
}

}  // namespace sdk::prop
