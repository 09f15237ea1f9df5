#pragma once
// One error type across the core: a value, or the user-facing error text.

#include <expected>
#include <string>
#include <utility>

namespace zarivo {

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace zarivo
