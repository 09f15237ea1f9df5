#pragma once
// One desktop family's own wallpaper: GSettings for GNOME (with Unity and Budgie), Cinnamon and
// MATE; xfconf over D-Bus for XFCE; Plasma's script interface over D-Bus for KDE.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux_desktop/wallpaper_rules.h"

namespace zarivo::linux_desktop {

struct SetOutcome {
  enum class Kind {
    shown,        // the desktop took the picture
    unavailable,  // the desktop's mechanism is not there (schema, service, bus): paint elsewhere
    refused,      // the desktop answered with a refusal
  };
  Kind kind = Kind::shown;
  std::string detail;  // why, when not shown
};

// One wallpaper call has kDesktopCallTimeout for all it asks of the desktop, reads included.
inline constexpr std::chrono::milliseconds kDesktopCallTimeout{4000};
using Deadline = std::chrono::steady_clock::time_point;

class WallpaperSetter {
 public:
  virtual ~WallpaperSetter() = default;
  // Whether the desktop's settings show `picture` in `fill` now, read from the keys `show`
  // writes (a failed read: false). Nothing when the desktop cannot be asked; its last answer to
  // `show` then stands.
  virtual std::optional<bool> holds(const std::filesystem::path& picture, WallpaperFill fill,
                                    Deadline deadline) = 0;
  // Writes the picture and its style, then reads them back: shown only once the desktop holds
  // them. `picture` is an absolute path.
  virtual SetOutcome show(const std::filesystem::path& picture, WallpaperFill fill,
                          Deadline deadline) = 0;
};

std::unique_ptr<WallpaperSetter> make_gsettings_setter(DesktopFamily family);
std::unique_ptr<WallpaperSetter> make_xfconf_setter();
std::unique_ptr<WallpaperSetter> make_plasma_setter();

// The family's setter; nullptr for `other`.
std::unique_ptr<WallpaperSetter> make_wallpaper_setter(DesktopFamily family);

}  // namespace zarivo::linux_desktop
