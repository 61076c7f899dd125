// Result values for core code, which does not throw.
//
// Status carries success or an error text; Result<T> carries a value or an
// error text. Error texts are the system's fixed prefixes followed by the
// underlying cause (for system errors, strerror of errno).
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace larkspire {

class [[nodiscard]] Status {
 public:
  static Status ok() { return Status(); }
  static Status error(std::string message) { return Status(std::move(message)); }

  bool is_ok() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  // REQUIRES: !is_ok()
  const std::string& message() const { return message_; }

 private:
  Status() = default;
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

// Marks a text as an error when constructing a Result<T>, so that
// Result<std::string> stays unambiguous.
struct Error {
  std::string message;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(Status status) : state_(std::in_place_index<1>, Error{status.message()}) {  // NOLINT
    assert(!status.is_ok());
  }

  bool is_ok() const { return state_.index() == 0; }
  explicit operator bool() const { return is_ok(); }

  // REQUIRES: is_ok()
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // REQUIRES: !is_ok()
  const std::string& error() const { return std::get<1>(state_).message; }
  Status status() const { return is_ok() ? Status::ok() : Status::error(error()); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace larkspire
