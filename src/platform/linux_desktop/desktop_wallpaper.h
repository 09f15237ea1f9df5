#pragma once
// The stand-in's wallpaper call on a Linux desktop: the desktop family's own wallpaper, chosen
// once; where there is none, or its mechanism is not there, the fallback (the X root window) shows
// it. The picture and style that the desktop last took are not sent to it again.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

  // ERROR_SUCCESS, or ERROR_ACCESS_DENIED when the desktop refused the picture (or did not answer
  // in time). An empty path changes nothing; so does the picture and style the desktop took last.
  win32::DWORD operator()(const std::filesystem::path& picture, WallpaperFill fill) const;

 private:
  // What the desktop took last, shared by the copies of this call.
  struct LastShown {
    std::mutex mutex;
    std::optional<std::pair<std::filesystem::path, WallpaperFill>> shown;
  };

  std::shared_ptr<WallpaperSetter> setter_;
  Fallback fallback_;
  std::shared_ptr<LastShown> last_ = std::make_shared<LastShown>();
};

// The family's setter; nullptr for `other`.
std::unique_ptr<WallpaperSetter> make_wallpaper_setter(DesktopFamily family);

// Paints the X root window of $DISPLAY (nothing without one); a failure is printed.
Fallback root_window_fallback();

// Puts the desktop behind the stand-in: the wallpaper of the family named by XDG_CURRENT_DESKTOP
// (with the root window as fallback) and the autostart entry as the Run value of `identity`.
void follow_desktop(const AutostartIdentity& identity);

}  // namespace zarivo::linux_desktop
