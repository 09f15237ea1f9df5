#pragma once
// A file that several processes write under one name (the tray picture: an old and a new version
// run side by side during an update), removed by a process only while it is still the file that
// process wrote. Writing and removing take the folder's lock (folder_lock.h), so no other
// process replaces the file between the look and the removal.

#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace zarivo {

class OwnedFile {
 public:
  OwnedFile() = default;

  // Replaces `path` whole with `bytes` (files::replace_file) and remembers the file written.
  static Result<OwnedFile> write(const std::filesystem::path& path, std::string_view bytes);

  const std::filesystem::path& path() const { return path_; }

  // Removes the file if `path` still names the one written here; a file another process has put
  // there since stays. Does nothing for a file never written.
  void remove();

 private:
  std::filesystem::path path_;
  // What tells the file written here from a later one: an inode number may be reused once the
  // file is gone, its change time (set when it was renamed into place) hardly.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  timespec changed_{};
};

}  // namespace zarivo
