// The GTK backend's part in the Win32 desktop model: what the model asks of a real window is
// applied to the window; on X11 the window manager's active window is reported back; the model's
// monitors are GDK's, and its cursor is the X display's pointer on X11, and on Wayland sessions
// the pointer as the program's own windows see it.

#include <cmath>

#include "platform/host/gtk_host.h"
#include "platform/host/gtk_window.h"

// After our headers: Xlib defines macros with common names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace zarivo::host {

namespace {

// Turns the desktop model's window requests into tasks on the main queue. Arguments are copied
// into each task.
class WindowSink : public win32::NativeWindowSink {
 public:
  WindowSink(std::weak_ptr<WebWindow> window, std::shared_ptr<MainQueue> queue)
      : window_(std::move(window)), queue_(std::move(queue)) {}

  void move_resize(win32::LONG x, win32::LONG y, win32::LONG width, win32::LONG height) override {
    on_window([=](WebWindow& w) { w.apply_move_resize(x, y, width, height); });
  }
  void keep_below() override {
    on_window([](WebWindow& w) { w.apply_keep_below(); });
  }
  void set_tool_window(bool tool_window) override {
    on_window([=](WebWindow& w) { w.apply_tool_window(tool_window); });
  }
  void set_desktop_layer(bool desktop_layer) override {
    on_window([=](WebWindow& w) { w.apply_desktop_layer(desktop_layer); });
  }
  void show_window(int command) override {
    on_window([=](WebWindow& w) { w.apply_show_command(command); });
  }

 private:
  void on_window(std::function<void(WebWindow&)> task) {
    queue_->run_or_post([window = window_, task = std::move(task)] {
      // A window that has been closed, or has already been freed, ignores the request.
      if (auto alive = window.lock(); alive && !alive->closed()) task(*alive);
    });
  }
  std::weak_ptr<WebWindow> window_;
  std::shared_ptr<MainQueue> queue_;
};

// GDK's geometry is in logical pixels. Each value is multiplied by the integer scale, and the name
// comes from the monitor's index. Example: index 1 at 1920,0, size 1280x720, scale 2 gives
// DISPLAY2 at 3840,0 with size 2560x1440.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area{}, work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkDisplay* display = gdk_monitor_get_display(monitor);
  int index = 0;
  // The index stays 0 if the monitor is not found on its display.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    if (gdk_display_get_monitor(display, i) == monitor) index = i;
  Monitor result;
  result.name = "\\\\.\\DISPLAY" + std::to_string(index + 1);
  result.position = {area.x * scale, area.y * scale};
  result.size = {static_cast<uint32_t>(area.width * scale),
                 static_cast<uint32_t>(area.height * scale)};
  result.work_area_position = {work.x * scale, work.y * scale};
  result.work_area_size = {static_cast<uint32_t>(work.width * scale),
                           static_cast<uint32_t>(work.height * scale)};
  // The reported scale factor is never below 1.
  result.scale_factor = scale > 0 ? scale : 1;
  return result;
}

std::u16string utf16(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out += static_cast<char16_t>(c < 0x80 ? c : u'?');
  return out;
}

// The live desktop answers from a snapshot the main thread keeps current, and reads the pointer
// over an X connection of its own (X11) or from the place the windows' events last showed
// (Wayland sessions): it never waits for the main thread, which may itself be waiting inside a
// Win32 call.
class LiveGdkDesktop : public win32::LiveDesktop {
 public:
  // With no X display name the pointer comes from note_pointer.
  explicit LiveGdkDesktop(const char* x_display_name)
      : display_(x_display_name ? XOpenDisplay(x_display_name) : nullptr),
        from_events_(x_display_name == nullptr) {}
  ~LiveGdkDesktop() override {
    if (display_) XCloseDisplay(display_);
  }

  std::optional<win32::POINT> cursor_pos() override {
    // One mutex guards the snapshot, the noted pointer and the X connection, so the connection is
    // used by one thread at a time.
    std::lock_guard lock(mutex_);
    // On the event path, the result stays empty until note_pointer first runs.
    if (from_events_) return pointer_;
    if (!display_) return std::nullopt;
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x,
                       &y, &mask))
      return std::nullopt;
    // The position is in root-window coordinates.
    return win32::POINT{root_x, root_y};
  }

  std::vector<win32::LiveMonitor> monitors() override {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock.
    return monitors_;
  }

  // Main thread.
  void refresh() {
    // The list is built without the lock and swapped in under it, so readers never wait on GDK
    // calls.
    std::vector<win32::LiveMonitor> now;
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* gdk = gdk_display_get_monitor(display, i);
      const Monitor monitor = monitor_of(gdk);
      win32::LiveMonitor live;
      live.device_name = monitor.name.value_or("");
      const char* model = gdk_monitor_get_model(gdk);
      // A monitor with a missing or empty model falls back to "Monitor". At index 0 that gives a
      // device_id of "MONITOR\Monitor#0".
      const std::string id =
          std::string(model && *model ? model : "Monitor") + "#" + std::to_string(i);
      live.device_interface_path = utf16("\\\\?\\DISPLAY#" + id);
      live.device_id = utf16("MONITOR\\" + id);
      live.x = monitor.position.x;
      live.y = monitor.position.y;
      live.width = static_cast<win32::LONG>(monitor.size.width);
      live.height = static_cast<win32::LONG>(monitor.size.height);
      live.work_x = monitor.work_area_position.x;
      live.work_y = monitor.work_area_position.y;
      live.work_width = static_cast<win32::LONG>(monitor.work_area_size.width);
      live.work_height = static_cast<win32::LONG>(monitor.work_area_size.height);
      live.scale_factor = monitor.scale_factor;
      live.primary = gdk_monitor_is_primary(gdk);
      now.push_back(std::move(live));
    }
    std::lock_guard lock(mutex_);
    monitors_ = std::move(now);
  }

  // Main thread.
  void note_pointer(int x, int y) {
    std::lock_guard lock(mutex_);
    pointer_ = win32::POINT{x, y};
  }

 private:
  std::mutex mutex_;
  Display* display_;
  const bool from_events_;
  // Until a window of ours first sees the pointer, its place is not known.
  std::optional<win32::POINT> pointer_;
  std::vector<win32::LiveMonitor> monitors_;
};

// State shared by start, stop and the GDK callbacks through the global watch.
struct DesktopWatch {
  GtkHost* host = nullptr;
  std::shared_ptr<LiveGdkDesktop> live;
  GdkWindow* root = nullptr;
  Atom active_atom = 0;
  std::vector<gulong> display_handlers;
  gulong screen_handler = 0;
};

// Null before start and after stop. Every callback checks it first.
DesktopWatch* watch = nullptr;

// Reads one 32-bit item of _NET_ACTIVE_WINDOW. If the read fails or has another shape, active
// stays 0, no window matches, and a null foreground is reported.
void active_window_changed() {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long active = 0;
  if (XGetWindowProperty(display, GDK_WINDOW_XID(watch->root), watch->active_atom, 0, 1, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 32 && count == 1) active = reinterpret_cast<unsigned long*>(data)[0];
    XFree(data);
  }
  win32::HWND handle = nullptr;
  for (const auto& [label, window] : watch->host->windows()) {
    auto* web = static_cast<WebWindow*>(window.get());
    // The loop does not stop at a match, so the last matching window wins.
    if (active != 0 && web->x11_id() == active) handle = web->hwnd().value_or(nullptr);
  }
  win32::native::foreground_changed(handle);
}

GdkFilterReturn root_filter(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(xevent);
  // Only changes to the active-window property on the root window are acted on. Every event goes
  // on to GDK.
  if (watch && event->type == PropertyNotify && event->xproperty.atom == watch->active_atom)
    active_window_changed();
  return GDK_FILTER_CONTINUE;
}

void monitors_changed(GdkDisplay*, GdkMonitor*, gpointer) {
  if (watch) watch->live->refresh();
}

}  // namespace

std::shared_ptr<win32::NativeWindowSink> make_window_sink(std::weak_ptr<WebWindow> window,
                                                          std::shared_ptr<MainQueue> queue) {
  return std::make_shared<WindowSink>(std::move(window), std::move(queue));
}

std::optional<Monitor> gdk_monitor_of(GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  return monitor_of(monitor);
}

std::vector<Monitor> gdk_monitors() {
  std::vector<Monitor> monitors;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    monitors.push_back(monitor_of(gdk_display_get_monitor(display, i)));
  return monitors;
}

void pointer_seen(int x, int y) {
  if (watch) watch->live->note_pointer(x, y);
}

// Must run on the main thread, once, before stop_desktop_watch.
void start_desktop_watch(GtkHost& host) {
  GdkDisplay* display = gdk_display_get_default();
  watch = new DesktopWatch;
  watch->host = &host;
  const bool from_events = pointer_from_window_events(host.display_path());
  watch->live =
      std::make_shared<LiveGdkDesktop>(from_events ? nullptr : gdk_display_get_name(display));
  // The snapshot is filled before set_live_desktop, so the first reader already sees the monitors.
  watch->live->refresh();
  for (const char* signal : {"monitor-added", "monitor-removed"})
    watch->display_handlers.push_back(
        g_signal_connect(display, signal, G_CALLBACK(monitors_changed), nullptr));
  GdkScreen* screen = gdk_display_get_default_screen(display);
  watch->screen_handler =
      g_signal_connect(screen, "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer) {
                         if (watch) watch->live->refresh();
                       }),
                       nullptr);
  win32::native::set_live_desktop(watch->live);
  // The active window is the X window manager's word; Wayland tells a client nothing of others.
  if (!GDK_IS_X11_DISPLAY(display)) return;
  watch->root = gdk_get_default_root_window();
  watch->active_atom = gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW");
  // The root window sends PropertyNotify only if property changes are selected. The mask already
  // on the root window is kept.
  gdk_window_set_events(watch->root, static_cast<GdkEventMask>(gdk_window_get_events(watch->root) |
                                                               GDK_PROPERTY_CHANGE_MASK));
  gdk_window_add_filter(watch->root, root_filter, nullptr);
}

void stop_desktop_watch() {
  if (!watch) return;
  // The live desktop is unset first, so no new reader gets it while the watch is torn down.
  win32::native::set_live_desktop(nullptr);
  // root is set only on X11, so the filter is removed only where it was added.
  if (watch->root) gdk_window_remove_filter(watch->root, root_filter, nullptr);
  GdkDisplay* display = gdk_display_get_default();
  for (gulong handler : watch->display_handlers) g_signal_handler_disconnect(display, handler);
  g_signal_handler_disconnect(gdk_display_get_default_screen(display), watch->screen_handler);
  delete watch;
  watch = nullptr;
}

}  // namespace zarivo::host
