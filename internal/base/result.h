// Errors as values.
//
// An Error is an immutable message with an optional cause. Wrapping an error
// makes a new one whose text is "prefix: cause" and which remembers the cause,
// so that Is() can find a predefined error anywhere in the chain. Predefined
// errors are compared by identity, never by text: two errors made by
// separate calls to Error::New are different even when their texts match.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvel::base {

class Error {
 public:
  // An empty Error means "no error".
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);

  // "prefix: cause", remembering `cause`.
  static Error Wrap(const Error& cause, std::string_view prefix);

  // An error with a complete text of the caller's making that still
  // remembers `cause` (for messages where the cause is not at the end).
  static Error WithCause(std::string text, const Error& cause);

  // True for "no error". An Error has no conversion to bool: `if (err)`
  // would read the opposite way from `if (result)`; write `!err.ok()`.
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for "no error".
  const std::string& message() const;

  // True when this error or any error in its cause chain is `target`.
  bool Is(const Error& target) const;

  // The error this one wraps; empty when none.
  Error cause() const;

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// Result<T> holds either a value or an error.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is not meaningful");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(!std::get<1>(v_).ok() && "Result built from an empty error");
  }

  // True when the result holds a value; `if (result)` reads the same.
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value. Calling value() (or *, ->) on a result that holds an error
  // is a programming error: it throws std::bad_variant_access, which no
  // caller catches. Check ok() first, or use value_or.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return error_.ok(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace orvel::base
