#pragma once
// Control of the Linux stand-in behind win32.h, for tests and for the desktop backends.
//
// The stand-in is one process-wide model guarded by its own mutex:
// - The HKEY_CURRENT_USER registry tree, kept in a JSON file. Its path is the environment variable
//   ZARIVO_REGISTRY_FILE, by default "$XDG_CONFIG_HOME/zarivo-win32/registry.json" (XDG_CONFIG_HOME
//   defaulting to "$HOME/.config"). The file is read at the first registry call and written whole
//   (temporary file, then rename) after every change. A missing file stands for a fresh profile
//   that holds the keys "Control Panel\Desktop", "Software\Microsoft\Windows\CurrentVersion\Run"
//   and "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run" without values. A
//   file that cannot be read makes every registry call fail with ERROR_BADDB and is never
//   overwritten. Format:
//     {"format": "zarivo-win32-registry", "version": 1,
//      "HKEY_CURRENT_USER": {"values": [...], "keys": [{"name": "Control Panel", "values": [...],
//                                                       "keys": [...]}, ...]}}
//   where a value is {"name": "WallpaperStyle", "type": "REG_SZ", "hex": "310030000000",
//   "text": "10"}: "hex" holds the data bytes; "text" is only informative (the data decoded, for
//   REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ) and is read only when "hex" is absent, as the text plus
//   one NUL unit. "type" is a REG_* name, or a number for a type without one. Key and value names
//   compare case-insensitively (ASCII letters), keep the case they were created with, and "" is a
//   key's default value. Other roots hold nothing: opening or reading under them gives
//   ERROR_FILE_NOT_FOUND, creating or writing ERROR_ACCESS_DENIED.
// - The desktop wallpaper of SystemParametersInfoW: held for the session; its initial value, and
//   where SPIF_UPDATEINIFILE stores it, is the REG_SZ value "Wallpaper" under
//   HKEY_CURRENT_USER\Control Panel\Desktop.
// - The cursor position (initially (0, 0)).
// - Data protection with AES-256-GCM under a random 32-byte per-user key kept in the file named by
//   ZARIVO_DATA_PROTECTION_KEY_FILE, by default
//   "$XDG_CONFIG_HOME/zarivo-win32/data-protection.key". The key is created on first use by
//   CryptProtectData (mode 0600; a missing folder is created with mode 0700; concurrent creators
//   end up with one key). A key file that is not a regular file owned by the user, or that grants
//   any access to group or others, is refused with ERROR_ACCESS_DENIED; one that is not exactly 32
//   bytes long gives ERROR_INVALID_DATA, and so does CryptUnprotectData without a key file (the key
//   is never created there). The protected blob is:
//     "ZWDP" (4 bytes), version 0x01 (1 byte), nonce (12 random bytes), ciphertext, tag (16 bytes);
//   the ciphertext holds the description's byte length (4 bytes, little-endian), the description
//   (UTF-16LE, without NUL) and the data; the additional authenticated data is the 5 header bytes
//   followed by the optional entropy. A blob that is not of this form, was made under another key
//   or with other entropy, or was changed in any byte fails with ERROR_INVALID_DATA.
// - GetLastError per thread.
// - Error injection and a call log (below).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/win32.h"

namespace zarivo::win32::stand_in {

// Forgets everything held in memory: the loaded registry tree (read again from its file at the next
// call), open key handles, the session wallpaper, the cursor, pending failures, the call log and
// the file paths set below (back to the environment's). Files are left as they are.
void reset();

// Points the registry file elsewhere; the tree is read from the new file at the next call.
void set_registry_file(const std::filesystem::path& path);
// The registry file in use (the setting above, or the environment's default).
std::filesystem::path registry_file();
// Drops the loaded tree so that the next call reads the file again; open handles stay valid for
// keys that still exist there (others give ERROR_KEY_DELETED).
void reload_registry();

// Points the data-protection key file elsewhere.
void set_data_protection_key_file(const std::filesystem::path& path);
std::filesystem::path data_protection_key_file();

// Sets the position that GetCursorPos reports and makes it succeed again.
void set_cursor_pos(LONG x, LONG y);
// Makes every GetCursorPos fail with `error` until set_cursor_pos is called.
void set_cursor_unavailable(DWORD error = ERROR_ACCESS_DENIED);

// Makes the next call of the named function (e.g. "RegSetValueExW") fail with `error`: registry
// functions return it, BOOL functions return FALSE with it as the last error. Several failures for
// one function are used up in the order they were given. The failing call is logged and changes
// nothing.
void fail_next_call(std::string_view function, DWORD error);

// One Win32 call as the stand-in received it. `arguments` is the argument list as text, e.g.
// `hkey=0x104, name="WallpaperStyle", type=1, size=6`:
// - handles: the root's name (HKEY_CURRENT_USER) or the handle value in hexadecimal (0x104);
// - texts: UTF-8 in double quotes, control characters as \xNN, nothing else escaped; a null text
//   pointer as null;
// - numbers in decimal, except actions, flags and access masks in hexadecimal (0x14);
// - data and secrets are never shown, only their sizes.
// The calls logged, with their argument names:
//   GetCursorPos()
//   SystemParametersInfoW(action, param, value (SPI_SETDESKWALLPAPER only), flags)
//   RegCreateKeyExW(hkey, subkey, options, access)     RegOpenKeyExW(hkey, subkey, options, access)
//   RegSetValueExW(hkey, name, type, size)            RegQueryValueExW(hkey, name, size)
//   RegDeleteValueW(hkey, name)                       RegCloseKey(hkey)
//   CryptProtectData(size, description, entropy, flags)   CryptUnprotectData(size, entropy, flags)
// where size is the byte count given (null for RegQueryValueExW without a size) and entropy the
// entropy's byte count (null without entropy). GetLastError, SetLastError and LocalFree are not
// logged. The log keeps the most recent 4096 calls.
struct Call {
  std::string function;
  std::string arguments;
  // "Function(arguments)".
  std::string text() const;
};

std::vector<Call> call_log();
// Returns the log and empties it.
std::vector<Call> take_call_log();
void clear_call_log();

// The log's text for a handle, as in `arguments`.
std::string handle_text(HKEY key);

inline constexpr std::size_t call_log_capacity = 4096;

}  // namespace zarivo::win32::stand_in
