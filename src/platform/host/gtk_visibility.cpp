// Whether the desktop can be seen, read from the X server, and the web views told: the window
// manager's stacking list and the state, frame and place of every listed window (through their
// events, never polled), the MIT-SCREEN-SAVER extension, DPMS (which has no events: read every
// few seconds), and the session's screen saver or locker (org.freedesktop.ScreenSaver on the
// session bus: its ActiveChanged signal, and GetActive once with a deadline). A view that cannot be
// seen is unmapped inside its window, so its page is hidden (document.visibilityState) and the
// engine pauses its animations and rendering; it is mapped again as soon as its window can be seen.
// Each window's `window_sight` cell says the same, and also whether the window is shown at all, so
// that the threads that work for a seen widget only (the hover watchers) sleep meanwhile.

#include "platform/host/gtk_visibility.h"

#include <algorithm>
#include <vector>

#include "platform/host/desktop_visibility.h"
#include "platform/host/gtk_host.h"
#include "platform/host/gtk_window.h"

// After our headers: Xlib defines macros with common names.
#include <gdk/gdkx.h>
// dpms.h needs Xlib's types before it.
#include <X11/Xatom.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

namespace zarivo::host {

namespace {

constexpr guint kPowerCheckSeconds = 5;
constexpr int kBusCallMilliseconds = 2000;
constexpr const char* kSaverName = "org.freedesktop.ScreenSaver";

struct VisibilityWatch {
  GtkHost* host = nullptr;
  Display* display = nullptr;
  ::Window root = 0;
  Atom stacking = 0, state = 0, frame = 0, full_screen = 0, max_vert = 0, max_horz = 0, hidden = 0;
  int saver_events = -1;  // the screen saver extension's first event, or -1 without it
  bool saver_on = false;
  bool session_saver_on = false;  // the session's screen saver (or locker) says it is active
  GCancellable* cancel = nullptr;
  GDBusConnection* bus = nullptr;
  guint saver_signal = 0;
  bool output_was_off = false;  // what DPMS said at its last reading
  guint power_timer = 0;
  guint pending = 0;
  std::vector<::Window> watched;  // the listed windows of others whose events we take
};

VisibilityWatch* watch = nullptr;

std::vector<unsigned long> cardinals(::Window window, Atom property, Atom type) {
  std::vector<unsigned long> values;
  Atom got = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(watch->display, window, property, 0, 4096, False, type, &got, &format,
                         &count, &after, &data) == Success &&
      data) {
    if (format == 32) {
      auto* longs = reinterpret_cast<unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}

std::vector<::Window> our_windows() {
  std::vector<::Window> ids;
  for (const auto& [label, window] : watch->host->windows())
    ids.push_back(static_cast<WebWindow*>(window.get())->x11_id());
  return ids;
}

// A listed window as it is now; an unmapped one when it is already gone.
SceneWindow read_window(::Window id) {
  SceneWindow window;
  window.id = id;
  window.mapped = false;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(watch->display, id, &attributes)) return window;
  window.mapped = attributes.map_state == IsViewable;
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(watch->display, id, watch->root, 0, 0, &x, &y, &child);
  const auto extents = cardinals(id, watch->frame, XA_CARDINAL);
  const long left = extents.size() == 4 ? long(extents[0]) : 0,
             right = extents.size() == 4 ? long(extents[1]) : 0,
             top = extents.size() == 4 ? long(extents[2]) : 0,
             bottom = extents.size() == 4 ? long(extents[3]) : 0;
  window.area = {static_cast<int32_t>(x - left), static_cast<int32_t>(y - top),
                 static_cast<int32_t>(attributes.width + left + right),
                 static_cast<int32_t>(attributes.height + top + bottom)};
  bool vert = false, horz = false;
  for (unsigned long atom : cardinals(id, watch->state, XA_ATOM)) {
    window.full_screen |= atom == watch->full_screen;
    window.minimised |= atom == watch->hidden;
    vert |= atom == watch->max_vert;
    horz |= atom == watch->max_horz;
  }
  window.maximised = vert && horz;
  return window;
}

bool output_off() {
  int dummy = 0;
  if (!DPMSQueryExtension(watch->display, &dummy, &dummy) || !DPMSCapable(watch->display))
    return false;
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  return DPMSInfo(watch->display, &level, &enabled) && enabled && level != DPMSModeOn;
}

// Reads the scene, takes the events of listed windows not watched yet, and tells each view.
void update() {
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  const auto ours = our_windows();
  DesktopScene scene;
  scene.screen_saver_active = watch->saver_on || watch->session_saver_on;
  scene.output_off = output_off();
  for (unsigned long id : cardinals(watch->root, watch->stacking, XA_WINDOW)) {
    const bool own = std::find(ours.begin(), ours.end(), id) != ours.end();
    if (!own &&
        std::find(watch->watched.begin(), watch->watched.end(), id) == watch->watched.end()) {
      XSelectInput(watch->display, id, PropertyChangeMask | StructureNotifyMask);
      watch->watched.push_back(id);
    }
    if (own) {
      scene.stacking.emplace_back().id = id;
    } else {
      scene.stacking.push_back(read_window(id));
    }
  }
  for (const auto& [label, window] : watch->host->windows()) {
    auto* web = static_cast<WebWindow*>(window.get());
    if (web->closed()) continue;
    const bool seen = can_be_seen(scene, web->x11_id(), web->screen_area());
    web->set_seen(seen);
    // Whether the window is on the screen at all, as the X server has it: GDK keeps a window
    // that was unmapped from outside (withdrawn by the manager, a tool) as mapped where the
    // manager supports _NET_WM_STATE_HIDDEN.
    const SceneWindow self = read_window(web->x11_id());
    const bool in_sight = seen && self.mapped && !self.minimised;
    window_sight(label).set(in_sight);
    web->set_in_sight(in_sight);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk);
}

// Many events come together (a window manager's stacking change, a window's state and frame):
// one update after them.
void update_soon() {
  if (watch->pending) return;
  watch->pending = g_idle_add(
      +[](gpointer) -> gboolean {
        watch->pending = 0;
        update();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(xevent);
  if (!watch) return GDK_FILTER_CONTINUE;
  switch (event->type) {
    case PropertyNotify: {
      const Atom atom = event->xproperty.atom;
      if (atom == watch->stacking || atom == watch->state || atom == watch->frame) update_soon();
      break;
    }
    case ConfigureNotify:
    case MapNotify:
    case UnmapNotify:
      update_soon();
      break;
    case DestroyNotify:
      std::erase(watch->watched, event->xdestroywindow.window);
      update_soon();
      break;
    default:
      if (watch->saver_events >= 0 && event->type == watch->saver_events + ScreenSaverNotify) {
        watch->saver_on =
            reinterpret_cast<XScreenSaverNotifyEvent*>(event)->state != ScreenSaverOff;
        update_soon();
      }
  }
  return GDK_FILTER_CONTINUE;
}

void on_saver_active(bool active) {
  if (active == watch->session_saver_on) return;
  watch->session_saver_on = active;
  update_soon();
}

void on_active_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer) {
  if (!watch || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(parameters, "(b)", &active);
  on_saver_active(active != FALSE);
}

// No screen saver on the bus, or one that does not answer in time: nothing is known of it.
void on_get_active(GObject* bus, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) return;
  gboolean active = FALSE;
  g_variant_get(reply, "(b)", &active);
  g_variant_unref(reply);
  if (watch) on_saver_active(active != FALSE);
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;  // no session bus, or the watch stopped
  if (!watch) {
    g_object_unref(bus);
    return;
  }
  watch->bus = bus;
  watch->saver_signal = g_dbus_connection_signal_subscribe(
      bus, nullptr, kSaverName, "ActiveChanged", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_active_changed, nullptr, nullptr);
  g_dbus_connection_call(bus, kSaverName, "/org/freedesktop/ScreenSaver", kSaverName, "GetActive",
                         nullptr, G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         kBusCallMilliseconds, watch->cancel, on_get_active, nullptr);
}

}  // namespace

void start_visibility_watch(GtkHost& host) {
  GdkDisplay* gdk = gdk_display_get_default();
  // The watch reads the X server's stacking and screen saver. On a Wayland display (the widgets as
  // layer surfaces) the compositor itself stops drawing, and asking frames of, what it covers.
  if (!GDK_IS_X11_DISPLAY(gdk)) return;
  watch = new VisibilityWatch;
  watch->host = &host;
  watch->display = GDK_DISPLAY_XDISPLAY(gdk);
  watch->root = GDK_WINDOW_XID(gdk_get_default_root_window());
  auto atom = [gdk](const char* name) { return gdk_x11_get_xatom_by_name_for_display(gdk, name); };
  watch->stacking = atom("_NET_CLIENT_LIST_STACKING");
  watch->state = atom("_NET_WM_STATE");
  watch->frame = atom("_NET_FRAME_EXTENTS");
  watch->full_screen = atom("_NET_WM_STATE_FULLSCREEN");
  watch->max_vert = atom("_NET_WM_STATE_MAXIMIZED_VERT");
  watch->max_horz = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
  watch->hidden = atom("_NET_WM_STATE_HIDDEN");
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(
      root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
  int error_base = 0;
  if (XScreenSaverQueryExtension(watch->display, &watch->saver_events, &error_base)) {
    XScreenSaverSelectInput(watch->display, watch->root, ScreenSaverNotifyMask);
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(watch->display, watch->root, info))
        watch->saver_on = info->state == ScreenSaverOn;
      XFree(info);
    }
  } else {
    watch->saver_events = -1;
  }
  int dummy = 0;
  if (DPMSQueryExtension(watch->display, &dummy, &dummy) && DPMSCapable(watch->display)) {
    watch->power_timer = g_timeout_add_seconds(
        kPowerCheckSeconds,
        +[](gpointer) -> gboolean {
          const bool off = output_off();
          if (off != watch->output_was_off) {
            watch->output_was_off = off;
            update_soon();
          }
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  gdk_window_add_filter(nullptr, on_event, nullptr);
  watch->cancel = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, watch->cancel, on_session_bus, nullptr);
  update();
}

void stop_visibility_watch() {
  if (!watch) return;
  gdk_window_remove_filter(nullptr, on_event, nullptr);
  if (watch->pending) g_source_remove(watch->pending);
  if (watch->power_timer) g_source_remove(watch->power_timer);
  g_cancellable_cancel(watch->cancel);
  g_object_unref(watch->cancel);
  if (watch->bus) {
    g_dbus_connection_signal_unsubscribe(watch->bus, watch->saver_signal);
    g_object_unref(watch->bus);
  }
  // Nothing is known of the desktop any more: whoever waits for a window to be seen goes on.
  for (const auto& [label, window] : watch->host->windows()) window_sight(label).set(true);
  delete watch;
  watch = nullptr;
}

}  // namespace zarivo::host
