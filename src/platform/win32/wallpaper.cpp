// SystemParametersInfoW for the desktop wallpaper (and the work area) on Linux. The session's
// wallpaper starts as the "Wallpaper" value of HKEY_CURRENT_USER\Control Panel\Desktop, where
// SPIF_UPDATEINIFILE stores it. A new wallpaper goes to the desktop's own first (desktop_mirror.h).

#include <algorithm>
#include <mutex>
#include <string>

#include "common/text.h"
#include "platform/win32/desktop_mirror.h"
#include "platform/win32/model.h"
#include "platform/win32/registry_helpers.h"
#include "platform/win32/wallpaper_observer.h"

namespace zarivo::win32 {

namespace {

const char16_t* const wallpaper_value = u"Wallpaper";

// Reads the bytes as little-endian UTF-16 units and stops at the first NUL; an odd trailing byte
// is dropped. For example, the bytes 'C',0,':',0,0,0 give "C:".
std::u16string units_of(const std::string& data) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                            (static_cast<unsigned char>(data[i + 1]) << 8));
    if (unit == u'\0') break;
    units += unit;
  }
  return units;
}

// A wallpaper set in this session takes precedence; the registry is read only while none has been
// set. REG_EXPAND_SZ data is returned unexpanded.
std::u16string current_wallpaper(detail::Model& m) {
  if (m.wallpaper) return *m.wallpaper;
  if (detail::load_registry(m) != ERROR_SUCCESS) return {};
  detail::RegistryKey* desktop = detail::find_key(*m.current_user, detail::desktop_key_path());
  if (desktop == nullptr) return {};
  const detail::RegistryValue* value = detail::find_value(*desktop, wallpaper_value);
  if (value == nullptr || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return {};
  return units_of(value->data);
}

DWORD store_wallpaper(detail::Model& m, const std::u16string& path) {
  if (const DWORD error = detail::load_registry(m); error != ERROR_SUCCESS) return error;
  // The value is written into a copy of the current-user tree, and the change reaches the model
  // only through commit_registry.
  detail::RegistryKey updated = *m.current_user;
  bool created = false;
  detail::RegistryKey& desktop = detail::make_key(updated, detail::desktop_key_path(), created);
  const auto data = registry_string_data(zarivo::text::to_utf8(path)).bytes;
  detail::put_value(desktop, wallpaper_value, REG_SZ, std::string(data.begin(), data.end()));
  return detail::commit_registry(m, std::move(updated));
}

// A nullptr path becomes the empty string, which removes the wallpaper.
std::u16string wallpaper_text(LPCWSTR path) {
  return std::u16string(path == nullptr ? u"" : path, detail::text_length(path));
}

// A REG_SZ value of the desktop key, as text ("" when missing or of another type).
std::u16string desktop_text(detail::Model& m, std::u16string_view name) {
  if (detail::load_registry(m) != ERROR_SUCCESS) return {};
  detail::RegistryKey* desktop = detail::find_key(*m.current_user, detail::desktop_key_path());
  if (desktop == nullptr) return {};
  const detail::RegistryValue* value = detail::find_value(*desktop, name);
  if (value == nullptr || value->type != REG_SZ) return {};
  return units_of(value->data);
}

native::WallpaperFill stored_fill(detail::Model& m) {
  return native::wallpaper_fill(desktop_text(m, u"WallpaperStyle"),
                                desktop_text(m, u"TileWallpaper"));
}

DWORD set_wallpaper(detail::Model& m, const std::u16string& text, UINT flags) {
  // The registry is written only with SPIF_UPDATEINIFILE. A failed store returns before
  // m.wallpaper changes, so the session value stays as it was.
  if ((flags & SPIF_UPDATEINIFILE) != 0) {
    if (const DWORD error = store_wallpaper(m, text); error != ERROR_SUCCESS) return error;
  }
  m.wallpaper = text;
  return ERROR_SUCCESS;
}

DWORD get_wallpaper(detail::Model& m, UINT size, PVOID buffer) {
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  const std::u16string path = current_wallpaper(m);
  // Sizes count UTF-16 units with the NUL. A 10-unit path needs a size of at least 11.
  if (path.size() + 1 > size) return ERROR_INSUFFICIENT_BUFFER;
  auto* out = static_cast<char16_t*>(buffer);
  std::copy(path.begin(), path.end(), out);
  out[path.size()] = u'\0';
  return ERROR_SUCCESS;
}

// Serialises desktop requests from concurrent SPI_SETDESKWALLPAPER calls. It stays held while
// m.mutex is retaken, so the model is updated in the same order as the desktop.
std::mutex set_order;

}  // namespace

BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni) {
  auto& m = detail::model();
  if (uiAction == SPI_GETWORKAREA) detail::sync_live_monitors(m);
  // When begin_call returns an error, the call fails without carrying out any action.
  std::unique_lock lock(m.mutex);
  std::optional<DWORD> error = detail::begin_call(
      m, "SystemParametersInfoW",
      detail::Args()("action", detail::hex(uiAction))("param", std::to_string(uiParam))(
          "value", uiAction == SPI_SETDESKWALLPAPER
                       ? detail::quoted(static_cast<LPCWSTR>(pvParam))
                       : detail::pointer_text(pvParam))("flags", detail::hex(fWinIni)));
  if (!error) {
    // Actions that no branch below handles keep this status.
    DWORD status = ERROR_INVALID_PARAMETER;
    if (uiAction == SPI_SETDESKWALLPAPER) {
      const std::u16string path = wallpaper_text(static_cast<LPCWSTR>(pvParam));
      // MAX_PATH is 260, so a 259-unit path is accepted and a 260-unit path is refused.
      status = path.size() < MAX_PATH ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
      if (status == ERROR_SUCCESS) {
        // The desktop is asked without the model's lock; `set_order` keeps the desktop and the
        // stand-in agreeing on the last of several concurrent calls.
        const native::WallpaperFill fill = stored_fill(m);
        lock.unlock();
        std::lock_guard in_order(set_order);
        status = native::show_desktop_wallpaper(std::filesystem::path(zarivo::text::to_utf8(path)),
                                                fill);
        lock.lock();
        // The model changes only after the desktop has accepted the picture, so a failed desktop
        // request leaves the stored wallpaper unchanged.
        if (status == ERROR_SUCCESS) status = set_wallpaper(m, path, fWinIni);
      }
    } else if (uiAction == SPI_GETDESKWALLPAPER) {
      status = get_wallpaper(m, uiParam, pvParam);
    } else if (uiAction == SPI_GETWORKAREA) {
      status = detail::get_work_area(m.desktop, pvParam);
    }
    if (status != ERROR_SUCCESS) error = status;
  }
  lock.unlock();
  // The observer runs after the lock is released and only on success. A nullptr path, which
  // removes the wallpaper, does not notify it.
  if (!error && uiAction == SPI_SETDESKWALLPAPER && pvParam != nullptr) {
    const auto* path = static_cast<LPCWSTR>(pvParam);
    native::wallpaper_changed(std::filesystem::path(
        zarivo::text::to_utf8(std::u16string(path, detail::text_length(path)))));
  }
  if (!error) return TRUE;
  // Only failure sets the last error; success leaves it untouched.
  SetLastError(*error);
  return FALSE;
}

}  // namespace zarivo::win32
