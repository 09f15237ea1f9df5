#include "platform/linux_desktop/wayland_session.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/files.h"
#include "platform/linux_desktop/local_socket.h"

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
  const auto fd = connect_local_socket(socket);
  if (!fd) return "";
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) {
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
