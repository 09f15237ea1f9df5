#pragma once
// How a real desktop joins the Win32 desktop model of the Linux stand-in.
//
// The model (windows, monitors, cursor, hooks) answers the shell's Win32 calls. A desktop backend
// (the GTK host) registers each real window it creates, and the model tells the window's sink what
// the program did to it through Win32 calls; the backend in turn reports what happened to the real
// window (moved by the window manager, shown, hidden, minimised, activated). A backend may also
// replace the scripted monitors and cursor with live ones.
//
// Sinks are called after the model's mutex is released, on the thread that made the Win32 call;
// a sink that must act on the main thread queues the work itself.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace zarivo::win32 {

// What the program did to a registered window through Win32 calls.
class NativeWindowSink {
 public:
  virtual ~NativeWindowSink() = default;
  // The window's rectangle in screen coordinates (physical pixels) changed (MoveWindow,
  // SetWindowPos, SetParent).
  virtual void move_resize(LONG x, LONG y, LONG width, LONG height) = 0;
  // The window went to the bottom of the z-order, or was placed directly behind the desktop's
  // icon view: the real window is kept below every other window.
  virtual void keep_below() = 0;
  // WS_EX_TOOLWINDOW was set (true) or cleared: no taskbar or pager entry.
  virtual void set_tool_window(bool tool_window) = 0;
  // The window became a child of Explorer's desktop, "Progman" or a "WorkerW" (true): it is part
  // of the desktop; false when it left it.
  virtual void set_desktop_layer(bool desktop_layer) = 0;
  // ShowWindow with this command (SW_SHOWNOACTIVATE, SW_RESTORE, SW_HIDE, ...).
  virtual void show_window(int command) = 0;
};

// A monitor of the live desktop.
struct LiveMonitor {
  std::string device_name;  // "\\\\.\\DISPLAY1"
  std::u16string
      device_interface_path;  // DeviceID with EDD_GET_DEVICE_INTERFACE_NAME; may be empty
  std::u16string device_id;   // DeviceID without it; may be empty
  LONG x = 0, y = 0, width = 0, height = 0;  // physical pixels, virtual-screen coordinates
  LONG work_x = 0, work_y = 0, work_width = 0, work_height = 0;
  double scale_factor = 1.0;
  bool primary = false;
  bool operator==(const LiveMonitor&) const = default;
};

// Live facts of a real desktop, asked for at every call that needs them.
class LiveDesktop {
 public:
  virtual ~LiveDesktop() = default;
  virtual std::optional<POINT> cursor_pos() = 0;
  virtual std::vector<LiveMonitor> monitors() = 0;
};

namespace native {

// Registers a real top-level window; returns its handle in the model. `x`, `y`, `width`,
// `height` are its outer rectangle in physical pixels.
HWND register_window(const std::string& class_name, const std::string& title, LONG x, LONG y,
                     LONG width, LONG height, bool visible, std::shared_ptr<NativeWindowSink> sink);
// The real window was destroyed.
void unregister_window(HWND window);

// What happened to the real window, as the backend saw it.
void window_moved(HWND window, LONG x, LONG y, LONG width, LONG height);
void window_visibility(HWND window, bool visible, bool minimised);
// The window manager activated `window` (or a window the model does not know, for nullptr): the
// model delivers EVENT_SYSTEM_FOREGROUND to the hooks that watch it.
void foreground_changed(HWND window);

// Replaces the scripted monitors and cursor with live ones (nullptr: back to scripted ones).
void set_live_desktop(std::shared_ptr<LiveDesktop> desktop);

}  // namespace native

}  // namespace zarivo::win32
