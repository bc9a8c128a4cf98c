// Result<T, E>: a value or an error, the return type of every fallible
// operation in the project. Errors are values; nothing throws across a layer.
//
//   Result<uint64_t, EngineError> size = file_size(...);
//   if (!size) return size.error();
//   use(*size);
//
// FENNDB_TRY(expr) evaluates a Result, returns its error from the enclosing
// function (whose Result must have the same error type), and otherwise yields
// its value:  uint64_t n = FENNDB_TRY(file_size(...));
//
// Thread safety: a Result is a plain value type.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace fenndb {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

namespace result_detail {
[[noreturn]] inline void bad_access(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}
}  // namespace result_detail

template <class T, class E>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T> && !std::is_reference_v<E>);

 public:
  using value_type = T;
  using error_type = E;

  // A default-constructed Result holds a default value (handy for out-params).
  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}

  template <class U = T>
    requires(std::is_constructible_v<T, U&&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             (std::is_same_v<T, E> || !std::is_same_v<std::remove_cvref_t<U>, E>) &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  Result(E error)
    requires(!std::is_same_v<T, E>)
      : v_(std::in_place_index<1>, std::move(error)) {}

  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_ok(); return *std::get_if<0>(&v_); }
  const T& value() const& { check_ok(); return *std::get_if<0>(&v_); }
  T&& value() && { check_ok(); return std::move(*std::get_if<0>(&v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check_err(); return *std::get_if<1>(&v_); }
  const E& error() const& { check_err(); return *std::get_if<1>(&v_); }
  E&& error() && { check_err(); return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_ok() const {
    if (!ok()) result_detail::bad_access("value() of a Result that holds an error");
  }
  void check_err() const {
    if (ok()) result_detail::bad_access("error() of a Result that holds a value");
  }

  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E error) : err_(std::move(error)), has_err_(true) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Unexpected<G> u) : err_(std::move(u.error)), has_err_(true) {}

  bool ok() const { return !has_err_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (has_err_) result_detail::bad_access("value() of a Result that holds an error");
  }

  E& error() & { check_err(); return err_; }
  const E& error() const& { check_err(); return err_; }
  E&& error() && { check_err(); return std::move(err_); }

 private:
  void check_err() const {
    if (!has_err_) result_detail::bad_access("error() of a Result that holds a value");
  }

  E err_{};
  bool has_err_ = false;
};

}  // namespace fenndb

// Yields the value of a Result, or returns its error from the enclosing
// function. Uses a statement expression (GCC and Clang).
#define FENNDB_TRY(expr)                                                 \
  ({                                                                     \
    auto&& fenndb_try_result_ = (expr);                                  \
    if (!fenndb_try_result_.ok())                                        \
      return ::fenndb::unexpected(std::move(fenndb_try_result_).error()); \
    std::move(fenndb_try_result_).value();                               \
  })

// As FENNDB_TRY, converting the error with `conv(error)` first.
#define FENNDB_TRY_MAP(expr, conv)                                            \
  ({                                                                          \
    auto&& fenndb_try_result_ = (expr);                                       \
    if (!fenndb_try_result_.ok())                                             \
      return ::fenndb::unexpected(conv(std::move(fenndb_try_result_).error())); \
    std::move(fenndb_try_result_).value();                                    \
  })
