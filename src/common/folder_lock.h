#pragma once
// Serialises the saves into one folder across processes and threads: an exclusive lock on the
// file "saves.lock" in the folder (made when missing, never removed), held while the value lives.

#include <chrono>
#include <filesystem>

#include "common/file_descriptor.h"
#include "common/result.h"

namespace zarivo {

class FolderLock {
 public:
  // How long a save waits for another one by default; a save takes milliseconds.
  static constexpr std::chrono::milliseconds kDefaultWait{10000};

  // Waits up to `wait` for the lock of `folder`. Fails with the system's text when the lock file
  // cannot be opened (for example, the folder does not exist), and with
  // "等待数据目录锁超时: <lock file>" when another holder keeps it past the wait.
  static Result<FolderLock> take(const std::filesystem::path& folder,
                                 std::chrono::milliseconds wait = kDefaultWait);

  // The lock file of `folder`.
  static std::filesystem::path file_of(const std::filesystem::path& folder);

 private:
  explicit FolderLock(FileDescriptor file) : file_(std::move(file)) {}
  FileDescriptor file_;  // closing it releases the lock
};

}  // namespace zarivo
