// Result<T>: the outcome of an operation that can fail in a way the user should
// hear about. It holds either the value or one user-facing English sentence,
// never both. The sentence travels unchanged to the interface, so callers add
// context only where the owning feature defines a prefix for it.
//
// Thread-safety: a Result is a plain value; share it like any other value.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace kavro {

// The failure side of a Result: one sentence for the user.
struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(v_).message; }
  Error take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e.message)), failed_(true) {}  // NOLINT(implicit)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(failed_); return err_; }
  Error take_error() { return Error{std::move(err_)}; }

 private:
  std::string err_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace kavro

// Early return of the error of an expression that yields a Result.
#define KAVRO_TRY(expr)                                \
  do {                                                 \
    auto&& kavro_try_r_ = (expr);                      \
    if (!kavro_try_r_.ok()) return kavro_try_r_.take_error(); \
  } while (0)

// Binds the value of a Result to `decl`, returning its error early.
#define KAVRO_CONCAT_INNER_(a, b) a##b
#define KAVRO_CONCAT_(a, b) KAVRO_CONCAT_INNER_(a, b)
#define KAVRO_ASSIGN_OR_RETURN(decl, expr) \
  KAVRO_ASSIGN_OR_RETURN_IMPL_(KAVRO_CONCAT_(kavro_r_, __LINE__), decl, expr)
#define KAVRO_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return tmp.take_error();             \
  decl = std::move(tmp).value()
