/*
 * Holds the outcome of a fallible call: Result<T> keeps the value or an Error in one variant
 * (index 0, then 1), while Result<void> keeps an Error beside a failure flag. Accessors assert
 * which alternative they read, so callers test ok() first.
 */
#pragma once
// Fallible operations return Result<T>: either the value or an Error whose text is exactly what
// the user reads in the message line. No layer adds a prefix to it.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace varnel {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function can simply return either a T or an Error.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // Called on an rvalue, this moves the value out of the variant rather than copying it.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }

 private:
  // Error has no default constructor, so it starts with empty text; failed_, not the text, marks a
  // failure.
  Error error_{""};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace varnel
