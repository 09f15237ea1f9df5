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
//   compare without case (every letter, as RegSetValueExW describes), keep the case they were
//   created with, and "" is a
//   key's default value. Other roots hold nothing: opening or reading under them gives
//   ERROR_FILE_NOT_FOUND, creating or writing ERROR_ACCESS_DENIED.
// - The desktop wallpaper of SystemParametersInfoW: held for the session; its initial value, and
//   where SPIF_UPDATEINIFILE stores it, is the REG_SZ value "Wallpaper" under
//   HKEY_CURRENT_USER\Control Panel\Desktop.
// - The cursor position (initially (0, 0)).
// - The desktop: windows with their tree, z-order, styles and rectangles, the monitors, the
//   foreground window, WinEvent hooks and per-thread message queues (below). A desktop backend
//   joins it through native_windows.h.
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

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/native_windows.h"
#include "platform/win32/win32.h"

namespace zarivo::win32::stand_in {

// Forgets everything held in memory: the loaded registry tree (read again from its file at the next
// call), open key handles, the session wallpaper, the cursor, pending failures, the call log, the
// file paths set below (back to the environment's), the windows (back to the default desktop),
// the monitors, the hooks, queued messages and events, and the live desktop. Files are left as
// they are.
void reset();

// Points the registry file elsewhere; the tree is read from the new file at the next call.
void set_registry_file(const std::filesystem::path& path);
// The registry file in use (the setting above, or the environment's default).
std::filesystem::path registry_file();
// Drops the loaded tree so that the next call reads the file again; open handles stay valid for
// keys that still exist there (others give ERROR_KEY_DELETED).
void reload_registry();

// The registry keys opened and not closed yet.
std::size_t open_key_count();

// Points the data-protection key file elsewhere.
void set_data_protection_key_file(const std::filesystem::path& path);
std::filesystem::path data_protection_key_file();

// Sets the position that GetCursorPos reports and makes it succeed again.
void set_cursor_pos(LONG x, LONG y);
// Makes every GetCursorPos fail with `error` until set_cursor_pos is called. A live desktop
// (native_windows.h) reports the cursor instead while it is set.
void set_cursor_unavailable(DWORD error = ERROR_ACCESS_DENIED);

// ---- Failure injection
//
// A failing call is logged and changes nothing: registry functions return the error; the others
// return their failure value (FALSE, nullptr, 0, or -1 for GetMessageA) with the error as the last
// error.

// Which calls of a function fail. The calls counted are those of `function` made after the plan
// was given whose arguments include every item of `arguments` (each "name=value" exactly as the
// call log shows it, e.g. R"(name="WallpaperStyle")" or "hwnd=0x10050"); of these, the calls
// number `first_call` to `first_call + count - 1` fail (count 0: every one from `first_call` on).
// When several plans pick one call, the one given first decides the error.
struct FailurePlan {
  std::string function;
  DWORD error = ERROR_ACCESS_DENIED;
  std::size_t first_call = 1;
  std::size_t count = 1;
  std::vector<std::string> arguments;
};
void fail_calls(FailurePlan plan);

// The `call_number`-th call of `function` from now fails with `error`.
void fail_call(std::string_view function, std::size_t call_number, DWORD error);

// Makes the named function (e.g. "RegSetValueExW") fail with `error` at its next call after
// those that earlier single failures of it (fail_next_call, fail_call) still wait for: several
// failures for one function are used up in the order they were given.
void fail_next_call(std::string_view function, DWORD error);

// ---- Call log
//
// One Win32 call as the stand-in received it, with every argument in the order of the function's
// parameters. `arguments` is the list as text, e.g. `hkey=0x104, name="WallpaperStyle", ...`:
// - registry handles: the root's name (HKEY_CURRENT_USER) or the handle value in hexadecimal;
// - window and hook handles in hexadecimal (0x10020), a null handle as null; the window to insert
//   after of SetWindowPos as HWND_TOP, HWND_BOTTOM, HWND_TOPMOST or HWND_NOTOPMOST for those
//   values;
// - UTF-16 texts as UTF-8 in double quotes; ANSI texts (the window functions) as their bytes in
//   double quotes; in both, control characters and bytes that are not UTF-8 as \xNN, nothing else
//   escaped; a null text pointer as null;
// - numbers in decimal, except actions, flags, styles, access masks, messages, message parameters
//   and events in hexadecimal (0x14);
// - a pointer that the call only writes through, or whose contents are not shown, as ptr or null;
// - structures as {field=value, ...}, point lists as [(x, y), ...];
// - data and secrets are never shown, only their sizes.
// The calls logged, with their argument names:
//   GetCursorPos(point)
//   SystemParametersInfoW(action, param, value, flags)   value: the text for SPI_SETDESKWALLPAPER
//   RegCreateKeyExW(hkey, subkey, reserved, class, options, access, security, result, disposition)
//       security: {length, descriptor, inherit} or null
//   RegOpenKeyExW(hkey, subkey, options, access, result)
//   RegSetValueExW(hkey, name, reserved, type, data, size)
//   RegQueryValueExW(hkey, name, reserved, type, data, size)   size: the byte count given, or null
//   RegDeleteValueW(hkey, name)                        RegCloseKey(hkey)
//   CryptProtectData(size, description, entropy, reserved, prompt, flags, out)
//   CryptUnprotectData(size, description, entropy, reserved, prompt, flags, out)
//       size and entropy: byte counts (entropy null without one); prompt: {flags, window, text}
//   FindWindowA(class, title)                          FindWindowExA(parent, after, class, title)
//   SendMessageTimeoutA(hwnd, message, wparam, lparam, flags, timeout, result)
//   SetParent(child, parent)     GetParent(hwnd)      GetAncestor(hwnd, flags)
//   GetWindow(hwnd, command)     GetDesktopWindow()   GetForegroundWindow()   IsWindow(hwnd)
//   MoveWindow(hwnd, x, y, width, height, repaint)
//   SetWindowPos(hwnd, insert_after, x, y, cx, cy, flags)
//   GetWindowRect(hwnd, rect)    GetClientRect(hwnd, rect)
//   GetWindowLongA(hwnd, index)  GetWindowLongPtrA(hwnd, index)
//   SetWindowLongA(hwnd, index, value)                 SetWindowLongPtrA(hwnd, index, value)
//   GetClassNameA(hwnd, buffer, max)                   GetWindowTextA(hwnd, buffer, max)
//   IsWindowVisible(hwnd)        IsIconic(hwnd)       ShowWindow(hwnd, command)
//   MapWindowPoints(from, to, points, count)
//   SetWinEventHook(min, max, module, proc, process, thread, flags)   UnhookWinEvent(hook)
//   GetMessageA(msg, hwnd, min, max)                   TranslateMessage(msg) DispatchMessageA(msg)
//       msg of the last two: {hwnd, message, wparam, lparam}
//   PostThreadMessageA(thread, message, wparam, lparam)   PostQuitMessage(code)
//   EnumDisplayDevicesW(device, index, record, cb, flags)  cb: the record's cb member
// GetLastError, SetLastError, LocalFree, GetCurrentThreadId and GetCurrentProcessId are not
// logged. The log keeps the most recent 4096 calls.
struct Argument {
  std::string name;
  std::string value;
  bool operator==(const Argument&) const = default;
};

struct Call {
  std::string function;
  std::string arguments;
  std::vector<Argument> argument_list;
  // "Function(arguments)".
  std::string text() const;
  // The value of the named argument as the log shows it, if the call has one of that name.
  std::optional<std::string> argument(std::string_view name) const;
};

std::vector<Call> call_log();
// Returns the log and empties it.
std::vector<Call> take_call_log();
void clear_call_log();
// The calls of one function in the log, as texts.
std::vector<std::string> call_texts(std::string_view function);

// The log's text for a handle, as in `arguments`.
std::string handle_text(HKEY key);
std::string handle_text(HWND window);

inline constexpr std::size_t call_log_capacity = 4096;

// ---- The desktop: windows, monitors, the foreground window and WinEvents
//
// The model starts (and every reset() restarts) as a desktop of one 1920 x 1080 monitor at (0, 0)
// (see default_monitor) with Explorer's windows of the shell kind below. Explorer's windows belong
// to the process `explorer_process_id()`; "Progman", its "WorkerW" windows and their children
// always span the virtual screen (the bounding rectangle of every monitor), following every change
// of the monitors. Handles are numbers from 0x10010 (the desktop window, class "#32769") upwards
// in steps of 0x10, never reused before a reset.
//
// Message 0x052C (wParam 0x000D) sent to "Progman" makes Explorer create the wallpaper worker
// window once, as the shell kind says.
enum class DesktopShell {
  // "Progman" holds the icon view "SHELLDLL_DefView" (with its "SysListView32" "FolderView");
  // 0x052C adds a "WorkerW" child of "Progman" directly below the icon view.
  progman_icons,
  // The icon view lives in a top-level "WorkerW" directly above "Progman", which has no children;
  // 0x052C adds an empty top-level "WorkerW" directly below the one with the icon view.
  worker_icons,
  // No "Progman", no icon view, no "WorkerW": the desktop without Explorer's shell.
  none,
};
// Replaces Explorer's windows ("Progman", "WorkerW", "SHELLDLL_DefView", "SysListView32" and the
// taskbar "Shell_TrayWnd", topmost along the bottom of the primary monitor) by those of `shell`;
// other windows stay, and so do children that other windows added to Explorer's (they are
// removed with their parent).
void set_desktop_shell(DesktopShell shell);

// A window for add_window.
struct WindowSpec {
  std::string class_name;  // bytes; need not be UTF-8
  std::string title;
  HWND parent = nullptr;  // nullptr: a top-level window
  HWND owner = nullptr;   // top-level windows only
  // WS_VISIBLE and WS_MINIMIZE come from `visible` and `minimised`; WS_CHILD is added for a child.
  LONG style = WS_CLIPSIBLINGS;
  LONG ex_style = 0;      // WS_EX_TOPMOST makes a top-level window topmost
  RECT rect{0, 0, 0, 0};  // relative to the parent's client area, screen coordinates when top-level
  // Thickness of the frame on each side: the client area is `rect` without it.
  RECT frame{0, 0, 0, 0};
  bool visible = true;
  bool minimised = false;
  bool at_bottom = false;  // placed at the bottom of its siblings (else at the top of its band)
  bool explorer = false;   // belongs to Explorer's process (else to this process)
  // SendMessageTimeoutA to it times out (ERROR_TIMEOUT).
  bool hung = false;
};
// Adds a window (parent and owner must exist) and returns its handle, or nullptr when the parent or
// owner does not exist.
HWND add_window(const WindowSpec& spec);
// Destroys the window and its children (the foreground window falls back to none).
void remove_window(HWND window);
void set_window_hung(HWND window, bool hung);

// A window as the model holds it.
struct WindowInfo {
  HWND handle = nullptr;
  std::string class_name;
  std::string title;
  HWND parent = nullptr;  // nullptr for a top-level window
  HWND owner = nullptr;
  LONG style = 0;
  LONG ex_style = 0;
  RECT rect{};           // relative to the parent's client area (screen coordinates when top-level)
  RECT screen{};         // in screen coordinates
  bool visible = false;  // its own WS_VISIBLE
  bool minimised = false;
  DWORD process_id = 0;
  DWORD thread_id = 0;
  bool native = false;  // registered by a desktop backend
};
std::optional<WindowInfo> window_info(HWND window);
// The children of `parent` (nullptr: the top-level windows) in z-order, top first.
std::vector<HWND> children(HWND parent);
// Every window of the class (compared as FindWindowA does), in creation order. Not logged.
std::vector<HWND> windows_of_class(std::string_view class_name);
DWORD explorer_process_id();

// The monitors: the virtual screen is their bounding rectangle; the primary monitor (the first
// one marked primary, else the first) gives the work area of SPI_GETWORKAREA and sits at (0, 0)
// on a real desktop (the model does not insist). EnumDisplayDevicesW lists one adapter per monitor
// with a device name, named by it, each with one monitor "<device name>\Monitor0" whose DeviceID
// is `device_interface_path` with EDD_GET_DEVICE_INTERFACE_NAME and `device_id` without; an
// identifier of 128 units or more fills the whole field without a terminating 0.
void set_monitors(std::vector<LiveMonitor> monitors);
std::vector<LiveMonitor> monitors();
// "\\\\.\\DISPLAY1", 1920 x 1080 at (0, 0), work area 1920 x 1040, scale factor 1, primary, with a
// DeviceID of each form.
LiveMonitor default_monitor();

// The window that GetForegroundWindow reports, changed as the user would: the window is
// activated and EVENT_SYSTEM_FOREGROUND goes to the hooks (also when it was the foreground window
// already). nullptr stands for a window of another desktop that the model does not know.
void activate_window(HWND window);
// The user minimises (true) or restores the window: EVENT_SYSTEM_MINIMIZESTART or
// EVENT_SYSTEM_MINIMIZEEND goes to the hooks when the state changes.
void set_minimised(HWND window, bool minimised);
// Delivers `event` for `window` to the hooks that watch it, as if the system raised it.
void raise_event(DWORD event, HWND window);

// Hooks installed and not removed.
std::size_t hook_count();
// Waits until every WinEvent raised so far has been delivered and its callback returned (or its
// hook removed); false when that did not happen within `limit`.
bool wait_for_events_delivered(std::chrono::milliseconds limit);
// Waits until `count` hooks are installed; false when that did not happen within `limit`.
bool wait_for_hooks(std::size_t count, std::chrono::milliseconds limit);

}  // namespace zarivo::win32::stand_in
