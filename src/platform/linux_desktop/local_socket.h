#pragma once
// A connection to a Unix stream socket of the session (sway's IPC, the Wayland display), made
// without waiting: a socket that does not take it at once (a full backlog) is an error too.

#include <expected>
#include <filesystem>

#include "common/file_descriptor.h"

namespace zarivo::linux_desktop {

// The connected, non-blocking socket, or the errno of the failure (ENAMETOOLONG for a path that
// does not fit a socket address).
std::expected<FileDescriptor, int> connect_local_socket(const std::filesystem::path& path);

}  // namespace zarivo::linux_desktop
