// The window, message and display-device functions on Linux. (First cut: every call fails.)

#include "platform/win32/win32.h"

namespace zarivo::win32 {

namespace {

template <class T>
T unavailable(T result) {
  SetLastError(ERROR_INVALID_FUNCTION);
  return result;
}

}  // namespace

DWORD GetCurrentThreadId() { return 1; }
DWORD GetCurrentProcessId() { return 1; }

HWND FindWindowA(LPCSTR, LPCSTR) { return unavailable<HWND>(nullptr); }
HWND FindWindowExA(HWND, HWND, LPCSTR, LPCSTR) { return unavailable<HWND>(nullptr); }
LRESULT SendMessageTimeoutA(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR) {
  return unavailable<LRESULT>(0);
}
HWND SetParent(HWND, HWND) { return unavailable<HWND>(nullptr); }
HWND GetParent(HWND) { return unavailable<HWND>(nullptr); }
HWND GetAncestor(HWND, UINT) { return unavailable<HWND>(nullptr); }
HWND GetWindow(HWND, UINT) { return unavailable<HWND>(nullptr); }
HWND GetDesktopWindow() { return nullptr; }
HWND GetForegroundWindow() { return nullptr; }
BOOL IsWindow(HWND) { return FALSE; }
BOOL MoveWindow(HWND, int, int, int, int, BOOL) { return unavailable<BOOL>(FALSE); }
BOOL SetWindowPos(HWND, HWND, int, int, int, int, UINT) { return unavailable<BOOL>(FALSE); }
BOOL GetWindowRect(HWND, LPRECT) { return unavailable<BOOL>(FALSE); }
BOOL GetClientRect(HWND, LPRECT) { return unavailable<BOOL>(FALSE); }
LONG GetWindowLongA(HWND, int) { return unavailable<LONG>(0); }
LONG_PTR GetWindowLongPtrA(HWND, int) { return unavailable<LONG_PTR>(0); }
LONG SetWindowLongA(HWND, int, LONG) { return unavailable<LONG>(0); }
LONG_PTR SetWindowLongPtrA(HWND, int, LONG_PTR) { return unavailable<LONG_PTR>(0); }
int GetClassNameA(HWND, LPSTR, int) { return unavailable(0); }
int GetWindowTextA(HWND, LPSTR, int) { return unavailable(0); }
BOOL IsWindowVisible(HWND) { return FALSE; }
BOOL IsIconic(HWND) { return FALSE; }
BOOL ShowWindow(HWND, int) { return FALSE; }
int MapWindowPoints(HWND, HWND, LPPOINT, UINT) { return unavailable(0); }

HWINEVENTHOOK SetWinEventHook(DWORD, DWORD, HMODULE, WINEVENTPROC, DWORD, DWORD, DWORD) {
  return unavailable<HWINEVENTHOOK>(nullptr);
}
BOOL UnhookWinEvent(HWINEVENTHOOK) { return unavailable<BOOL>(FALSE); }
BOOL GetMessageA(LPMSG, HWND, UINT, UINT) { return unavailable<BOOL>(-1); }
BOOL TranslateMessage(const MSG*) { return FALSE; }
LRESULT DispatchMessageA(const MSG*) { return 0; }
BOOL PostThreadMessageA(DWORD, UINT, WPARAM, LPARAM) { return unavailable<BOOL>(FALSE); }
void PostQuitMessage(int) {}

BOOL EnumDisplayDevicesW(LPCWSTR, DWORD, PDISPLAY_DEVICEW, DWORD) { return FALSE; }

}  // namespace zarivo::win32
