#pragma once
// How the program meets the session's display server. Chosen once at start, before GTK opens a
// display:
// - an X11 session: X11 windows, the pointer read from the X server;
// - a Wayland session whose compositor offers the layer shell (wlroots, kwin): the widget
//   windows are Wayland layer surfaces below the other windows, the rest ordinary Wayland
//   windows;
// - any other Wayland session (mutter, weston): X11 windows on Xwayland. Xwayland knows where the
//   pointer is only while it is over one of its windows, so there, as on the layer shell, the
//   pointer is followed from the events of the program's own windows.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarivo::host {

enum class DisplayPath { x11, xwayland, layer_shell };

struct SessionFacts {
  // WAYLAND_DISPLAY as the program found it (empty or none: not a Wayland session).
  std::optional<std::string> wayland_display;
  // GDK_BACKEND as the program found it: the user's choice of GDK backends.
  std::optional<std::string> gdk_backend;
  // Whether the compositor offers the layer shell (asked only in a Wayland session).
  bool layer_shell = false;
  // Why the compositor could not be asked ("" when it answered).
  std::string probe_error;
};

bool is_wayland_session(const SessionFacts& facts);
// The layer shell needs GDK's Wayland backend: it is taken when the compositor offers it and the
// user's GDK_BACKEND (when set) admits Wayland.
DisplayPath choose_display_path(const SessionFacts& facts);
// The backend GDK may open for `path` ("x11" or "wayland").
const char* gdk_backend_for(DisplayPath path);
// Whether the pointer is followed from the events of the program's own windows (true for both
// Wayland paths), rather than read from the X server.
bool pointer_from_window_events(DisplayPath path);
// The line logged once at the start of a Wayland session ("" for X11, whose output stays as it
// was).
std::string describe_display_path(DisplayPath path);

// Whether the compositor at `wayland_display` announces zwlr_layer_shell_v1; every wait on it
// ends at `deadline`.
Result<bool> compositor_offers_layer_shell(const std::string& wayland_display,
                                           std::chrono::milliseconds deadline);

// Reads the environment and asks the compositor when it is a Wayland session.
SessionFacts read_session_facts(std::chrono::milliseconds deadline);

// ---- The input region of a widget that lets the pointer through

// The band along each edge of a click-through widget that keeps taking the pointer when its
// position comes from the widget's own events: the pointer's arrival there is seen, and the hover
// watchers' active zones (the controller's band along its docked edge, the news page's title
// along its bottom edge, 60 pixels each by default) lie inside it.
inline constexpr int kHoverBandThickness = 60;

struct BandRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const BandRect&) const = default;
};
// The rectangles of the band in a window of `width` x `height` (window coordinates): the top and
// bottom bands across the whole width, the left and right ones between them; none overlap, none
// is empty, and a window no larger than two bands is taken whole.
std::vector<BandRect> hover_band(int width, int height, int thickness = kHoverBandThickness);

}  // namespace zarivo::host
