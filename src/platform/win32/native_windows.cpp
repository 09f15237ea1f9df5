// Real windows of a desktop backend in the stand-in's model, and the live desktop.

#include "platform/win32/native_windows.h"

#include <unistd.h>

#include "platform/win32/model.h"

namespace zarivo::win32::native {

using detail::model;

HWND register_window(const std::string& class_name, const std::string& title, LONG x, LONG y,
                     LONG width, LONG height, bool visible,
                     std::shared_ptr<NativeWindowSink> sink) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  detail::NewWindow window;
  window.class_name = class_name;
  window.title = title;
  // The outer rectangle is stored as right and bottom edges: x 10 and width 100 give left 10,
  // right 110. The window is recorded as owned by this process and the calling thread.
  window.style = WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | (visible ? WS_VISIBLE : 0);
  window.ex_style = WS_EX_APPWINDOW;  // a window with a taskbar button, as the framework makes it
  window.rect = RECT{x, y, x + width, y + height};
  window.process_id = static_cast<DWORD>(::getpid());
  window.thread_id = detail::current_thread_id();
  window.sink = std::move(sink);
  return detail::as_hwnd(detail::create_window(m.desktop, std::move(window)));
}

void unregister_window(HWND window) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  detail::destroy_window(m.desktop, detail::as_handle(window));
}

void window_moved(HWND window, LONG x, LONG y, LONG width, LONG height) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  auto& d = m.desktop;
  detail::WindowRecord* w = detail::find_window(d, window);
  if (w == nullptr) return;
  // The backend reports screen coordinates; the model stores them relative to the parent's client
  // origin. Example: screen (300, 200) under an origin of (100, 50) is stored as (200, 150).
  const POINT origin = detail::client_origin(d, *detail::find_window(d, w->parent));
  w->rect = RECT{x - origin.x, y - origin.y, x - origin.x + width, y - origin.y + height};
}

void window_visibility(HWND window, bool visible, bool minimised) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  auto& d = m.desktop;
  detail::WindowRecord* w = detail::find_window(d, window);
  if (w == nullptr) return;
  w->style = visible ? (w->style | WS_VISIBLE) : (w->style & ~WS_VISIBLE);
  detail::set_minimised(d, *w, minimised);
  // A hidden or minimised window cannot stay the foreground window, so the foreground becomes 0.
  if ((!visible || minimised) && d.foreground == w->handle) d.foreground = 0;
}

void foreground_changed(HWND window) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  auto& d = m.desktop;
  // A window the model does not know is activated as 0, meaning no known window.
  detail::activate(d, detail::find_window(d, window) == nullptr ? 0 : detail::as_handle(window));
}

void set_live_desktop(std::shared_ptr<LiveDesktop> desktop) {
  auto& m = model();
  detail::Effects effects;
  {
    std::lock_guard lock(m.mutex);
    auto& d = m.desktop;
    // The scripted monitors are saved once, when the first live desktop arrives, and put back
    // through apply_monitors when it is removed.
    if (desktop && !d.scripted_monitors) d.scripted_monitors = d.monitors;
    if (!desktop && d.scripted_monitors) {
      detail::apply_monitors(d, std::move(*d.scripted_monitors), effects);
      d.scripted_monitors.reset();
    }
    d.live = std::move(desktop);
  }
  // Effects gathered under the lock run only after it is released, so sinks are never called with
  // the mutex held; sync_live_monitors takes the model itself.
  effects.run();
  detail::sync_live_monitors(m);
}

}  // namespace zarivo::win32::native
