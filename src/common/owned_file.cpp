/*
 * Writes and removes a file while holding its folder's lock. The file written is identified by its
 * device, inode and change time, read right after the write, so that remove can tell it from a
 * later file of the same name.
 */
#include "common/owned_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "common/folder_lock.h"

namespace zarivo {

Result<OwnedFile> OwnedFile::write(const std::filesystem::path& path, std::string_view bytes) {
  auto lock = FolderLock::take(path.parent_path());
  if (!lock) return fail(std::move(lock.error()));
  // Uses files::replace_file, not replace_in_folder: the lock is already held here, and taking it
  // again through a new descriptor would wait on itself.
  if (auto replaced = files::replace_file(path, bytes); !replaced) return fail(replaced.error());
  struct stat info {};
  // lstat runs under the same lock, so it sees the file just renamed into place and not a later
  // one.
  if (::lstat(path.c_str(), &info) != 0) return fail(files::system_error_text(errno));
  OwnedFile file;
  file.path_ = path;
  file.device_ = info.st_dev;
  file.inode_ = info.st_ino;
  file.changed_ = info.st_ctim;
  return file;
}

void OwnedFile::remove() {
  if (path_.empty()) return;
  // Without the lock the file is left: removing what may be another process's file is worse.
  auto lock = FolderLock::take(path_.parent_path());
  if (!lock) return;
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_ &&
      info.st_ctim.tv_sec == changed_.tv_sec && info.st_ctim.tv_nsec == changed_.tv_nsec)
    ::unlink(path_.c_str());
  // `path_` is cleared even when the file was not removed, so a second call does nothing; a lock
  // failure returns before this point, leaving a later call free to try again.
  path_.clear();
}

}  // namespace zarivo
