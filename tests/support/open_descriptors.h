#pragma once
// The descriptors this process holds open on a file, from /proc/self/fd: a test that holds a
// folder's save lock sees another holder's descriptor on the lock file while that one waits.

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace zarivo::testing {

inline std::size_t descriptors_open_on(const std::filesystem::path& file) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(it->path(), unreadable);
    count += !unreadable && target == file;
  }
  return count;
}

}  // namespace zarivo::testing
