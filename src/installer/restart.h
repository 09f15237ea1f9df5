#pragma once
// The hand-over to a new version: the process becomes the new program in place (same process,
// same arguments, same environment and so the same data folder). Every descriptor is closed on
// the way, so the single-instance guard's lock and socket are released and the new program takes
// the guard as a first start would; the signal mask and ignored signals are reset to a fresh
// start's.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace zarivo::installer {

// Runs `program` in place of this process with `arguments` (the first is the program's name as
// the process was started). Answers only when that fails; the process then goes on with its
// signals as they were (its descriptors stay marked close-on-exec).
Result<> restart_into(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments);

// The running program's real path (/proc/self/exe), or nothing.
std::filesystem::path running_program();

}  // namespace zarivo::installer
