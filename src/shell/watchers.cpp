/*
 * Runs the widgets' background watchers: two hover loops that compare the cursor with each
 * widget's active zone and toggle click-through, a display-topology loop that lays the widgets out
 * again when the monitor description changes, and a WinEvent hook thread that restores the
 * widgets' z-order. Each loop waits through a Sleeper and then calls a one-check function; the
 * period that check returns sets the next wait. Zones come from the window's outer rectangle in
 * wrapping 32-bit arithmetic. A per-loop ClickThroughSwitch remembers the last requested state, so
 * only changes reach the window.
 */
#include "shell/watchers.h"

#include <cmath>
#include <thread>
#include <utility>

#include "common/output.h"
#include "shell/layout.h"
#include "shell/window_cells.h"

namespace zarivo::shell {

namespace {

// Signed 32-bit sums and differences that wrap instead of overflowing.
int32_t plus(int32_t a, int32_t b) {
  // Going through unsigned makes the sum wrap modulo 2^32 instead of overflowing: plus(2147483647,
  // 1) gives -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t minus(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

class SystemSleeper : public Sleeper {
 public:
  // Always true, so loops driven by this sleeper never end.
  bool sleep_for(std::chrono::milliseconds period) override {
    std::this_thread::sleep_for(period);
    return true;
  }
  bool wait_until_seen(const host::SightCell& sight) override {
    sight.wait_until_seen();
    return true;
  }
};

// The wait before a hover check: until the widget can be seen, then `period`.
bool before_hover_check(Sleeper& sleeper, const host::SightCell& sight,
                        std::chrono::milliseconds period) {
  // The calls short-circuit, so a false from the sight wait ends the loop without sleeping. The
  // period counts from the moment the widget is seen.
  return sleeper.wait_until_seen(sight) && sleeper.sleep_for(period);
}

// The cursor, or (0, 0) when it cannot be read.
win32::POINT cursor() {
  win32::POINT point{0, 0};
  // The result is ignored; the point was preset to (0, 0) for the failure case.
  win32::GetCursorPos(&point);
  return point;
}

// The window's outer rectangle, or nothing when either query fails.
std::optional<std::pair<host::PhysicalPosition, host::PhysicalSize>> outer_rect(
    host::Window& window) {
  const auto position = window.outer_position();
  if (!position) return std::nullopt;
  const auto size = window.outer_size();
  if (!size) return std::nullopt;
  return std::pair{*position, *size};
}

// A null state gives the empty string, which controller_zone treats as the right edge. The config
// lock is held only while the string is copied.
std::string controller_position(AppState* state) {
  if (state == nullptr) return {};
  return state->config.lock()->controller_position;
}

// With these flags SetWindowPos changes only the z-order; the zero coordinates are ignored.
constexpr win32::UINT kKeepPlace = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE;

// Restores a minimised widget without activating it and puts it at the bottom.
void to_bottom(win32::HWND widget) {
  if (widget == nullptr) return;
  if (win32::IsIconic(widget) != 0) win32::ShowWindow(widget, SW_SHOWNOACTIVATE);
  win32::SetWindowPos(widget, HWND_BOTTOM, 0, 0, 0, 0, kKeepPlace);
}

}  // namespace

Sleeper& real_sleeper() {
  static SystemSleeper sleeper;
  return sleeper;
}

// With position (100, 200), size 300 × 800, "left" and no tooltip, the zone is {100, 160, 200,
// 1000}. The bounds are inclusive, so the band is 61 pixels wide.
HoverZone controller_zone(std::string_view controller_position, host::PhysicalPosition position,
                          host::PhysicalSize size, bool tooltip_open) {
  const int32_t x = position.x;
  const int32_t y = position.y;
  const auto w = static_cast<int32_t>(size.width);
  const auto h = static_cast<int32_t>(size.height);
  if (controller_position == "top") {
    return {x, plus(x, w), y, plus(y, tooltip_open ? h : kControllerHoverBand)};
  }
  if (controller_position == "bottom") {
    return {x, plus(x, w), plus(y, tooltip_open ? 0 : minus(h, kControllerHoverBand)), plus(y, h)};
  }
  if (controller_position == "left") {
    return {x, plus(x, tooltip_open ? w : kControllerHoverBand), y, plus(y, h)};
  }
  // Any unmatched text, the empty string included, gives the right edge: left = x + w − 60.
  return {plus(x, tooltip_open ? 0 : minus(w, kControllerHoverBand)), plus(x, w), y, plus(y, h)};
}

uint32_t news_band(uint64_t title_height, double scale_factor) {
  // Only the low 32 bits count, so 2^32 yields 0 and is treated as the default 60. With 0 and a
  // scale of 1.5 the band is 90.
  uint32_t base = static_cast<uint32_t>(title_height & 0xFFFFFFFFu);
  if (base == 0) base = static_cast<uint32_t>(kDefaultNewsTitleHeight);
  const double band = static_cast<double>(base) * scale_factor;
  if (std::isnan(band) || band <= 0) return 0;
  // Capping before the cast keeps the conversion in range, since casting a larger double to
  // uint32_t is undefined.
  if (band >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(band);
}

HoverZone news_zone(host::PhysicalPosition position, host::PhysicalSize size, bool open,
                    uint32_t band) {
  const auto w = static_cast<int32_t>(size.width);
  const auto h = static_cast<int32_t>(size.height);
  // A 400-pixel-high window with band 90 gives a zone that starts 310 pixels below its top.
  const int32_t top = open ? 0 : minus(h, static_cast<int32_t>(band));
  return {position.x, plus(position.x, w), plus(position.y, top), plus(position.y, h)};
}

std::chrono::milliseconds hover_period(int32_t x, int32_t y, host::PhysicalPosition position,
                                       host::PhysicalSize size) {
  // Computed in 64 bits so the margin cannot overflow near the int32 limits. For a window at
  // (1000, 500) of 200 × 100, x = 1450 still counts as near (50 ms), while 1451 does not (250 ms).
  const int64_t left = int64_t{position.x} - kHoverNearMargin;
  const int64_t top = int64_t{position.y} - kHoverNearMargin;
  const int64_t right = int64_t{position.x} + size.width + kHoverNearMargin;
  const int64_t bottom = int64_t{position.y} + size.height + kHoverNearMargin;
  const bool close_by = x >= left && x <= right && y >= top && y <= bottom;
  return close_by ? kHoverPeriod : kFarHoverPeriod;
}

void ClickThroughSwitch::apply(host::Window& window, bool click_through) {
  // The first call with false sends nothing, because remembered_ starts false.
  if (click_through == remembered_) return;
  (void)window.set_ignore_cursor_events(click_through);  // an undelivered request is dropped
  remembered_ = click_through;
}

std::chrono::milliseconds check_controller_hover(host::Window& controller, AppState* state,
                                                 const std::atomic<bool>& tooltip_open,
                                                 ClickThroughSwitch& clicks) {
  const win32::POINT point = cursor();
  const auto rect = outer_rect(controller);
  // With no rectangle the click-through state is left as it was.
  if (!rect) return kFarHoverPeriod;
  const bool open = tooltip_open.load();
  const HoverZone zone =
      controller_zone(controller_position(state), rect->first, rect->second, open);
  // Outside the zone the widget lets clicks through; inside it takes them.
  clicks.apply(controller, !zone.contains(point.x, point.y));
  return hover_period(point.x, point.y, rect->first, rect->second);
}

std::chrono::milliseconds check_news_hover(host::Window& news, const std::atomic<bool>& open,
                                           const std::atomic<uint64_t>& title_height,
                                           ClickThroughSwitch& clicks) {
  const win32::POINT point = cursor();
  const auto rect = outer_rect(news);
  if (!rect) return kFarHoverPeriod;
  const bool is_open = open.load();
  const uint64_t height = title_height.load();
  // An unreadable scale factor counts as 1.0.
  const double scale = news.scale_factor().value_or(1.0);
  const HoverZone zone = news_zone(rect->first, rect->second, is_open, news_band(height, scale));
  clicks.apply(news, !zone.contains(point.x, point.y));
  return hover_period(point.x, point.y, rect->first, rect->second);
}

void controller_hover_loop(host::AppHandle& app, host::WindowPtr controller,
                           std::shared_ptr<std::atomic<bool>> tooltip_open,
                           const host::SightCell& sight, Sleeper& sleeper) {
  ClickThroughSwitch clicks;
  for (auto period = kHoverPeriod; before_hover_check(sleeper, sight, period);) {
    // AppState is looked up anew on every check.
    period = check_controller_hover(*controller, app.managed_state().try_get<AppState>().get(),
                                    *tooltip_open, clicks);
  }
}

void news_hover_loop(host::WindowPtr news, std::shared_ptr<std::atomic<bool>> open,
                     std::shared_ptr<std::atomic<uint64_t>> title_height,
                     const host::SightCell& sight, Sleeper& sleeper) {
  ClickThroughSwitch clicks;
  for (auto period = kHoverPeriod; before_hover_check(sleeper, sight, period);)
    period = check_news_hover(*news, *open, *title_height, clicks);
}

void watch_controller_hover(host::AppHandle& app, host::WindowPtr controller,
                            std::shared_ptr<std::atomic<bool>> tooltip_open) {
  // The sight is looked up by label before `controller` is moved into the loop, since the
  // moved-from pointer could no longer give it.
  const host::SightCell& sight = host::window_sight(controller->label());
  controller_hover_loop(app, std::move(controller), std::move(tooltip_open), sight, real_sleeper());
}

void watch_news_hover(host::AppHandle&, host::WindowPtr news,
                      std::shared_ptr<std::atomic<bool>> open,
                      std::shared_ptr<std::atomic<uint64_t>> title_height) {
  const host::SightCell& sight = host::window_sight(news->label());
  news_hover_loop(std::move(news), std::move(open), std::move(title_height), sight, real_sleeper());
}

DisplayLayoutSteps display_layout_steps(host::AppHandle& app) {
  // The lambdas hold `app` by reference, so it must outlive the returned steps.
  return DisplayLayoutSteps{[&app] { return monitor_topology(app); },
                            [&app] { app.layout_widgets(); }, [&app] { place_depth_window(app); }};
}

void check_display_topology(const DisplayLayoutSteps& steps, Guarded<std::string>& last_topology) {
  // The description is built outside the lock. An empty one leaves the stored value and the layout
  // untouched.
  std::string current = steps.topology();
  if (current.empty()) return;
  {
    auto last = last_topology.lock();
    if (*last == current) return;
    output::out("检测到显示器拓扑变化:\n  旧: " + *last + "\n  新: " + current);
    *last = std::move(current);
  }
  // The widgets are laid out first, then the depth layer is placed.
  steps.layout_widgets();
  steps.place_depth_window();
}

void display_topology_loop(const DisplayLayoutSteps& steps,
                           std::shared_ptr<Guarded<std::string>> last_topology, Sleeper& sleeper) {
  while (sleeper.sleep_for(kDisplayPeriod)) check_display_topology(steps, *last_topology);
}

void watch_display_topology(host::AppHandle& app,
                            std::shared_ptr<Guarded<std::string>> last_topology) {
  display_topology_loop(display_layout_steps(app), std::move(last_topology), real_sleeper());
}

void on_foreground_event(win32::HWINEVENTHOOK, win32::DWORD, win32::HWND, win32::LONG, win32::LONG,
                         win32::DWORD, win32::DWORD) {
  // The handles are read from the shared atomic cells; a null handle is skipped here and in
  // to_bottom.
  WindowCells& cells = window_cells();
  const win32::HWND depth = cells.depth.load();
  const win32::HWND icon_view = cells.desktop_defview.load();
  if (depth != nullptr && icon_view != nullptr && win32::IsWindowVisible(depth) != 0) {
    // Inserting the depth window after the icon view places it directly beneath that view in the
    // z-order. This is done only while the depth window is visible.
    win32::SetWindowPos(depth, icon_view, 0, 0, 0, 0, kKeepPlace);
  }
  to_bottom(cells.controller.load());
  to_bottom(cells.news.load());
}

void run_zorder_hook() {
  for (const win32::DWORD event : {EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_MINIMIZEEND}) {
    // Out-of-context WinEvent callbacks are delivered through this thread's message queue, so the
    // message loop below is what makes them run.
    win32::SetWinEventHook(event, event, nullptr, on_foreground_event, 0, 0, WINEVENT_OUTOFCONTEXT);
  }
  win32::MSG message{};
  // 0 is WM_QUIT; -1 a failure that the same call would only repeat.
  while (win32::GetMessageA(&message, nullptr, 0, 0) > 0) {
    win32::TranslateMessage(&message);
    win32::DispatchMessageA(&message);
  }
}

}  // namespace zarivo::shell
