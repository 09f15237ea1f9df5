#pragma once
// The stand-in's wallpaper call on a Linux desktop: the desktop family's own wallpaper, chosen
// once; where there is none, or its mechanism is not there, the fallback (the X root window) shows
// it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux_desktop/autostart_file.h"
#include "platform/linux_desktop/wallpaper_setter.h"

namespace zarivo::linux_desktop {

using Fallback = std::function<void(const std::filesystem::path& picture)>;

// What SystemParametersInfoW(SPI_SETDESKWALLPAPER) hands the picture to (desktop_mirror.h).
class DesktopWallpaper {
 public:
  // `setter` nullptr: the fallback alone.
  DesktopWallpaper(std::shared_ptr<WallpaperSetter> setter, Fallback fallback)
      : setter_(std::move(setter)), fallback_(std::move(fallback)) {}

  // ERROR_SUCCESS, or ERROR_ACCESS_DENIED when the desktop refused the picture. An empty path
  // changes nothing.
  win32::DWORD operator()(const std::filesystem::path& picture, WallpaperFill fill) const;

 private:
  std::shared_ptr<WallpaperSetter> setter_;
  Fallback fallback_;
};

// The family's setter; nullptr for `other`.
std::unique_ptr<WallpaperSetter> make_wallpaper_setter(DesktopFamily family);

// Paints the X root window of $DISPLAY (nothing without one); a failure is printed.
Fallback root_window_fallback();

// Puts the desktop behind the stand-in: the wallpaper of the family named by XDG_CURRENT_DESKTOP
// (with the root window as fallback) and the autostart entry as the Run value of `identity`.
void follow_desktop(const AutostartIdentity& identity);

}  // namespace zarivo::linux_desktop
