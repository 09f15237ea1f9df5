/*
 * Shows the current item's cached picture as the desktop wallpaper. set_wallpaper gets the current
 * item through copy_current_item and checks that its cached file exists. It then passes the path
 * to set_wallpaper_from_path and applies Fill with set_wallpaper_style, which sets the same
 * wallpaper again. set_wallpaper_command wraps all this as a command reply.
 */
#include "wallpaper/wallpaper.h"

#include <sys/stat.h>

#include <optional>

#include "common/output.h"

namespace zarivo {

Result<> set_wallpaper(AppState& state) {
  auto current = copy_current_item(state);
  if (!current) return fail(current.error());
  const std::optional<ChannelItem>& item = *current;
  if (!item) {
    output::out("Error: No current item found to set wallpaper");
    return {};
  }
  output::out("Attempting to set wallpaper for item: " + item->image_title);
  if (!item->local_image_path) {
    output::out("Error: No local image path for item");
    return {};
  }
  const std::string& path = *item->local_image_path;
  output::out("Found local image path: " + path);
  struct stat info {};
  // stat only checks that the path exists; the file's contents are not looked at.
  if (::stat(path.c_str(), &info) != 0) {
    output::out("Error: File does not exist at path: " + path);
    return fail("File not found: " + path);
  }

  if (auto set = set_wallpaper_from_path(path); !set) {
    output::out("Failed to set wallpaper: " + set.error());
    return set;
  }
  output::out("Successfully set wallpaper from path");
  // The style is applied only after the wallpaper itself was set.
  if (auto styled = set_wallpaper_style(WallpaperMode::Fill); !styled) {
    output::out("Failed to set wallpaper mode: " + styled.error());
  } else {
    output::out("Successfully set wallpaper mode");
  }
  return {};
}

Result<std::string> set_wallpaper_command(AppState& state) {
  if (auto set = set_wallpaper(state); !set) return fail(set.error());
  // Success answers the JSON text null.
  return std::string("null");
}

}  // namespace zarivo
