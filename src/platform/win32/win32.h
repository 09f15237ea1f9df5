#pragma once
// The subset of the Win32 API that the program calls, under the names Windows gives them.
//
// Built for Windows, this header is <windows.h>: the types and functions are the system's own,
// brought into zarivo::win32, and the constants are Windows' macros. Elsewhere the same names
// run against the in-process model described in stand_in.h, with the arguments, results and
// constant values that Windows documents. Either way callers write types and functions as
// win32::Name and constants unqualified (SWP_NOACTIVATE, HKEY_CURRENT_USER, TRUE), since on
// Windows a constant is a macro and cannot be named inside a namespace. UTF-16 text is
// win32::WCHAR: wchar_t on Windows, char16_t elsewhere (wchar_t is 32 bits wide on Linux);
// ZARIVO_WIDE("...") writes a literal of it.
//
// Behaviour that callers may rely on, as on Windows:
// - Functions returning BOOL report failure as FALSE and leave the reason for GetLastError (kept
//   per thread); on success they leave the last error unchanged.
// - The registry functions return the status code (ERROR_SUCCESS or an error) and do not touch the
//   last error.
// - Buffers that CryptProtectData and CryptUnprotectData hand out are released with LocalFree.
// - Window functions take ANSI texts (LPCSTR): the model keeps class names and titles as bytes and
//   compares them case-insensitively for ASCII letters, as FindWindowA does.
// - A child window's rectangle is relative to its parent's client area; a top-level window's is
//   in screen coordinates (physical pixels, virtual-screen origin).
// - GetParent answers a WS_CHILD window's parent, a WS_POPUP window's owner, and nullptr for any
//   other window; GetAncestor(GA_PARENT) answers the parent, GA_ROOTOWNER follows GetParent's
//   chain from the window itself, and the GWLP_HWNDPARENT slot holds a top-level window's owner and
//   any other's parent.

#include <cstdint>
#include <string>
#include <string_view>

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After <windows.h>:
#include <dpapi.h>

#define ZARIVO_WIDE(text) L##text

namespace zarivo::win32 {

using ::ACCESS_MASK;
using ::BOOL;
using ::BYTE;
using ::CHAR;
using ::CRYPTPROTECT_PROMPTSTRUCT;
using ::DATA_BLOB;
using ::DISPLAY_DEVICEW;
using ::DWORD;
using ::DWORD_PTR;
using ::HINSTANCE;
using ::HKEY;
using ::HLOCAL;
using ::HMODULE;
using ::HRESULT;
using ::HWINEVENTHOOK;
using ::HWND;
using ::LONG;
using ::LONG_PTR;
using ::LPARAM;
using ::LPBYTE;
using ::LPCSTR;
using ::LPCWSTR;
using ::LPDWORD;
using ::LPMSG;
using ::LPPOINT;
using ::LPRECT;
using ::LPSECURITY_ATTRIBUTES;
using ::LPSTR;
using ::LPVOID;
using ::LPWSTR;
using ::LRESULT;
using ::LSTATUS;
using ::MSG;
using ::PDISPLAY_DEVICEW;
using ::PDWORD_PTR;
using ::PHKEY;
using ::POINT;
using ::PVOID;
using ::RECT;
using ::REGSAM;
using ::SECURITY_ATTRIBUTES;
using ::UINT;
using ::UINT_PTR;
using ::ULONG_PTR;
using ::WCHAR;
using ::WINEVENTPROC;
using ::WORD;
using ::WPARAM;

using ::CryptProtectData;
using ::CryptUnprotectData;
using ::DispatchMessageA;
using ::EnumDisplayDevicesW;
using ::FindWindowA;
using ::FindWindowExA;
using ::GetAncestor;
using ::GetClassNameA;
using ::GetClientRect;
using ::GetCurrentProcessId;
using ::GetCurrentThreadId;
using ::GetCursorPos;
using ::GetDesktopWindow;
using ::GetForegroundWindow;
using ::GetLastError;
using ::GetMessageA;
using ::GetParent;
using ::GetWindow;
using ::GetWindowLongA;
using ::GetWindowLongPtrA;
using ::GetWindowRect;
using ::GetWindowTextA;
using ::IsIconic;
using ::IsWindow;
using ::IsWindowVisible;
using ::LocalFree;
using ::MapWindowPoints;
using ::MoveWindow;
using ::PostQuitMessage;
using ::PostThreadMessageA;
using ::RegCloseKey;
using ::RegCreateKeyExW;
using ::RegDeleteValueW;
using ::RegOpenKeyExW;
using ::RegQueryValueExW;
using ::RegSetValueExW;
using ::SendMessageTimeoutA;
using ::SetLastError;
using ::SetParent;
using ::SetWindowLongA;
using ::SetWindowLongPtrA;
using ::SetWindowPos;
using ::SetWinEventHook;
using ::ShowWindow;
using ::SystemParametersInfoW;
using ::TranslateMessage;
using ::UnhookWinEvent;

}  // namespace zarivo::win32

#else  // the model

#define ZARIVO_WIDE(text) u##text

namespace zarivo::win32 {

// ---- Basic types

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using LSTATUS = LONG;
using UINT = unsigned int;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = ULONG_PTR;
using PDWORD_PTR = DWORD_PTR*;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using HRESULT = LONG;
using CHAR = char;
using LPSTR = CHAR*;
using LPCSTR = const CHAR*;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PVOID = void*;
using LPVOID = void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using HLOCAL = void*;
using ACCESS_MASK = DWORD;
using REGSAM = ACCESS_MASK;

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HWINEVENTHOOK__;
using HWINEVENTHOOK = HWINEVENTHOOK__*;

struct POINT {
  LONG x;
  LONG y;
};
using LPPOINT = POINT*;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  DWORD lPrivate;
};
using LPMSG = MSG*;

// A display adapter or monitor as EnumDisplayDevicesW describes it; cb must hold sizeof the record
// (840 bytes).
struct DISPLAY_DEVICEW {
  DWORD cb;
  WCHAR DeviceName[32];
  WCHAR DeviceString[128];
  DWORD StateFlags;
  WCHAR DeviceID[128];
  WCHAR DeviceKey[128];
};
using PDISPLAY_DEVICEW = DISPLAY_DEVICEW*;
static_assert(sizeof(DISPLAY_DEVICEW) == 840);

// The WinEvent callback: hook, event, window, object id, child id, event thread, event time (ms).
using WINEVENTPROC = void (*)(HWINEVENTHOOK hWinEventHook, DWORD event, HWND hwnd, LONG idObject,
                              LONG idChild, DWORD idEventThread, DWORD dwmsEventTime);

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};

struct CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HWND hwndApp;
  LPCWSTR szPrompt;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Predefined registry root keys: the 32-bit values sign-extended to pointer width, so that every
// predefined handle compares at or above HKEY_CLASSES_ROOT as an unsigned pointer-sized number.
inline HKEY predefined_key(std::uint32_t value) {
  return reinterpret_cast<HKEY>(
      static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(value))));
}
// A special window handle of SetWindowPos, from its number.
inline HWND special_window(LONG_PTR value) { return reinterpret_cast<HWND>(value); }

// ---- Constants
//
// In an inline namespace that the global namespace also uses, so that they are found unqualified
// from any namespace, as Windows' macros are.

inline namespace constants {

// GLib and others define TRUE and FALSE as macros with these same values.
#ifndef FALSE
inline constexpr BOOL FALSE = 0;
#endif
#ifndef TRUE
inline constexpr BOOL TRUE = 1;
#endif

inline constexpr UINT MAX_PATH = 260;

// System error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_BAD_FILE_TYPE = 222;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_BADDB = 1009;
inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_INVALID_HOOK_HANDLE = 1404;
inline constexpr DWORD ERROR_INVALID_INDEX = 1413;
inline constexpr DWORD ERROR_INVALID_GW_COMMAND = 1443;
inline constexpr DWORD ERROR_INVALID_FILTER_PROC = 1427;
inline constexpr DWORD ERROR_HOOK_NEEDS_HMOD = 1428;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_TIMEOUT = 1460;

// The HRESULT that carries a Windows error code (FACILITY_WIN32).
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  return code == 0 ? 0 : static_cast<HRESULT>((code & 0x0000FFFFu) | 0x80070000u);
}

inline const HKEY HKEY_CLASSES_ROOT = predefined_key(0x80000000u);
inline const HKEY HKEY_CURRENT_USER = predefined_key(0x80000001u);
inline const HKEY HKEY_LOCAL_MACHINE = predefined_key(0x80000002u);
inline const HKEY HKEY_USERS = predefined_key(0x80000003u);
inline const HKEY HKEY_PERFORMANCE_DATA = predefined_key(0x80000004u);
inline const HKEY HKEY_CURRENT_CONFIG = predefined_key(0x80000005u);
inline const HKEY HKEY_DYN_DATA = predefined_key(0x80000006u);
inline const HKEY HKEY_CURRENT_USER_LOCAL_SETTINGS = predefined_key(0x80000007u);
inline const HKEY HKEY_PERFORMANCE_TEXT = predefined_key(0x80000050u);
inline const HKEY HKEY_PERFORMANCE_NLSTEXT = predefined_key(0x80000060u);

// Registry value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Registry access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr REGSAM KEY_READ =
    (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE;
inline constexpr REGSAM KEY_WRITE =
    (STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ & ~SYNCHRONIZE;
inline constexpr REGSAM KEY_ALL_ACCESS =
    (STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
     KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &
    ~SYNCHRONIZE;

// Registry key options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x00000000;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x00000001;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x00000008;
inline constexpr DWORD REG_CREATED_NEW_KEY = 0x00000001;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 0x00000002;

// SystemParametersInfoW.
inline constexpr UINT SPI_SETDESKWALLPAPER = 0x0014;
inline constexpr UINT SPI_GETWORKAREA = 0x0030;
inline constexpr UINT SPI_GETDESKWALLPAPER = 0x0073;
inline constexpr UINT SPIF_UPDATEINIFILE = 0x0001;
inline constexpr UINT SPIF_SENDCHANGE = 0x0002;
inline constexpr UINT SPIF_SENDWININICHANGE = SPIF_SENDCHANGE;

// Special window handles of SetWindowPos.
inline const HWND HWND_TOP = special_window(0);
inline const HWND HWND_BOTTOM = special_window(1);
inline const HWND HWND_TOPMOST = special_window(-1);
inline const HWND HWND_NOTOPMOST = special_window(-2);

// SetWindowPos flags.
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOREDRAW = 0x0008;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_FRAMECHANGED = 0x0020;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline constexpr UINT SWP_NOCOPYBITS = 0x0100;
inline constexpr UINT SWP_NOOWNERZORDER = 0x0200;
inline constexpr UINT SWP_NOSENDCHANGING = 0x0400;
inline constexpr UINT SWP_DEFERERASE = 0x2000;
inline constexpr UINT SWP_ASYNCWINDOWPOS = 0x4000;

// GetWindowLong / SetWindowLong indices.
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_HWNDPARENT = -8;
inline constexpr int GWLP_ID = -12;
inline constexpr int GWLP_USERDATA = -21;

// Window styles.
inline constexpr LONG WS_OVERLAPPED = 0x00000000;
inline constexpr LONG WS_MAXIMIZE = 0x01000000;
inline constexpr LONG WS_CLIPCHILDREN = 0x02000000;
inline constexpr LONG WS_CLIPSIBLINGS = 0x04000000;
inline constexpr LONG WS_DISABLED = 0x08000000;
inline constexpr LONG WS_VISIBLE = 0x10000000;
inline constexpr LONG WS_MINIMIZE = 0x20000000;
inline constexpr LONG WS_CHILD = 0x40000000;
// As on Windows, where the literal 0x80000000L does not fit a long, WS_POPUP is unsigned.
inline constexpr DWORD WS_POPUP = 0x80000000u;

// Extended window styles.
inline constexpr LONG WS_EX_TOPMOST = 0x00000008;
inline constexpr LONG WS_EX_TRANSPARENT = 0x00000020;
inline constexpr LONG WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr LONG WS_EX_WINDOWEDGE = 0x00000100;
inline constexpr LONG WS_EX_APPWINDOW = 0x00040000;
inline constexpr LONG WS_EX_LAYERED = 0x00080000;
inline constexpr LONG WS_EX_NOREDIRECTIONBITMAP = 0x00200000;
inline constexpr LONG WS_EX_NOACTIVATE = 0x08000000;

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_NORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_MAXIMIZE = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;
inline constexpr int SW_SHOWDEFAULT = 10;
inline constexpr int SW_FORCEMINIMIZE = 11;

// GetWindow relations and GetAncestor flags.
inline constexpr UINT GW_HWNDFIRST = 0;
inline constexpr UINT GW_HWNDLAST = 1;
inline constexpr UINT GW_HWNDNEXT = 2;
inline constexpr UINT GW_HWNDPREV = 3;
inline constexpr UINT GW_OWNER = 4;
inline constexpr UINT GW_CHILD = 5;
inline constexpr UINT GA_PARENT = 1;
inline constexpr UINT GA_ROOT = 2;
inline constexpr UINT GA_ROOTOWNER = 3;

// SendMessageTimeout flags.
inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
inline constexpr UINT SMTO_NOTIMEOUTIFNOTHUNG = 0x0008;
inline constexpr UINT SMTO_ERRORONEXIT = 0x0020;

// Messages.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;

// EnumDisplayDevicesW.
inline constexpr DWORD EDD_GET_DEVICE_INTERFACE_NAME = 0x00000001;
inline constexpr DWORD DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x00000001;
inline constexpr DWORD DISPLAY_DEVICE_ACTIVE = 0x00000001;
inline constexpr DWORD DISPLAY_DEVICE_ATTACHED = 0x00000002;
inline constexpr DWORD DISPLAY_DEVICE_PRIMARY_DEVICE = 0x00000004;

// WinEvents.
inline constexpr DWORD EVENT_MIN = 0x00000001;
inline constexpr DWORD EVENT_MAX = 0x7FFFFFFF;
inline constexpr DWORD EVENT_SYSTEM_FOREGROUND = 0x0003;
inline constexpr DWORD EVENT_SYSTEM_MINIMIZESTART = 0x0016;
inline constexpr DWORD EVENT_SYSTEM_MINIMIZEEND = 0x0017;
inline constexpr DWORD WINEVENT_OUTOFCONTEXT = 0x0000;
inline constexpr DWORD WINEVENT_SKIPOWNTHREAD = 0x0001;
inline constexpr DWORD WINEVENT_SKIPOWNPROCESS = 0x0002;
inline constexpr DWORD WINEVENT_INCONTEXT = 0x0004;
inline constexpr LONG OBJID_WINDOW = 0;
inline constexpr LONG CHILDID_SELF = 0;

// CryptProtectData / CryptUnprotectData flags.
inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

}  // namespace constants

}  // namespace zarivo::win32

using namespace zarivo::win32::constants;

namespace zarivo::win32 {

// ---- Errors

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// ---- Threads and processes

DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// ---- Cursor

BOOL GetCursorPos(LPPOINT lpPoint);

// ---- Desktop wallpaper and work area

// SPI_GETWORKAREA: copies the primary monitor's work area (screen coordinates) into the RECT at
// pvParam (ERROR_INVALID_PARAMETER for nullptr).
// SPI_SETDESKWALLPAPER: pvParam is the NUL-terminated path (nullptr or "" removes the wallpaper),
// shorter than MAX_PATH units (else ERROR_INVALID_PARAMETER); SPIF_UPDATEINIFILE also stores it as
// "Wallpaper" under HKEY_CURRENT_USER\Control Panel\Desktop (a failed store fails the call).
// SPI_GETDESKWALLPAPER: copies the current path with its NUL into the buffer pvParam of uiParam
// units (ERROR_INSUFFICIENT_BUFFER when it does not fit). Other actions fail with
// ERROR_INVALID_PARAMETER.
BOOL SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni);

// ---- Windows
//
// Unless told otherwise, a handle that names no window fails with ERROR_INVALID_WINDOW_HANDLE.

// The top-level window of the class and title (nullptr matches any); nullptr when there is none
// (the last error is then left as it was).
HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);
// The next child of hWndParent (nullptr: the desktop, i.e. top-level windows) after
// hWndChildAfter (nullptr: from the first) in z-order from top to bottom, matching class and
// title (nullptr matches any).
HWND FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow);
// Non-zero on success, with the message's result in *lpdwResult when given; 0 on failure or
// time-out (ERROR_TIMEOUT).
LRESULT SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags,
                            UINT uTimeout, PDWORD_PTR lpdwResult);
// Makes hWndNewParent (nullptr: the desktop) the parent; returns the previous parent (the desktop
// window for a top-level window) or nullptr on failure. The window keeps its rectangle's values,
// now relative to the new parent's client area, and goes to the top of its new siblings.
HWND SetParent(HWND hWndChild, HWND hWndNewParent);
HWND GetParent(HWND hWnd);
HWND GetAncestor(HWND hwnd, UINT gaFlags);
HWND GetWindow(HWND hWnd, UINT uCmd);
HWND GetDesktopWindow();
HWND GetForegroundWindow();
BOOL IsWindow(HWND hWnd);
// X, Y relative to the parent's client area for a child window, screen coordinates otherwise.
BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
// hWndInsertAfter is HWND_TOP, HWND_BOTTOM, HWND_TOPMOST, HWND_NOTOPMOST, the window itself (its
// place is kept) or a sibling: the window goes directly below that sibling. A window that is no
// sibling makes the call do nothing (it returns TRUE); a handle that names no window fails with
// ERROR_INVALID_WINDOW_HANDLE (both unless SWP_NOZORDER). Topmost
// windows stay above the others: a window placed between two of them becomes topmost, one placed
// after a window that is not topmost (or at the bottom) stops being topmost, and the windows it
// owns become topmost or stop being so with it. An owned top-level window stays above its owner
// (raising an owner raises what it owns, unless SWP_NOOWNERZORDER). Without SWP_NOACTIVATE (nor
// SWP_HIDEWINDOW) a window that is no child comes to the top of its band whatever place was asked,
// HWND_TOPMOST and HWND_NOTOPMOST excepted, also with SWP_NOZORDER; a top-level one, even hidden,
// is activated: it becomes the foreground window (EVENT_SYSTEM_FOREGROUND).
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
// Screen coordinates.
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);
// (0, 0, client width, client height).
BOOL GetClientRect(HWND hWnd, LPRECT lpRect);
// 0 on failure; also 0 when the value is 0 (the last error is then left as it was).
LONG GetWindowLongA(HWND hWnd, int nIndex);
LONG_PTR GetWindowLongPtrA(HWND hWnd, int nIndex);
// Returns the previous value; 0 on failure (and when the previous value was 0, leaving the last
// error as it was). GWLP_HWNDPARENT sets a top-level window's owner.
LONG SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong);
LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
// Copies at most nMaxCount - 1 bytes of the class name and a NUL; returns the bytes copied
// without the NUL, 0 on failure.
int GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount);
int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
// Non-zero when the window and all its ancestors have WS_VISIBLE; 0 otherwise (also for a handle
// that names no window, without setting the last error).
BOOL IsWindowVisible(HWND hWnd);
BOOL IsIconic(HWND hWnd);
// Non-zero when the window was visible before the call. SW_SHOWNOACTIVATE, SW_RESTORE and
// SW_SHOWNORMAL restore a minimised window (EVENT_SYSTEM_MINIMIZEEND); SW_SHOW and SW_SHOWNA keep
// it minimised; the minimising commands raise EVENT_SYSTEM_MINIMIZESTART; SW_SHOW, SW_SHOWNORMAL,
// SW_RESTORE and SW_SHOWMAXIMIZED also activate it.
BOOL ShowWindow(HWND hWnd, int nCmdShow);
// Converts points from hWndFrom's client coordinates to hWndTo's (nullptr: the screen). Returns
// the horizontal offset added in the low word and the vertical one in the high word; 0 on failure.
int MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints);

// ---- Events and messages

// Installs a hook for the events eventMin to eventMax of process idProcess and thread idThread (0:
// all). Out-of-context callbacks run on the installing thread while it waits in GetMessageA.
// nullptr on failure.
HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, HMODULE hmodWinEventProc,
                              WINEVENTPROC pfnWinEventProc, DWORD idProcess, DWORD idThread,
                              DWORD dwFlags);
BOOL UnhookWinEvent(HWINEVENTHOOK hWinEventHook);
// Waits for a posted message of the calling thread, delivering WinEvent callbacks meanwhile.
// Returns non-zero for a message, 0 for WM_QUIT and -1 on failure.
BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessageA(const MSG* lpMsg);
BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);

// ---- Display devices

// The display device iDevNum of the adapter lpDevice (nullptr: the adapters), or of the monitors
// of the adapter named by lpDevice ("\\.\DISPLAY1"). With EDD_GET_DEVICE_INTERFACE_NAME a
// monitor's DeviceID is its device interface path. FALSE when there is no such device or cb is
// not sizeof(DISPLAY_DEVICEW).
BOOL EnumDisplayDevicesW(LPCWSTR lpDevice, DWORD iDevNum, PDISPLAY_DEVICEW lpDisplayDevice,
                         DWORD dwFlags);

// ---- Registry

// A subkey path may not start with a backslash (ERROR_BAD_PATHNAME); doubled and trailing ones are
// skipped, and an empty or null path names hKey's key itself (a new handle). RegCreateKeyExW
// refuses a name longer than 255 units, RegOpenKeyExW one longer than 256, with
// ERROR_INVALID_PARAMETER.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
// Value and key names compare without case: each UTF-16 unit under Unicode's simple case folding.
// lpData == nullptr with cbData > 0 fails with ERROR_NOACCESS. String data (REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ) whose last whole unit is not NUL is stored with the unit after it in the caller's
// memory, counted, when that unit is NUL (for an odd cbData: the unit that starts at its last
// byte), and as given otherwise; that unit is read, so such data must be followed by it.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);
// With lpData == nullptr only the type and the size are reported. When *lpcbData is smaller than
// the data, nothing is copied, *lpcbData becomes the data's size and the result is ERROR_MORE_DATA.
// String data that does not end in a NUL gets one after it when the buffer has room for it; the
// size reported does not count it.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LSTATUS RegCloseKey(HKEY hKey);

// ---- Data protection

BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                      DATA_BLOB* pDataOut);
BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                        DATA_BLOB* pDataOut);

// Frees memory handed out by the functions above; returns nullptr.
HLOCAL LocalFree(HLOCAL hMem);

}  // namespace zarivo::win32

#endif  // _WIN32

namespace zarivo::win32 {

// UTF-16 text as the Win32 functions take it, and conversions from and to UTF-8 (invalid input
// becomes U+FFFD).
using wide_string = std::basic_string<WCHAR>;
wide_string to_wide(std::string_view utf8);
std::string from_wide(std::basic_string_view<WCHAR> text);

// The system's description of a Windows error code followed by the code, as
// "<description> (os error <code>)", e.g. "The system cannot find the file specified. (os error
// 2)". A code without a known description gives "Unknown error (os error <code>)".
std::string system_error_message(DWORD code);
// The system's description of a Windows error code alone ("Invalid window handle."), or
// "Unknown error" for a code without one.
std::string system_error_description(DWORD code);

}  // namespace zarivo::win32
