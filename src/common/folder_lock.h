#pragma once
// Serialises the saves into one folder across processes and threads: an exclusive lock on the
// file "saves.lock" in the folder (made when missing, never removed), held while the value lives.
// `replace_in_folder` is the one way to save a file of the data folder; a save that must look at
// the folder under the same lock (the registry's ordered commits, a file removed only while it is
// its owner's, the files set aside at the start) takes the lock itself.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/file_descriptor.h"
#include "common/files.h"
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

// Replaces `folder / name` whole (files::replace_file_by_steps) while `folder`'s lock is held, so
// that the saves of one folder, in this process and in others, happen one at a time. `name` may
// lead into a folder below (the file cache's "cache/<date>/<file>"): the folder's one lock covers
// them all. The lock is waited for on the calling thread and held for this write alone: call it
// off the runtime's threads, outside any other wait. A lock that cannot be had fails as the
// writing step, with the lock's text.
std::expected<void, files::ReplaceFailure> replace_in_folder_by_steps(
    const std::filesystem::path& folder, const std::filesystem::path& name,
    const files::FileWriter& write, const files::FileCheck& check = nullptr, unsigned mode = 0644);

// replace_in_folder_by_steps for callers that need only the failure's text.
Result<> replace_in_folder_with(const std::filesystem::path& folder,
                                const std::filesystem::path& name, const files::FileWriter& write,
                                const files::FileCheck& check = nullptr);

// replace_in_folder_with for content that is at hand whole.
Result<> replace_in_folder(const std::filesystem::path& folder, const std::filesystem::path& name,
                           std::string_view bytes, const files::FileCheck& check = nullptr);

}  // namespace zarivo
