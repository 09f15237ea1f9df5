/*
 * Wraps POSIX calls for whole-file reading and writing, and turns every failure into the text from
 * system_error_text inside a Result. All writing goes through write_all, which loops over partial
 * and interrupted writes. replace_file_by_steps builds on it: it fills a mkstemp temporary beside
 * the target, syncs it, lets a check look at it and renames it over the target. replace_file_with
 * and replace_file reduce its failure to text, and set_aside moves a file out of the way under a
 * time-stamped name without replacing anything.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

#include "common/file_descriptor.h"

namespace zarivo::files {

std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

Result<std::string> read_file(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(system_error_text(errno));
  std::string data;
  // The size is only a hint for reserving: a failed fstat or a reported size of 0 still reads on
  // to the end, and the end alone decides the length.
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0)
    data.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    // Reads until read returns 0; EINTR retries, and any other error drops what was read and
    // fails.
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return fail(system_error_text(errno));
    }
  }
  return data;
}

Result<> write_all(int fd, std::string_view bytes) {
  // A socket is written with send, so that a peer gone away is an error here rather than a
  // SIGPIPE that ends the process; anything else is written with write.
  bool socket = true;
  while (!bytes.empty()) {
    // `socket` starts true and turns false for good at the first ENOTSOCK, so a descriptor that is
    // not a socket costs one failed send and then uses write in every later round.
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : -1;
    if (n < 0 && socket && errno == ENOTSOCK) socket = false;
    if (!socket) n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      // A short count only advances the view; the loop writes the rest.
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      return fail(system_error_text(errno));
    }
  }
  return {};
}

Result<> write_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_TRUNC empties an existing file before writing, so a failure part-way leaves only what was
  // written; replace_file keeps the old content in that case.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) return fail(system_error_text(errno));
  return write_all(file.get(), bytes);
}

Result<> create_folder_if_missing(const std::filesystem::path& folder) {
  struct stat info {};
  // Anything at the path, even a plain file, counts as present and returns success;
  // create_directories is reached only when stat fails.
  if (::stat(folder.c_str(), &info) == 0) return {};
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(system_error_text(error.value()));
  return {};
}

Result<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // std::rename replaces an existing `to` and works only within one file system.
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail(system_error_text(errno));
  return {};
}

std::expected<void, ReplaceFailure> replace_file_by_steps(const std::filesystem::path& path,
                                                          const FileWriter& write,
                                                          const FileCheck& check, unsigned mode) {
  const auto failed = [](ReplaceStep step, std::string text) {
    return std::unexpected(ReplaceFailure{step, std::move(text)});
  };
  // mkstemp swaps the six X's for a unique suffix and creates the file with mode 0600, hence the
  // fchmod to `mode`; the temporary file lies beside `path` so that the rename stays on one file
  // system.
  std::string temporary = path.string() + ".part-XXXXXX";
  FileDescriptor file(::mkstemp(temporary.data()));
  if (!file) return failed(ReplaceStep::write, system_error_text(errno));
  // Each later step runs only while `done` holds, so the first error is the one kept.
  Result<> done = ::fchmod(file.get(), static_cast<mode_t>(mode)) == 0
                      ? write(file.get())
                      : fail(system_error_text(errno));
  // The content is flushed to disk before the rename, so the new name never comes before its data.
  if (done && ::fdatasync(file.get()) != 0) done = fail(system_error_text(errno));
  // release hands the descriptor to close, so FileDescriptor does not close it a second time; an
  // error from close counts as a failed write.
  if (done && ::close(file.release()) != 0) done = fail(system_error_text(errno));
  // The check sees the complete, closed temporary file by its name.
  if (done && check) done = check(temporary);
  if (!done) {
    ::unlink(temporary.c_str());
    // A failure anywhere before the rename, including a refused check, is reported as
    // ReplaceStep::write, with `path` untouched.
    return failed(ReplaceStep::write, std::move(done.error()));
  }
  if (auto renamed = rename_file(temporary, path); !renamed) {
    ::unlink(temporary.c_str());
    return failed(ReplaceStep::rename, std::move(renamed.error()));
  }
  return {};
}

Result<> replace_file_with(const std::filesystem::path& path, const FileWriter& write,
                           const FileCheck& check, unsigned mode) {
  auto replaced = replace_file_by_steps(path, write, check, mode);
  if (!replaced) return fail(std::move(replaced.error().text));
  return {};
}

Result<> replace_file(const std::filesystem::path& path, std::string_view bytes,
                      const FileCheck& check, unsigned mode) {
  // The lambda holds the view, not a copy, which is enough because the write finishes before this
  // call returns.
  return replace_file_with(
      path, [bytes](int fd) { return write_all(fd, bytes); }, check, mode);
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view label) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  // If localtime_r fails, `stamp` stays empty and the name ends in "<label>-".
  if (::localtime_r(&now, &local) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path.string() + "." + std::string(label) + "-" + stamp;
  for (int attempt = 1;; ++attempt) {
    std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting, so the test for a free name and
    // the move are a single step. Each taken name moves on to the next suffix, from "-2" up to
    // "-1000", after which the EEXIST text is returned.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return std::filesystem::path(std::move(aside));
    if (errno != EEXIST || attempt >= 1000) return fail(system_error_text(errno));
  }
}

}  // namespace zarivo::files
