#pragma once
// The name of the Wayland session the program runs in, for the lines that say how its wallpaper
// is shown: XDG_CURRENT_DESKTOP, else the compositor's own program name (the process at the other
// end of the $WAYLAND_DISPLAY socket), else the socket's name.

#include <string>

namespace zarivo::linux_desktop {

std::string wayland_session_name();

}  // namespace zarivo::linux_desktop
