#pragma once
// What each Linux desktop is told to show a wallpaper: the desktop family named by
// XDG_CURRENT_DESKTOP, the picture's file URI, each family's name or number for a fill style, the
// xfconf properties that hold a backdrop and the script Plasma runs. No I/O here.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/desktop_mirror.h"

namespace zarivo::linux_desktop {

using win32::native::WallpaperFill;

enum class DesktopFamily { gnome, cinnamon, mate, xfce, plasma, other };

// The family of the first name in the colon-separated list that names one (case-insensitively):
// GNOME, Unity and Budgie draw through GNOME's settings; X-Cinnamon or Cinnamon, MATE, XFCE and
// KDE through their own. None of them: `other`.
DesktopFamily choose_desktop(std::string_view xdg_current_desktop);

// What the session tells of itself in the environment.
struct SessionFacts {
  std::string current_desktop;  // XDG_CURRENT_DESKTOP
  bool wayland = false;         // WAYLAND_DISPLAY is set
  bool sway_socket = false;     // SWAYSOCK is set
  bool x_display = false;       // DISPLAY is set
};

// How the wallpaper reaches the screen.
enum class WallpaperRoute {
  desktop_settings,  // the family's own settings (GNOME, Cinnamon, MATE, XFCE, Plasma)
  sway_ipc,          // sway's IPC, on a wlroots session of sway's
  x_root_window,     // the X root window, on an X session of any other desktop
  unsupported,       // a Wayland session without a way known here: every switch fails
  stand_in_only,     // no display at all: the stand-in keeps the path, nothing shows it
};

// The route chosen once at start. A family with its own settings keeps them on Wayland too, where
// the desktop draws its background from them.
WallpaperRoute choose_wallpaper_route(const SessionFacts& session);
// Where the desktop's settings send the picture when they cannot be reached: the root window of
// an X session, nothing on Wayland (the switch fails), the stand-in alone without a display.
WallpaperRoute settings_fallback(const SessionFacts& session);

// "file://" and the absolute path with every byte but letters, digits, "-._~" and "/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

// The "picture-options" value of GNOME, Cinnamon and MATE.
std::string_view gsettings_picture_option(WallpaperFill fill);
// xfdesktop's "image-style".
int xfce_image_style(WallpaperFill fill);
// The FillMode of Plasma's org.kde.image wallpaper (Qt's image fill modes).
int plasma_fill_mode(WallpaperFill fill);

// For an xfconf property "/backdrop/screen<n>/monitor<name>/workspace<n>/last-image", its backdrop
// ("/backdrop/screen<n>/monitor<name>/workspace<n>"); nothing for any other property.
std::optional<std::string> xfce_backdrop_of(std::string_view property);
// The backdrops to give a picture: those of `existing` and, for each connected monitor (its
// RandR output name), those of every workspace on screen 0, which xfdesktop reads; only when there
// are neither, the first backdrop of older xfdesktops ("/backdrop/screen0/monitor0/workspace0").
std::set<std::string> xfce_backdrops(std::set<std::string> existing,
                                     const std::vector<std::string>& outputs, int workspaces);

// `text` as a JavaScript string literal in double quotes.
std::string script_string(std::string_view text);
// The script that gives every Plasma desktop the org.kde.image wallpaper showing `uri`.
std::string plasma_script(std::string_view uri, WallpaperFill fill);

}  // namespace zarivo::linux_desktop
