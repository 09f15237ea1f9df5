#pragma once
// The watcher threads that keep the widgets usable and in place while the process lives:
// - the hover watchers poll the cursor every 50 ms while it is near their widget (every 250 ms
//   farther away) and switch their widget between click-through (outside its active zone) and
//   normal (inside), sending a request only when the wanted state changes; while their widget
//   cannot be seen (hidden, minimised, covered, under the screen saver, the output off) they
//   sleep until it can;
// - the display-layout watcher compares the display-layout description every 2 s and, when the
//   monitors changed, lays the widgets out again and moves the depth layer;
// - the z-order hook thread listens to the foreground and minimise-end events of every process and
//   puts the depth layer back behind the icon view and the other widgets back at the bottom.
//
// The thread bodies never return. Their loops wait through a `Sleeper`, so that tests run them in
// virtual time for a given number of checks; one check of each is a function of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "platform/host/app_handle.h"
#include "platform/host/desktop_visibility.h"
#include "platform/host/geometry.h"
#include "platform/win32/win32.h"
#include "state/app_state.h"

namespace zarivo::shell {

inline constexpr std::chrono::milliseconds kHoverPeriod{50};
// The period while the cursor is farther than kHoverNearMargin from the widget's window (or the
// window cannot be read): a few checks a second while nobody points near the widget. A cursor
// that comes near is then seen within one such period, on its way to the active zone.
inline constexpr std::chrono::milliseconds kFarHoverPeriod{250};
inline constexpr int32_t kHoverNearMargin = 250;
inline constexpr std::chrono::milliseconds kDisplayPeriod{2000};
// The controller's zone across its docked edge while no tooltip is open (physical pixels).
inline constexpr int32_t kControllerHoverBand = 60;
// The news page's title height (logical pixels) until the page reports one.
inline constexpr uint64_t kDefaultNewsTitleHeight = 60;

// The waits before each check. A loop goes on while they return true.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual bool sleep_for(std::chrono::milliseconds period) = 0;
  // Waits while the watched widget cannot be seen (returns at once while it can).
  virtual bool wait_until_seen(const host::SightCell& sight) = 0;
};
// Sleeps on the system's clock, waits on the sight cell itself and always goes on.
Sleeper& real_sleeper();

// ---- The active zones (physical pixels, every bound inclusive, signed 32-bit arithmetic)

struct HoverZone {
  int32_t left = 0;
  int32_t right = 0;
  int32_t top = 0;
  int32_t bottom = 0;
  bool contains(int32_t x, int32_t y) const {
    return x >= left && x <= right && y >= top && y <= bottom;
  }
  bool operator==(const HoverZone&) const = default;
};

// A 60-pixel band along the docked edge ("top", "bottom", "left"; any other text is the right
// edge), or the whole window while a tooltip is open.
HoverZone controller_zone(std::string_view controller_position, host::PhysicalPosition position,
                          host::PhysicalSize size, bool tooltip_open);
// The news page's title height in physical pixels: the low 32 bits of `title_height` (60 for 0)
// times the scale factor, clamped to 0..4294967295 and truncated (0 for a result that is not a
// number).
uint32_t news_band(uint64_t title_height, double scale_factor);
// The band along the window's bottom edge, or the whole window while the page reports the cursor.
HoverZone news_zone(host::PhysicalPosition position, host::PhysicalSize size, bool open,
                    uint32_t band);

// ---- The hover watchers

// The wait before the next check: kHoverPeriod while (x, y) lies within kHoverNearMargin of the
// window at `position` with `size`, else kFarHoverPeriod.
std::chrono::milliseconds hover_period(int32_t x, int32_t y, host::PhysicalPosition position,
                                       host::PhysicalSize size);

// A hover watcher's remembered click-through state (false at first): a request goes out only
// when the wanted state differs, and the wanted state is remembered whether or not it could be
// delivered.
class ClickThroughSwitch {
 public:
  void apply(host::Window& window, bool click_through);
  bool remembered() const { return remembered_; }

 private:
  bool remembered_ = false;
};

// One check of the controller watcher; `state` gives `controller_position` (none: the right
// edge). Each check gives the wait before the next one.
std::chrono::milliseconds check_controller_hover(host::Window& controller, AppState* state,
                                                 const std::atomic<bool>& tooltip_open,
                                                 ClickThroughSwitch& clicks);
// One check of the news watcher.
std::chrono::milliseconds check_news_hover(host::Window& news, const std::atomic<bool>& open,
                                           const std::atomic<uint64_t>& title_height,
                                           ClickThroughSwitch& clicks);

// The loops, while the sleeper goes on: a check after every wait (the first 50 ms), each wait
// beginning once `sight` says the widget can be seen. While it cannot, nothing is checked and no
// request is sent; the remembered click-through state stays for the first check after.
void controller_hover_loop(host::AppHandle& app, host::WindowPtr controller,
                           std::shared_ptr<std::atomic<bool>> tooltip_open,
                           const host::SightCell& sight, Sleeper& sleeper);
void news_hover_loop(host::WindowPtr news, std::shared_ptr<std::atomic<bool>> open,
                     std::shared_ptr<std::atomic<uint64_t>> title_height,
                     const host::SightCell& sight, Sleeper& sleeper);

// The thread bodies, their widget's sight the window's `host::window_sight`; `app` gives the
// managed AppState.
void watch_controller_hover(host::AppHandle& app, host::WindowPtr controller,
                            std::shared_ptr<std::atomic<bool>> tooltip_open);
void watch_news_hover(host::AppHandle& app, host::WindowPtr news,
                      std::shared_ptr<std::atomic<bool>> open,
                      std::shared_ptr<std::atomic<uint64_t>> title_height);

// ---- The display-layout watcher

// What the watcher asks and does; for an application, `monitor_topology`, its layout routine and
// `place_depth_window`.
struct DisplayLayoutSteps {
  std::function<std::string()> topology;
  std::function<void()> layout_widgets;
  std::function<void()> place_depth_window;
};
DisplayLayoutSteps display_layout_steps(host::AppHandle& app);

// One check: an empty description is ignored; a changed one is printed as
// "检测到显示器拓扑变化:" / "  旧: <old>" / "  新: <new>", stored, and then the widgets are laid
// out and the depth layer placed (after the lock is released).
void check_display_topology(const DisplayLayoutSteps& steps, Guarded<std::string>& last_topology);
void display_topology_loop(const DisplayLayoutSteps& steps,
                           std::shared_ptr<Guarded<std::string>> last_topology, Sleeper& sleeper);
void watch_display_topology(host::AppHandle& app,
                            std::shared_ptr<Guarded<std::string>> last_topology);

// ---- The z-order hook

// The WinEvent callback; it reads none of its arguments, only the window handle cells
// (window_cells.h).
void on_foreground_event(win32::HWINEVENTHOOK hook, win32::DWORD event, win32::HWND window,
                         win32::LONG object_id, win32::LONG child_id, win32::DWORD event_thread,
                         win32::DWORD event_time);
// Hooks EVENT_SYSTEM_FOREGROUND and EVENT_SYSTEM_MINIMIZEEND of every process and runs the
// thread's message loop; returns only when GetMessageA gives WM_QUIT or fails.
void run_zorder_hook();

}  // namespace zarivo::shell
