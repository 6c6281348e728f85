// Errors as values, shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace lib::base {

// Why an operation failed; a default-constructed Error means success.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {
    if (message_.empty()) {
      message_ = "unknown error";
    }
  }

  bool Ok() const { return message_.empty(); }
  explicit operator bool() const { return !Ok(); }  // true when it is an error
  const std::string& Message() const { return message_; }
  // "context: " + Message(); a success stays a success.
  Error Wrap(std::string_view context) const {
    if (Ok()) {
      return {};
    }
    return Error(std::string(context) + ": " + message_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

}  // namespace lib::base
