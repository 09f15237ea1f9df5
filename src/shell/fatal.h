#pragma once
// The start-up's fatal stops: "message: description" on standard error, then the process ends at
// once with status 101.

#include <string_view>

namespace zarivo::shell {

inline constexpr int kFatalExitStatus = 101;

[[noreturn]] void fatal_stop(std::string_view message, std::string_view description);

}  // namespace zarivo::shell
