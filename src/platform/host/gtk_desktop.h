#pragma once
// The GTK backend's side of the desktop: the desktop model's windows, the window manager's active
// window, the pointer on the Wayland paths and the monitors.

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/host/geometry.h"
#include "platform/host/main_queue.h"
#include "platform/win32/native_windows.h"

namespace zarivo::host {

class GtkHost;
class WebWindow;

// The desktop model's side of a window.
std::shared_ptr<win32::NativeWindowSink> make_window_sink(std::weak_ptr<WebWindow> window,
                                                          std::shared_ptr<MainQueue> queue);
// Watches the window manager's active window and installs the live desktop.
void start_desktop_watch(GtkHost& host);
void stop_desktop_watch();

// The pointer where a window's own events last showed it (global physical pixels): what the live
// desktop's cursor reads on the Wayland paths. Once the pointer has left, the last place it was
// seen on a window of ours stands: a widget it left through a band stays as that band's place
// wants it, and wherever it passes through a widget it is seen again on entering the widget's
// band.
void pointer_seen(int x, int y);
// The monitors as the framework reports them.
std::vector<Monitor> gdk_monitors();
std::optional<Monitor> gdk_monitor_of(GdkMonitor* monitor);

}  // namespace zarivo::host
