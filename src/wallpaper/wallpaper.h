#pragma once
// The desktop wallpaper: the Windows calls that set and read it and its style, and `set_wallpaper`,
// which shows the current item's cached picture. Nothing here suspends: every step is a blocking
// call on the calling task.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/win32/win32.h"
#include "state/app_state.h"

namespace zarivo {

// How Windows lays the picture on the desktop: the "WallpaperStyle" and "TileWallpaper" values
// under HKEY_CURRENT_USER\Control Panel\Desktop.
enum class WallpaperMode : uint8_t {
  Center = 0,
  Fill = 1,
  Fit = 2,
  Span = 3,
  Stretch = 4,
  Tile = 5
};

// The two REG_SZ texts a mode writes.
struct WallpaperStyleValues {
  std::string_view wallpaper_style;
  std::string_view tile_wallpaper;
};
WallpaperStyleValues wallpaper_style_values(WallpaperMode mode);

// SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, path, SPIF_UPDATEINIFILE | SPIF_SENDCHANGE); the
// failure is the system's text of GetLastError.
Result<> set_wallpaper_from_path(std::string_view path);

// The current desktop wallpaper's path, read into a zero-filled buffer of MAX_PATH units; fails
// with the system's text, or when the units are not valid UTF-16.
Result<std::string> get_current_wallpaper();

// Writes the mode's two values under "Control Panel\Desktop" (created when missing), then sets the
// current wallpaper again so that the new style shows. The key is closed on every path.
Result<> set_wallpaper_style(WallpaperMode mode);

// Writes `value` as the REG_SZ value `name` of `key`; the failure is the system's text of the
// returned status.
Result<> set_registry_string(win32::HKEY key, std::string_view name, std::string_view value);

// Shows the current item's cached picture as the wallpaper in `Fill` mode, printing each step.
// Succeeds without changing anything when there is no current item or it has no cached picture
// yet; fails with "File not found: {}" when the cached file is gone, or with the system's text
// when the wallpaper cannot be set. A failing style is only printed.
Result<> set_wallpaper(AppState& state);

// The command "set_wallpaper": null, or the error text.
Result<std::string> set_wallpaper_command(AppState& state);

}  // namespace zarivo
