// The Windows operations under the wallpaper switch: SystemParametersInfoW for the wallpaper and
// the registry for its style.

#include <array>
#include <string>

#include "common/text.h"
#include "platform/win32/registry_helpers.h"
#include "wallpaper/wallpaper.h"

namespace zarivo {
namespace {

using namespace win32;

// Appends the terminator as an element of the string, so that data(), which SystemParametersInfoW
// receives as the path, points at terminated text; the registry value name uses the same helper.
wide_string nul_terminated(std::string_view text) {
  wide_string units = to_wide(text);
  units.push_back(WCHAR{0});
  return units;
}

// Reads the calling thread's last error code, so it must run straight after the failing Windows
// call, before any other call can change it.
std::unexpected<std::string> last_error() { return fail(system_error_message(GetLastError())); }

// UTF-16 reserves D800 to DBFF for the first unit of a pair and DC00 to DFFF for the second.
bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-16 to UTF-8, refusing unpaired surrogates.
Result<std::string> decode_utf16(std::u16string_view units) {
  // A high unit followed by a low one is skipped as a pair, and any other surrogate fails. {D83D,
  // DE00} passes, while a lone DE00, or D83D as the last unit, fails before anything is converted.
  for (size_t i = 0; i < units.size(); ++i) {
    if (is_high_surrogate(units[i]) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      ++i;
    } else if (is_high_surrogate(units[i]) || is_low_surrogate(units[i])) {
      return fail("invalid utf-16: lone surrogate found");
    }
  }
  return zarivo::text::to_utf8(units);
}

// Closes the opened key (and the root it was opened under) when the style write ends.
class KeyCloser {
 public:
  KeyCloser(HKEY root, HKEY key) : root_(root), key_(key) {}
  // Not copyable, so each handle is closed by one closer only.
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;
  // Closes the subkey before the root it was opened under.
  ~KeyCloser() {
    close_registry_key(key_);
    close_registry_key(root_);
  }

 private:
  HKEY root_;
  HKEY key_;
};

}  // namespace

// Only Tile writes TileWallpaper "1". Center and Tile share style "0" and differ in that flag
// alone, so Fit gives {"6", "0"} and Tile gives {"0", "1"}. The return after the switch gives any
// value outside the enum Fill's pair.
WallpaperStyleValues wallpaper_style_values(WallpaperMode mode) {
  const std::string_view tile = mode == WallpaperMode::Tile ? "1" : "0";
  switch (mode) {
    case WallpaperMode::Center:
      return {"0", tile};
    case WallpaperMode::Fill:
      return {"10", tile};
    case WallpaperMode::Fit:
      return {"6", tile};
    case WallpaperMode::Span:
      return {"22", tile};
    case WallpaperMode::Stretch:
      return {"2", tile};
    case WallpaperMode::Tile:
      return {"0", tile};
  }
  return {"10", "0"};
}

Result<> set_wallpaper_from_path(std::string_view path) {
  wide_string units = nul_terminated(path);
  // SPIF_UPDATEINIFILE keeps the choice in the user profile, and SPIF_SENDCHANGE broadcasts the
  // change to running windows.
  if (SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, units.data(),
                            SPIF_UPDATEINIFILE | SPIF_SENDCHANGE) != 1) {
    return last_error();
  }
  return {};
}

Result<std::string> get_current_wallpaper() {
  std::array<char16_t, MAX_PATH> buffer{};
  if (SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, buffer.data(), 0) != 1) {
    return last_error();
  }
  // The whole zero-filled buffer of 260 units is decoded, not just the path: a path of 8 units
  // leaves 252 NULs, which the loop below removes.
  auto path = decode_utf16(std::u16string_view(buffer.data(), buffer.size()));
  if (!path) return path;
  while (!path->empty() && path->back() == '\0') path->pop_back();
  return path;
}

Result<> set_registry_string(HKEY key, std::string_view name, std::string_view value) {
  const RegistryData data = registry_string_data(value);
  const wide_string value_name = nul_terminated(name);
  // The value name goes as terminated wide text; the type and bytes come from
  // registry_string_data.
  const LSTATUS status = RegSetValueExW(key, value_name.c_str(), 0, data.type, data.bytes.data(),
                                        static_cast<DWORD>(data.bytes.size()));
  if (status != static_cast<LSTATUS>(ERROR_SUCCESS)) {
    return fail(system_error_message(static_cast<DWORD>(status)));
  }
  return {};
}

Result<> set_wallpaper_style(WallpaperMode mode) {
  const HKEY root = HKEY_CURRENT_USER;
  HKEY desktop = nullptr;
  // Opens the key under the current user's hive with full access, or makes it when it is missing.
  const LSTATUS created =
      RegCreateKeyExW(root, ZARIVO_WIDE("Control Panel\\Desktop"), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &desktop, nullptr);
  if (created != static_cast<LSTATUS>(ERROR_SUCCESS)) {
    // The closer does not exist yet, so this failure path closes the root itself.
    close_registry_key(root);
    return fail(system_error_message(static_cast<DWORD>(created)));
  }
  // From here every return, success or failure, closes both handles through the closer.
  const KeyCloser closer(root, desktop);

  const WallpaperStyleValues values = wallpaper_style_values(mode);
  // TileWallpaper is written first, and a failure in either write returns before the wallpaper is
  // set again.
  if (auto written = set_registry_string(desktop, "TileWallpaper", values.tile_wallpaper);
      !written) {
    return written;
  }
  if (auto written = set_registry_string(desktop, "WallpaperStyle", values.wallpaper_style);
      !written) {
    return written;
  }
  // Setting the same path again makes Windows read the two values just written. The error is
  // rewrapped because the result types differ.
  auto current = get_current_wallpaper();
  if (!current) return fail(current.error());
  return set_wallpaper_from_path(*current);
}

}  // namespace zarivo
