#pragma once
// Errors are values: an English text, prefixed with context by each caller
// on the way out. No exception crosses a module boundary or a C callback.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qn {

struct Error {
  std::string text;

  // "context: cause", the way outer steps name what they were doing.
  [[nodiscard]] Error context(std::string_view what) const {
    std::string out(what);
    out += ": ";
    out += text;
    return Error{std::move(out)};
  }
  friend bool operator==(const Error&, const Error&) = default;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  [[nodiscard]] const Error& error() const { assert(!ok()); return std::get<1>(v_); }

  // Prefixes the error (if any) with the caller's context.
  Result context(std::string_view what) && {
    if (ok()) return std::move(*this);
    return error().context(what);
  }

  template <typename U>
  T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

 private:
  std::variant<T, Error> v_;
};

// Result of a step that returns nothing but can fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const { assert(failed_); return error_; }
  Result context(std::string_view what) && {
    if (ok()) return *this;
    return error_.context(what);
  }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace qn
