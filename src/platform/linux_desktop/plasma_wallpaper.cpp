// KDE Plasma: the shell runs a script over D-Bus that gives every desktop the org.kde.image
// wallpaper. A shell that is not running is not started for it. The script's effect is not read
// back: the last picture the shell took stands.

#include "platform/linux_desktop/session_bus.h"

namespace zarivo::linux_desktop {

namespace {

class PlasmaWallpaper : public WallpaperSetter {
 public:
  // The script interface reads nothing back.
  std::optional<bool> holds(const std::filesystem::path&, WallpaperFill, Deadline) override {
    return std::nullopt;
  }

  SetOutcome show(const std::filesystem::path& picture, WallpaperFill fill,
                  Deadline deadline) override {
    const std::string script = plasma_script(file_uri(picture), fill);
    auto done = call_session_bus(
        {"org.kde.plasmashell", "/PlasmaShell", "org.kde.PlasmaShell", "evaluateScript", false},
        g_variant_new("(s)", script.c_str()), nullptr, deadline);
    if (!done) return done.error();
    return {};
  }
};

}  // namespace

std::unique_ptr<WallpaperSetter> make_plasma_setter() {
  return std::make_unique<PlasmaWallpaper>();
}

}  // namespace zarivo::linux_desktop
