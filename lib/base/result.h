// A value or the Error saying why there is none; and, for reads that may stop short, a value with
// the Error saying why it is not whole.
#pragma once

#include <utility>
#include <variant>

#include "lib/base/error.h"

namespace lib::base {

namespace result_detail {

// Taking the value of a failed Result, or making a failed Result from a success, is a fault of
// the calling code that no caller could handle: these print why, with the error's text, to
// standard error and abort, in every build type.
[[noreturn]] void DieOnValueOfError(const Error& err);
[[noreturn]] void DieOnSuccessAsError();

}  // namespace result_detail

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  // `error` must be a failure: a Result holding a success Error would have neither.
  Result(Error error) : v_(std::move(error)) {  // NOLINT: implicit by design
    if (std::get<Error>(v_).Ok()) {
      result_detail::DieOnSuccessAsError();
    }
  }

  bool Ok() const { return v_.index() == 0; }
  // The error; a success gives an Ok() Error.
  Error Err() const { return Ok() ? Error() : std::get<1>(v_); }
  // The value: only for a Result that is Ok() (the process stops otherwise).
  const T& Value() const& { return checked(*this); }
  T& Value() & { return checked(*this); }
  T&& Value() && { return std::move(checked(*this)); }
  const T& operator*() const& { return Value(); }
  T& operator*() & { return Value(); }
  const T* operator->() const { return &Value(); }
  T* operator->() { return &Value(); }

  // For the edges whose callers take a (value, error) pair: the value and a success, or
  // `onError` and the error.
  std::pair<T, Error> ToPair(T onError) && {
    if (Ok()) {
      return {std::move(*std::get_if<0>(&v_)), Error()};
    }
    return {std::move(onError), std::move(*std::get_if<1>(&v_))};
  }

 private:
  template <class Self>
  static auto& checked(Self& self) {
    auto* value = std::get_if<0>(&self.v_);
    if (value == nullptr) {
      result_detail::DieOnValueOfError(*std::get_if<1>(&self.v_));
    }
    return *value;
  }

  std::variant<T, Error> v_;
};

// What a read gave, with the first failure that kept the rest of it back: a success when `Value`
// is whole. Unlike a Result the value is there either way, for callers that go on with what was
// read; `auto [value, err] = read();` takes both.
template <class T>
struct [[nodiscard]] Partial {
  T Value{};
  Error Err;

  // Records a failure; the first one is kept.
  void Fail(const Error& err) { KeepFirst(Err, err); }
};

}  // namespace lib::base
