// Errors as values, shared by every module.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/no_destructor.h"

namespace lib::base {

// What kind of failure an Error is, for callers that act on it (retry, drop a connection, count
// a peer as unreachable) without reading its text. Kept through Wrap.
enum class ErrorKind : std::uint8_t {
  kOther,       // nothing a caller acts on
  kTimeout,     // a time-out or deadline passed
  kClosed,      // the peer closed the connection
  kConnection,  // dialling or exchanging bytes with the peer failed
  kProtocol,    // the peer's reply could not be understood or broke a bound
};

// Why an operation failed; a default-constructed Error means success.
//
// Every Error built from a message is a distinct error, even when another one has the same text;
// its copies are the same error. That is what lets a shared value (ErrNoRows) be recognised with
// Is, through any wrapping, without comparing texts.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : Error(ErrorKind::kOther, std::move(message)) {}
  Error(ErrorKind kind, std::string message)
      : node_(std::make_shared<const Node>(Node{
            message.empty() ? std::string("unknown error") : std::move(message), nullptr, kind})) {}

  bool Ok() const { return node_ == nullptr; }
  explicit operator bool() const { return !Ok(); }  // true when it is an error
  const std::string& Message() const {
    // Never destroyed: a success may still be read while the process exits.
    static const NoDestructor<std::string> kNone;
    return Ok() ? *kNone : node_->message;
  }
  // kOther for a success.
  ErrorKind Kind() const { return Ok() ? ErrorKind::kOther : node_->kind; }
  // "context: " + Message(), an error of the same kind that wraps this one; a success stays a
  // success.
  Error Wrap(std::string_view context) const {
    if (Ok()) {
      return {};
    }
    Error wrapping;
    wrapping.node_ = std::make_shared<const Node>(
        Node{std::string(context) + ": " + node_->message, node_, node_->kind});
    return wrapping;
  }

  // The same error seen as of `kind`: the same message, and Is still finds this one in it; a
  // success stays a success.
  Error As(ErrorKind kind) const {
    if (Ok() || node_->kind == kind) {
      return *this;
    }
    Error seen;
    seen.node_ = std::make_shared<const Node>(Node{node_->message, node_, kind});
    return seen;
  }

  friend bool Is(const Error& err, const Error& target);

  // The same error: a copy of it, not merely one with the same text, and not one wrapping it
  // (use Is for that). Two successes are equal.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // For test failure messages: the message, or <nil> for a success.
  friend void PrintTo(const Error& err, std::ostream* os);

 private:
  // Immutable once built, so copies of an Error may share it across threads.
  struct Node {
    std::string message;
    std::shared_ptr<const Node> wrapped;  // the error this one wraps, if any
    ErrorKind kind;
  };

  std::shared_ptr<const Node> node_;  // null: success
};

// Whether `err` is `target` or wraps it, at any depth (Go's errors.Is). A success is only a
// success.
inline bool Is(const Error& err, const Error& target) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->wrapped.get()) {
    if (n == target.node_.get()) {
      return true;
    }
  }
  return err.Ok() && target.Ok();
}

// Keeps the first failure of several: `err` goes into `first` while it holds none.
inline void KeepFirst(Error& first, const Error& err) {
  if (first.Ok()) {
    first = err;
  }
}

}  // namespace lib::base
