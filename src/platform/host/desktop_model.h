#pragma once
// The GTK backend's calls into the Win32 desktop model (platform/win32/native_windows.h). The
// model's entry points are declared weak, so the backend also links (and runs without the model)
// in a build where the model's implementation is not present; each call then does nothing.

#include "platform/win32/native_windows.h"

namespace zarivo::win32::native {
[[gnu::weak]] HWND register_window(const std::string& class_name, const std::string& title, LONG x,
                                   LONG y, LONG width, LONG height, bool visible,
                                   std::shared_ptr<NativeWindowSink> sink);
[[gnu::weak]] void unregister_window(HWND window);
[[gnu::weak]] void window_moved(HWND window, LONG x, LONG y, LONG width, LONG height);
[[gnu::weak]] void window_visibility(HWND window, bool visible, bool minimised);
[[gnu::weak]] void foreground_changed(HWND window);
[[gnu::weak]] void set_live_desktop(std::shared_ptr<LiveDesktop> desktop);
}  // namespace zarivo::win32::native

namespace zarivo::host::model {

inline win32::HWND register_window(const std::string& class_name, const std::string& title,
                                   win32::LONG x, win32::LONG y, win32::LONG width,
                                   win32::LONG height, bool visible,
                                   std::shared_ptr<win32::NativeWindowSink> sink) {
  if (!win32::native::register_window) return nullptr;
  return win32::native::register_window(class_name, title, x, y, width, height, visible,
                                        std::move(sink));
}
inline void unregister_window(win32::HWND window) {
  if (win32::native::unregister_window) win32::native::unregister_window(window);
}
inline void window_moved(win32::HWND window, win32::LONG x, win32::LONG y, win32::LONG width,
                         win32::LONG height) {
  if (win32::native::window_moved) win32::native::window_moved(window, x, y, width, height);
}
inline void window_visibility(win32::HWND window, bool visible, bool minimised) {
  if (win32::native::window_visibility)
    win32::native::window_visibility(window, visible, minimised);
}
inline void foreground_changed(win32::HWND window) {
  if (win32::native::foreground_changed) win32::native::foreground_changed(window);
}
inline void set_live_desktop(std::shared_ptr<win32::LiveDesktop> desktop) {
  if (win32::native::set_live_desktop) win32::native::set_live_desktop(std::move(desktop));
}

}  // namespace zarivo::host::model
