// The cases' fixture on Windows: windows of registered classes with the default window procedure,
// the key "Software\ZarivoCases" of the user's registry and a picture in the temporary folder.

#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace zarivo::win32::cases {
namespace {

// Class names already registered in this process; classes outlive end_case, so this set persists
// across cases.
std::set<std::string> registered;
// Windows made by make_window during the current case, in the order they were made.
std::vector<HWND> made;

void register_class(const char* name) {
  // insert's second is false for a name seen before, so RegisterClassExA runs once per name; its
  // result is not checked.
  if (!registered.insert(name).second) return;
  WNDCLASSEXA window_class{};
  window_class.cbSize = sizeof window_class;
  // With DefWindowProcA as their procedure, these windows get only default message handling.
  window_class.lpfnWndProc = DefWindowProcA;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.lpszClassName = name;
  RegisterClassExA(&window_class);
}

}  // namespace

void start_run() {}

// Clears whatever an earlier case or run left under the key; an absent key is not an error here.
void start_case() { RegDeleteTreeW(HKEY_CURRENT_USER, case_key()); }

void end_case() {
  // Reverse order destroys later-made windows, such as children, before the windows they belong
  // to; IsWindow skips a child already destroyed along with its parent.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (IsWindow(*it)) DestroyWindow(*it);
  }
  made.clear();
  RegDeleteTreeW(HKEY_CURRENT_USER, case_key());
}

HWND make_window(const WindowSpec& spec) {
  register_class(spec.class_name);
  const RECT& r = spec.rect;
  // Corners become width and height: {10, 20, 40, 60} gives 30 by 40 at (10, 20); spec.parent
  // serves as parent or owner according to WS_CHILD.
  HWND window = CreateWindowExA(spec.ex_style, spec.class_name, "", spec.style, r.left, r.top,
                                r.right - r.left, r.bottom - r.top, spec.parent, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  // Only windows that were actually created are tracked; a failed create returns null to the
  // caller.
  if (window != nullptr) made.push_back(window);
  return window;
}

const WCHAR* case_key() { return L"Software\\ZarivoCases"; }

wide_string picture_path() {
  WCHAR folder[MAX_PATH];
  // The returned length leaves out the NUL, and the folder ends in a backslash, so the name is
  // appended directly.
  const DWORD length = GetTempPathW(MAX_PATH, folder);
  const wide_string path = wide_string(folder, length) + L"壁纸 新闻.jpg";
  // CREATE_ALWAYS overwrites any earlier file; if creation fails, the path is still returned.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    const char bytes[] = "\xFF\xD8\xFF";
    DWORD written = 0;
    WriteFile(file, bytes, 3, &written, nullptr);
    CloseHandle(file);
  }
  return path;
}

bool on_model() { return false; }

}  // namespace zarivo::win32::cases
