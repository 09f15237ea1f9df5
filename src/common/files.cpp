#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace zarivo::files {

std::string system_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  std::string data;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) data.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return fail(system_error_text(error));
    }
  }
  ::close(fd);
  return data;
}

namespace {

// Writes all of `bytes` to `fd`, retrying partial and interrupted writes, then closes it.
Result<> write_all_and_close(int fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return fail(system_error_text(error));
    }
  }
  ::close(fd);
  return {};
}

}  // namespace

Result<> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(system_error_text(errno));
  return write_all_and_close(fd, bytes);
}

Result<> create_folder_if_missing(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return {};
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(system_error_text(error.value()));
  return {};
}

Result<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail(system_error_text(errno));
  return {};
}

Result<> replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                      std::string_view bytes) {
  auto done = write_file(temporary, bytes);
  if (done) done = rename_file(temporary, path);
  if (!done) ::unlink(temporary.c_str());
  return done;
}

Result<> replace_file_checked(
    const std::filesystem::path& path, std::string_view bytes,
    const std::function<Result<>(const std::filesystem::path& written)>& check) {
  std::string temporary = path.string() + ".part-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail(system_error_text(errno));
  ::fchmod(fd, 0644);
  Result<> done = write_all_and_close(fd, bytes);
  if (done && check) done = check(temporary);
  if (done) done = rename_file(temporary, path);
  if (!done) ::unlink(temporary.c_str());
  return done;
}

}  // namespace zarivo::files
