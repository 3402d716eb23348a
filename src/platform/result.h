// result.h - how the platform layer tells of a failure: an operation that can fail gives back
// its value or a Failure, which says in words for the operator what failed, why, and what to
// do. The driver turns failures into its error box; tools read them directly.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

struct Failure {
  std::string why;
};

template <typename T = std::monostate> class Result;

// What a Result<T> may be made from: anything T can be made from, but a Failure or a Result
// (copies and moves stay the class's own).
template <typename U, typename T>
concept ResultValue =
    std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, Failure> &&
    !std::same_as<std::remove_cvref_t<U>, Result<T>>;

// The value of an operation that worked, or why it did not. Result<> carries no value.
template <typename T> class [[nodiscard]] Result {
public:
  Result() requires std::same_as<T, std::monostate> : value_(std::in_place) {}
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): ResultValue leaves copies and moves out
  template <ResultValue<T> U> Result(U &&value) : value_(std::forward<U>(value)) {}
  Result(Failure failure) : why_(std::move(failure.why)) {}

  explicit operator bool() const { return value_.has_value(); }
  T &value() & { return *value_; }
  const T &value() const & { return *value_; }
  T &&value() && { return std::move(*value_); }
  // Why it failed; empty when it worked.
  const std::string &why() const { return why_; }

private:
  std::optional<T> value_;
  std::string why_;
};

} // namespace platform
