// A value or the Error saying why there is none.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "lib/base/error.h"

namespace lib::base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) { assert(!std::get<Error>(v_).Ok()); }  // NOLINT

  bool Ok() const { return v_.index() == 0; }
  // The error; a success gives an Ok() Error.
  Error Err() const { return Ok() ? Error() : std::get<1>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T& Value() & { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return Value(); }
  T& operator*() & { return Value(); }
  const T* operator->() const { return &Value(); }
  T* operator->() { return &Value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace lib::base
