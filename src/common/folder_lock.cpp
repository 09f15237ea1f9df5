/*
 * Implements the folder lock as a flock on the folder's "saves.lock", polled without blocking
 * until a deadline. It also provides the replace_in_folder family, which holds that lock around
 * files::replace_file_by_steps. The lock lives in the FolderLock's descriptor and is released when
 * that value is destroyed, which these functions do on return.
 */
#include "common/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/files.h"

namespace zarivo {

std::filesystem::path FolderLock::file_of(const std::filesystem::path& folder) {
  return folder / "saves.lock";
}

Result<FolderLock> FolderLock::take(const std::filesystem::path& folder,
                                    std::chrono::milliseconds wait) {
  const auto path = file_of(folder);
  // O_NOFOLLOW refuses a symbolic link at the lock's name, and 0600 keeps the file to its owner;
  // because the file is never removed, every holder locks the same inode.
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return fail(files::system_error_text(errno));
  // flock has no time limit of its own: the lock is tried again with a growing pause (a save
  // holds it for milliseconds) until the wait is over.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::microseconds pause{200};
  for (;;) {
    // LOCK_NB returns at once; EWOULDBLOCK means another holder has the lock, and EINTR is simply
    // tried again.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return FolderLock(std::move(file));
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(files::system_error_text(errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("等待数据目录锁超时: " + path.string());
    // The sleep never runs past the deadline. Pauses go 200, 400, 800 µs and so on up to the 20 ms
    // cap, so the default 10 s wait makes about 500 tries at the cap.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds{20000});
  }
}

std::expected<void, files::ReplaceFailure> replace_in_folder_by_steps(
    const std::filesystem::path& folder, const std::filesystem::path& name,
    const files::FileWriter& write, const files::FileCheck& check, unsigned mode) {
  // `lock` lives until this function returns, after the rename, so the whole replacement happens
  // under it.
  const auto lock = FolderLock::take(folder);
  if (!lock) return std::unexpected(files::ReplaceFailure{files::ReplaceStep::write, lock.error()});
  return files::replace_file_by_steps(folder / name, write, check, mode);
}

Result<> replace_in_folder_with(const std::filesystem::path& folder,
                                const std::filesystem::path& name, const files::FileWriter& write,
                                const files::FileCheck& check) {
  auto replaced = replace_in_folder_by_steps(folder, name, write, check);
  if (!replaced) return fail(std::move(replaced.error().text));
  return {};
}

Result<> replace_in_folder(const std::filesystem::path& folder, const std::filesystem::path& name,
                           std::string_view bytes, const files::FileCheck& check) {
  return replace_in_folder_with(
      folder, name, [bytes](int fd) { return files::write_all(fd, bytes); }, check);
}

}  // namespace zarivo
