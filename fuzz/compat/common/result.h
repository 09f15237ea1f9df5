#pragma once
// The fuzz build's stand-in for src/common/result.h. clang 14, the compiler that brings
// libFuzzer, cannot compile libstdc++ 12's std::expected (it lacks conditionally trivial
// destructors), so the fuzz build puts this folder first on the include path. It offers the part
// of Result that the decoder and the mesh steps use, with the same meaning: a value, or the
// error text.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zarivo {

struct Unexpected {
  std::string error;
};

inline Unexpected fail(std::string message) { return Unexpected{std::move(message)}; }

template <class T = void>
class Result {
 public:
  Result() : state_(std::in_place_index<0>) {}
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, Result> &&
                                                  !std::is_same_v<std::decay_t<U>, Unexpected>>>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Unexpected unexpected) : state_(std::in_place_index<1>, std::move(unexpected.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  std::string& error() & { return std::get<1>(state_); }
  const std::string& error() const& { return std::get<1>(state_); }

 private:
  std::variant<T, std::string> state_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Unexpected unexpected) : error_(std::move(unexpected.error)) {}
  bool has_value() const { return !error_; }
  explicit operator bool() const { return has_value(); }
  std::string& error() { return *error_; }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

}  // namespace zarivo
