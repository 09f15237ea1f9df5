#pragma once
// The stand-in's wallpaper call on a Linux desktop: the route chosen once at start (the desktop
// family's own settings, sway's IPC, the X root window), and where the desktop's settings cannot
// be reached, the fallback of the session (the X root window; on Wayland a failure). Before the
// desktop is asked again for the picture and style it took last, its settings are read back: what
// the user chose there meanwhile is replaced. One call has kDesktopCallTimeout for everything.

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

// What shows the picture when there is no setter or it cannot reach the desktop.
struct Fallback {
  // The end of the line that says the desktop's settings cannot be reached, e.g. "painting the X
  // root window instead".
  std::string instead;
  std::function<SetOutcome(const std::filesystem::path& picture, Deadline deadline)> show;
};

// What SystemParametersInfoW(SPI_SETDESKWALLPAPER) hands the picture to (desktop_mirror.h).
class DesktopWallpaper {
 public:
  // `setter` nullptr: the fallback alone; a fallback without `show`: the stand-in alone.
  DesktopWallpaper(std::shared_ptr<WallpaperSetter> setter, Fallback fallback)
      : setter_(std::move(setter)), fallback_(std::move(fallback)) {}

  // ERROR_SUCCESS, or ERROR_ACCESS_DENIED when the picture was not shown (the desktop refused it
  // or did not answer in time, or the session has no way to show it). An empty path changes
  // nothing; so does the picture and style the desktop holds already.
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

// Paints the X root window of $DISPLAY.
Fallback root_window_fallback();
// Fails every picture: no way is known to show one on the Wayland session `session`.
Fallback unsupported_session_fallback(const std::string& session);

// Puts the desktop behind the stand-in: the wallpaper by the route of the session (printed once)
// and the autostart entry as the Run value of `identity`.
void follow_desktop(const AutostartIdentity& identity);

}  // namespace zarivo::linux_desktop
