#pragma once
// Where the widget windows stand on their monitors, and how monitors are named.
//
// `layout_widgets` docks "widget-controller" as a band along the configured edge of its monitor
// and puts "widget-news" where the user last dropped it (kept as fractions of that monitor's
// size) or near the monitor's bottom-right corner. `place_depth_window` stretches the depth layer
// over its monitor. `monitor_topology` sums up every monitor in one text that the display watcher
// compares to notice changes. None of them reports a failure: a missing window or monitor skips
// that step.
//
// The placement rules are pure functions below, so that they can be checked without windows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "platform/host/app_handle.h"
#include "platform/host/geometry.h"
#include "platform/win32/win32.h"
#include "runtime/runtime.h"
#include "state/app_state.h"

namespace zarivo::shell {

// Width of a band docked left or right, height of one docked top or bottom (physical pixels, not
// scaled).
inline constexpr uint32_t kControllerBandThickness = 450;
// The taskbar inset when the controller's monitor cannot be determined.
inline constexpr int32_t kDefaultTaskbarInset = 48;
// The news window's fixed size in logical pixels.
inline constexpr double kNewsWidth = 600;
inline constexpr double kNewsHeight = 400;

// ---- Pure rules

// A rectangle in physical pixels.
struct PhysicalRect {
  host::PhysicalPosition position;
  host::PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
};

// max(0, monitor height - work-area height), in signed 32-bit arithmetic.
int32_t taskbar_inset(uint32_t monitor_height, int32_t work_area_top, int32_t work_area_bottom);

// The controller band on a monitor for `controller_position` ("top", "bottom", "left"; anything
// else is the right edge), with the taskbar inset taken off at the bottom.
PhysicalRect controller_band(std::string_view controller_position, const PhysicalRect& monitor,
                             int32_t inset);

// The news window's top-left corner in logical pixels of `monitor`: from the saved ratios, kept
// inside the monitor, or by the edge margins without them.
std::pair<double, double> news_widget_position(
    const host::Monitor& monitor, const std::optional<std::pair<double, double>>& ratios,
    std::string_view controller_position);

// The saved place of the news window: its monitor's identifier and its top-left corner as
// fractions (0 to 1) of that monitor's width and height.
struct NewsPlace {
  std::string monitor_id;
  double x_ratio = 0;
  double y_ratio = 0;
};

// The fractions of a window whose outer top-left corner is at `corner` on `monitor`; fails with
// "显示器尺寸无效" when the monitor's logical size is not a positive finite number or the fractions
// are not finite (a scale factor of 0, for instance).
Result<std::pair<double, double>> news_ratios(host::PhysicalPosition corner,
                                              const host::Monitor& monitor);

// ---- Monitors

// The DeviceID that EnumDisplayDevicesW gives for the device name with `flags` (0, or
// EDD_GET_DEVICE_INTERFACE_NAME), or nothing when the call fails.
std::optional<std::string> display_device_id(std::string_view device_name, win32::DWORD flags);

// The device interface path, else the DeviceID, else "<device name>|<width>x<height>".
std::string monitor_id(const host::Monitor& monitor);

// "<id>@<x>,<y>:<width>x<height>#<scale factor with three decimals>".
std::string describe_monitor(const host::Monitor& monitor);

// Every monitor's description, sorted bytewise and joined with "|"; "" when no window can be asked
// or the list cannot be read.
std::string monitor_topology(host::AppHandle& app);

// The first existing window of "widget-news", "widget-controller", "main".
host::WindowPtr any_widget_window(host::AppHandle& app);

// The monitor whose identifier is `saved_id` (when given and not empty), else the primary monitor,
// else the first one.
std::optional<host::Monitor> find_news_monitor(host::AppHandle& app,
                                               const std::optional<std::string>& saved_id);

// ---- Placement

void layout_widgets(host::AppHandle& app);

// Moves the news window (logical position) by `news_widget_position`; its size stays.
void place_news_widget(host::Window& news, const host::Monitor& monitor,
                       const std::optional<std::pair<double, double>>& ratios,
                       std::string_view controller_position);

// Stretches "widget-depth" over its monitor with MoveWindow and prints
// "depth 窗口重定位: (x, y) wxh". The window is a child of "Progman" once embedded, so the
// monitor's screen position is turned into "Progman"'s client coordinates first.
void place_depth_window(host::AppHandle& app);

// MoveWindow of `window` over `monitor` (screen coordinates, physical pixels), relative to its
// parent's client area when it has a parent.
win32::BOOL move_window_over_monitor(win32::HWND window, const host::Monitor& monitor);

// ---- The news widget's saved place

// Where the news window stands now.
Result<NewsPlace> news_widget_position_ratio(host::AppHandle& app);

// The command: stores the news window's place in the configuration, saves "config.json" and tells
// the pages "data-updated" / "position-changed". Answers null.
runtime::Task<Result<std::string>> save_news_widget_position(host::AppHandle& app, AppState& state);

}  // namespace zarivo::shell
