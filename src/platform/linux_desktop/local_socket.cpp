/*
 * Opens a non-blocking connection to a Unix stream socket at a filesystem path, and returns the
 * socket or the errno of the step that failed.
 */
#include "platform/linux_desktop/local_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace zarivo::linux_desktop {

std::expected<FileDescriptor, int> connect_local_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed, and the size check keeps the last byte of sun_path zero, so the
  // copied path is always terminated.
  if (path.string().size() >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.string().size());
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

}  // namespace zarivo::linux_desktop
