#pragma once
// The tables of cases kept apart from cases.cpp, and the helpers they share with it.

#include <vector>

#include "case_runner.h"
#include "fixture.h"

namespace zarivo::win32::cases {

inline constexpr UINT keep_place = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE;
// A handle that names no window.
inline const HWND no_window = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0xDEAD0));

inline RECT rect_of(HWND window) {
  RECT rect{-1, -1, -1, -1};
  GetWindowRect(window, &rect);
  return rect;
}

inline bool is_topmost(HWND window) {
  return window != nullptr && (GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
}

// Whether `upper` comes before `lower` among their siblings, from the top.
inline bool above(HWND upper, HWND lower) {
  for (HWND at = GetWindow(upper, GW_HWNDNEXT); at != nullptr; at = GetWindow(at, GW_HWNDNEXT)) {
    if (at == lower) return true;
  }
  return false;
}

// Creates the case key (new at each case), opened with KEY_ALL_ACCESS.
inline HKEY create_case_key(Check& check) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  CASE_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, case_key(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS, nullptr, &key, &disposition),
          ERROR_SUCCESS);
  CASE_EQ(disposition, REG_CREATED_NEW_KEY);
  return key;
}

// String data written with sizes that leave out, cut or overrun its NUL, read back.
std::vector<Case> registry_string_size_cases();
// Subkey paths of odd forms and names at the length limit, opened and created.
std::vector<Case> registry_key_path_cases();
// SetWindowPos with unusual windows to insert after, and hidden windows crossing the topmost band.
std::vector<Case> window_order_cases();

}  // namespace zarivo::win32::cases
