#pragma once
// What the behaviour cases need from the system under them beyond the Win32 layer: windows made
// as CreateWindowExA makes them, a registry key of their own and a picture file. One
// implementation runs on the model (stand_in.h), one on Windows.

#include "platform/win32/win32.h"

namespace zarivo::win32::cases {

struct WindowSpec {
  const char* class_name = "ZarivoCase";
  DWORD style = WS_POPUP | WS_VISIBLE;
  DWORD ex_style = 0;
  RECT rect{0, 0, 100, 100};  // relative to the parent's client area for a WS_CHILD window
  HWND parent = nullptr;      // WS_CHILD windows: the parent; others: the owner
};

// Before the whole run and before each case; after each case (destroys its windows).
void start_run();
void start_case();
void end_case();

// A window as CreateWindowExA(spec.ex_style, spec.class_name, "", spec.style, ...) makes it: a new
// top-level window on top of the others, a new child window below its siblings.
HWND make_window(const WindowSpec& spec);

// HKEY_CURRENT_USER's subkey that a case may fill: "Software\ZarivoCases", empty at each case.
const WCHAR* case_key();

// The path of an existing picture file whose name has Chinese characters.
wide_string picture_path();

// Whether this run is against the model.
bool on_model();

}  // namespace zarivo::win32::cases
