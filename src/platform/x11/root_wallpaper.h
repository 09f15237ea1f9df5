#pragma once
// Shows the program's wallpaper on a plain X session: paints the root window with a picture in the
// fill style (scaled to cover the screen, centred, the overflow cut off) and publishes the pixmap
// the way X wallpaper setters do (_XROOTPMAP_ID and ESETROOT_PMAP_ID), so that terminals,
// compositors and screenshots see it too.

#include <chrono>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "platform/x11/display.h"

namespace zarivo::x11 {

// Where a picture lands in the fill style: scaled by `scale`, then shifted by (-offset_x,
// -offset_y), so that it covers the screen and the overflow is cut evenly on both sides.
struct FillPlacement {
  double scale = 1;
  double offset_x = 0;
  double offset_y = 0;
};

FillPlacement fill_placement(int picture_width, int picture_height, int screen_width,
                             int screen_height);

// Paints the root window of `display_name` (empty: $DISPLAY) with the picture (PNG, JPEG or
// WebP). The pixmap outlives the call: the previous one published this way is released. A display
// that does not answer within `open_timeout` is not painted.
Result<> paint_root_window(const std::filesystem::path& picture,
                           const std::string& display_name = {},
                           std::chrono::milliseconds open_timeout = kDisplayOpenTimeout);

}  // namespace zarivo::x11
