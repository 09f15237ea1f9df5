/*
 * Decides how widgets reach the screen in this session. It reads WAYLAND_DISPLAY and GDK_BACKEND,
 * and in a Wayland session it connects to the compositor once to see whether its registry lists
 * zwlr_layer_shell_v1. The registry listener records that interface in a RegistryScan, and a sync
 * callback marks the scan done. choose_display_path then picks layer shell, Xwayland or plain X11,
 * and the small helpers map that choice to a GDK backend, a description and the pointer source.
 */
#include "platform/host/wayland_session.h"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zarivo::host {

namespace {

// An unset variable gives nullopt and a set but empty one gives an empty string;
// is_wayland_session treats both as no Wayland.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Whether GDK_BACKEND's list (comma-separated, "*" for any) names the Wayland backend.
bool admits_wayland(std::string_view backends) {
  // Checks each comma-separated entry in turn. For example, "x11,wayland" fails on "x11", drops it
  // with its comma, then matches "wayland"; empty entries match nothing.
  while (!backends.empty()) {
    const size_t comma = backends.find(',');
    const std::string_view name = backends.substr(0, comma);
    if (name == "wayland" || name == "*") return true;
    if (comma == std::string_view::npos) break;
    backends.remove_prefix(comma + 1);
  }
  return false;
}

// The compositor answers the sync only after the globals announced before it, so layer_shell is
// final once done is set.
struct RegistryScan {
  bool layer_shell = false;
  bool done = false;
};

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0)
    static_cast<RegistryScan*>(data)->layer_shell = true;
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

void on_sync_done(void* data, wl_callback*, uint32_t) {
  static_cast<RegistryScan*>(data)->done = true;
}
const wl_callback_listener kSyncListener{on_sync_done};

// Reads and dispatches the compositor's events until `scan` is done or the deadline passes.
Result<> dispatch_until_done(wl_display* display, RegistryScan& scan,
                             std::chrono::steady_clock::time_point deadline) {
  const int fd = wl_display_get_fd(display);
  while (!scan.done) {
    // prepare_read fails while events are already queued, so those are dispatched first; that
    // alone can set scan.done with no read.
    while (wl_display_prepare_read(display) != 0)
      if (wl_display_dispatch_pending(display) < 0) return fail("the compositor's events failed");
    if (scan.done) {
      wl_display_cancel_read(display);
      break;
    }
    // The flush sends get_registry and sync; EAGAIN only means the socket buffer is full, and the
    // next round flushes again.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return fail(std::string("cannot write to the compositor: ") + std::strerror(errno));
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Every exit between prepare_read and read_events cancels the read, so the display's read
      // lock is released.
      wl_display_cancel_read(display);
      return fail("the compositor did not answer in time");
    }
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled <= 0) {
      wl_display_cancel_read(display);
      // An interrupted poll has already cancelled its read and starts the round again from
      // prepare_read.
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0)
        return fail(std::string("cannot wait for the compositor: ") + std::strerror(errno));
      return fail("the compositor did not answer in time");
    }
    if (wl_display_read_events(display) < 0)
      return fail(std::string("cannot read from the compositor: ") + std::strerror(errno));
    if (wl_display_dispatch_pending(display) < 0) return fail("the compositor's events failed");
  }
  return {};
}

}  // namespace

bool is_wayland_session(const SessionFacts& facts) {
  return facts.wayland_display && !facts.wayland_display->empty();
}

DisplayPath choose_display_path(const SessionFacts& facts) {
  if (!is_wayland_session(facts)) return DisplayPath::x11;
  // A layer shell is used only if GDK_BACKEND is unset, empty or admits wayland; GDK_BACKEND=x11
  // gives xwayland even when the compositor offers one.
  const bool wayland_allowed =
      !facts.gdk_backend || facts.gdk_backend->empty() || admits_wayland(*facts.gdk_backend);
  return facts.layer_shell && wayland_allowed ? DisplayPath::layer_shell : DisplayPath::xwayland;
}

const char* gdk_backend_for(DisplayPath path) {
  return path == DisplayPath::layer_shell ? "wayland" : "x11";
}

bool pointer_from_window_events(DisplayPath path) { return path != DisplayPath::x11; }

std::string describe_display_path(DisplayPath path) {
  switch (path) {
    case DisplayPath::layer_shell:
      return "Wayland session: widgets on the compositor's layer shell, the pointer from their "
             "own events";
    case DisplayPath::xwayland:
      return "Wayland session without a layer shell: widgets as Xwayland windows, the pointer "
             "from their own events";
    case DisplayPath::x11:
      break;
  }
  return {};
}

Result<bool> compositor_offers_layer_shell(const std::string& wayland_display,
                                           std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  wl_display* display = wl_display_connect(wayland_display.c_str());
  if (!display) return fail("cannot connect to the Wayland display " + wayland_display);
  RegistryScan scan;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &scan);
  wl_callback* sync = wl_display_sync(display);
  wl_callback_add_listener(sync, &kSyncListener, &scan);
  auto scanned = dispatch_until_done(display, scan, until);
  // These run after failures too, so the connection is closed before any error is returned.
  wl_callback_destroy(sync);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!scanned) return fail(scanned.error());
  return scan.layer_shell;
}

SessionFacts read_session_facts(std::chrono::milliseconds deadline) {
  SessionFacts facts{environment("WAYLAND_DISPLAY"), environment("GDK_BACKEND"), false, {}};
  if (is_wayland_session(facts)) {
    // No answer is taken as no layer shell: the widgets are then Xwayland windows.
    auto offered = compositor_offers_layer_shell(*facts.wayland_display, deadline);
    if (offered)
      facts.layer_shell = *offered;
    else
      facts.probe_error = offered.error();
  }
  return facts;
}

// Returns the edge strips, each thickness wide. For 100×50 with thickness 5: top {0,0,100,5},
// bottom {0,45,100,5}, left {0,5,5,40}, right {95,5,5,40}, so the corners belong only to the top
// and bottom strips. When the strips would meet, the whole rectangle is one band.
std::vector<BandRect> hover_band(int width, int height, int thickness) {
  if (width <= 0 || height <= 0) return {};
  if (thickness <= 0) return {};
  if (width <= 2 * thickness || height <= 2 * thickness) return {{0, 0, width, height}};
  const int middle = height - 2 * thickness;
  return {{0, 0, width, thickness},
          {0, height - thickness, width, thickness},
          {0, thickness, thickness, middle},
          {width - thickness, thickness, thickness, middle}};
}

}  // namespace zarivo::host
