// Result<T>: a value or an Error, in the shape of std::expected (C++23).
// Result<void> carries only success or an Error.
//
//   Result<Config> r = loadConfig(dir);
//   if (!r) return r.error();
//   use(r.value());
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "core/base/error.h"

namespace qlm {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return *error_;
  }

  template <class U>
  T value_or(U&& other) const& {
    return ok() ? *value_ : T(std::forward<U>(other));
  }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

}  // namespace qlm

// Returns the error of `expr` (a Result) from the enclosing function.
#define QLM_TRY(expr)                           \
  do {                                          \
    auto qlm_try_r_ = (expr);                   \
    if (!qlm_try_r_) return qlm_try_r_.error(); \
  } while (0)
