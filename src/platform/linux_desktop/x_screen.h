#pragma once
// What the X display shows the desktop on: the RandR output names of its connected monitors and
// its number of workspaces, as the desktop names its backdrops after them.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zarivo::linux_desktop {

struct XScreenLayout {
  std::vector<std::string> outputs;  // connected outputs that show a picture, e.g. "HDMI-1"
  int workspaces = 1;                // _NET_NUMBER_OF_DESKTOPS, 1 without a window manager's word
};

// The layout of $DISPLAY's default screen; nothing without a display (or one that does not
// answer within `timeout`) or the RandR extension.
std::optional<XScreenLayout> x_screen_layout(std::chrono::milliseconds timeout);

}  // namespace zarivo::linux_desktop
