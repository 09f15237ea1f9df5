// KDE Plasma: the shell runs a script over D-Bus that gives every desktop the org.kde.image
// wallpaper. A shell that is not running is not started for it.

#include "platform/linux_desktop/session_bus.h"

namespace zarivo::linux_desktop {

namespace {

class PlasmaWallpaper : public WallpaperSetter {
 public:
  SetOutcome show(const std::filesystem::path& picture, WallpaperFill fill) override {
    const std::string script = plasma_script(file_uri(picture), fill);
    auto done = call_session_bus(
        {"org.kde.plasmashell", "/PlasmaShell", "org.kde.PlasmaShell", "evaluateScript", false},
        g_variant_new("(s)", script.c_str()), nullptr);
    if (!done) return done.error();
    return {};
  }
};

}  // namespace

std::unique_ptr<WallpaperSetter> make_plasma_setter() {
  return std::make_unique<PlasmaWallpaper>();
}

}  // namespace zarivo::linux_desktop
