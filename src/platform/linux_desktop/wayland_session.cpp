#include "platform/linux_desktop/wayland_session.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/file_descriptor.h"
#include "common/files.h"

namespace zarivo::linux_desktop {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The compositor's program name, asked of the kernel for the peer of a connection to its socket;
// the connection closes before any Wayland message is sent.
std::string compositor_name(const std::string& display) {
  std::filesystem::path socket = display;
  if (socket.is_relative()) socket = std::filesystem::path(variable("XDG_RUNTIME_DIR")) / display;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.string().size() >= sizeof address.sun_path) return "";
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return "";
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) {
    return "";
  }
  auto comm = files::read_file("/proc/" + std::to_string(peer.pid) + "/comm");
  if (!comm) return "";
  while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\0')) comm->pop_back();
  return *comm;
}

}  // namespace

std::string wayland_session_name() {
  if (std::string desktop = variable("XDG_CURRENT_DESKTOP"); !desktop.empty()) return desktop;
  const std::string display = variable("WAYLAND_DISPLAY");
  if (std::string compositor = compositor_name(display); !compositor.empty()) return compositor;
  return display;
}

}  // namespace zarivo::linux_desktop
