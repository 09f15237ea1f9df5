#include "platform/linux_desktop/desktop_wallpaper.h"

#include <cstdlib>
#include <system_error>

#include "common/output.h"
#include "platform/x11/root_wallpaper.h"

namespace zarivo::linux_desktop {

win32::DWORD DesktopWallpaper::operator()(const std::filesystem::path& picture,
                                          WallpaperFill fill) const {
  if (picture.empty()) return win32::ERROR_SUCCESS;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(picture, error);
  if (error) absolute = picture;
  if (setter_) {
    std::lock_guard lock(last_->mutex);
    const auto asked = std::pair{absolute, fill};
    if (last_->shown == asked) return win32::ERROR_SUCCESS;
    last_->shown.reset();
    const SetOutcome outcome = setter_->show(absolute, fill);
    if (outcome.kind == SetOutcome::Kind::shown) {
      last_->shown = asked;
      return win32::ERROR_SUCCESS;
    }
    if (outcome.kind == SetOutcome::Kind::refused) {
      zarivo::output::err("The desktop refused the wallpaper: " + outcome.detail);
      return win32::ERROR_ACCESS_DENIED;
    }
    zarivo::output::err("The desktop's wallpaper cannot be reached (" + outcome.detail +
                        "); painting the X root window instead");
  }
  if (fallback_) fallback_(absolute);
  return win32::ERROR_SUCCESS;
}

std::unique_ptr<WallpaperSetter> make_wallpaper_setter(DesktopFamily family) {
  switch (family) {
    case DesktopFamily::gnome:
    case DesktopFamily::cinnamon:
    case DesktopFamily::mate:
      return make_gsettings_setter(family);
    case DesktopFamily::xfce:
      return make_xfconf_setter();
    case DesktopFamily::plasma:
      return make_plasma_setter();
    case DesktopFamily::other:
      break;
  }
  return nullptr;
}

Fallback root_window_fallback() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return nullptr;
  return [](const std::filesystem::path& picture) {
    if (auto painted = zarivo::x11::paint_root_window(picture); !painted) {
      zarivo::output::err("Failed to paint the X root window: " + painted.error());
    }
  };
}

void follow_desktop(const AutostartIdentity& identity) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const DesktopFamily family = choose_desktop(desktop == nullptr ? "" : desktop);
  win32::native::set_desktop_wallpaper(
      DesktopWallpaper(make_wallpaper_setter(family), root_window_fallback()));
  win32::native::set_startup_mirror(std::make_shared<AutostartFile>(identity));
}

}  // namespace zarivo::linux_desktop
