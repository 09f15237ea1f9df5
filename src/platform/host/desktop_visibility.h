#pragma once
// Whether a window of ours can be seen on the desktop: the screen is on, no screen saver or lock
// shows over it, and no full-screen or maximised window above it covers its whole area. Pure
// logic; the X side (gtk_visibility.cpp) reads the desktop into a `DesktopScene` and tells each
// window's `SightCell`, on which other threads wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace zarivo::host {

// A rectangle in root-window pixels.
struct ScreenRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  // Whether `other` lies wholly inside this rectangle (an empty `other` never does).
  bool covers(const ScreenRect& other) const;
  bool operator==(const ScreenRect&) const = default;
};

// A top-level window as the window manager lists it: its area with the manager's frame.
struct SceneWindow {
  unsigned long id = 0;
  ScreenRect area;
  bool mapped = true;
  bool minimised = false;    // _NET_WM_STATE_HIDDEN
  bool full_screen = false;  // _NET_WM_STATE_FULLSCREEN
  bool maximised = false;    // both _NET_WM_STATE_MAXIMIZED_VERT and _HORZ
};

struct DesktopScene {
  // Bottom to top, as _NET_CLIENT_LIST_STACKING gives them.
  std::vector<SceneWindow> stacking;
  bool screen_saver_active = false;  // the screen saver runs (or the session's locker shows)
  bool output_off = false;           // the display is in a power-saving mode
};

// Whether our window `id` with `area` can be seen. A window that the manager does not list (not
// managed yet) has every listed window above it.
bool can_be_seen(const DesktopScene& scene, unsigned long id, const ScreenRect& area);

// Whether a window can be seen, as the desktop's visibility watch last found it: seen until the
// watch says otherwise, and always where no watch runs (the headless backend, Wayland sessions).
// A thread whose work is only for a window that can be seen waits here without waking.
class SightCell {
 public:
  void set(bool seen);
  bool seen() const;
  // Returns once the window can be seen (at once while it can).
  void wait_until_seen() const;
  // The same for at most `limit`: whether the window can be seen.
  bool wait_until_seen_for(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool seen_ = true;
};

// The cell of the window `label`: one per label for the process's life.
SightCell& window_sight(std::string_view label);

}  // namespace zarivo::host
