/*
 * Places the widget windows on monitors and records where the news widget sits. Pure rules turn
 * monitor geometry into rectangles and ratios: the controller band is a strip on one edge that
 * stops above the taskbar, and the news widget is kept inside its monitor at a saved ratio or at
 * fixed margins. Monitors are identified by their Windows display device ID when one can be read,
 * else by name and size. layout_widgets reads the controller position and the saved news place
 * from AppState's config under its lock, then sizes the controller and places the news window.
 * save_news_widget_position goes the other way: it measures the news window as ratios of its
 * monitor, writes them to the config and its file, and emits data-updated.
 */
#include "shell/layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/files.h"
#include "common/output.h"
#include "model/config_file.h"

namespace zarivo::shell {
namespace {

using host::Monitor;
using host::PhysicalPosition;
using host::PhysicalSize;

constexpr std::string_view kNewsLabel = "widget-news";
constexpr std::string_view kControllerLabel = "widget-controller";
constexpr std::string_view kDepthLabel = "widget-depth";

// a - b, stopping at 0.
uint32_t saturating_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// Widened to 64 bits so the sum itself cannot overflow before the cast back to 32 bits.
int32_t offset(int32_t origin, uint32_t distance) {
  return static_cast<int32_t>(int64_t{origin} + int64_t{distance});
}

// Three decimals, e.g. a scale of 1.25 becomes "1.250".
std::string fixed3(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

PhysicalRect rect_of(const Monitor& monitor) { return {monitor.position, monitor.size}; }

// The news window's distance from its monitor's right and bottom edges without a saved place.
std::pair<double, double> news_margins(std::string_view controller_position) {
  if (controller_position == "top" || controller_position == "left") return {40, 60};
  if (controller_position == "right") return {80, 60};
  if (controller_position == "bottom") return {40, 100};
  return {40, 80};
}

// Half-open bounds, so a point on a monitor's right or bottom edge belongs to the monitor beyond
// it.
bool holds(const Monitor& monitor, double x, double y) {
  return monitor.position.x <= x && x < double(monitor.position.x) + monitor.size.width &&
         monitor.position.y <= y && y < double(monitor.position.y) + monitor.size.height;
}

// The monitor that holds the point, else the first available one that does, else the primary (or
// the first) monitor.
std::optional<Monitor> monitor_of_point(host::AppHandle& app, host::Window& window, double x,
                                        double y) {
  // Both the call's result and the optional inside it must be present.
  if (auto at = window.monitor_from_point(x, y); at && *at) return **at;
  if (auto monitors = window.available_monitors()) {
    for (const auto& monitor : *monitors) {
      if (holds(monitor, x, y)) return monitor;
    }
  }
  // No saved id is passed, so this yields the primary monitor or else the first one.
  return find_news_monitor(app, std::nullopt);
}

}  // namespace

// ---- Pure rules

int32_t taskbar_inset(uint32_t monitor_height, int32_t work_area_top, int32_t work_area_bottom) {
  // For a 1080-high monitor whose work area runs from 0 to 1040 the inset is 40; a work area
  // taller than the monitor would give a negative value, which is clamped to 0.
  const int32_t inset = static_cast<int32_t>(monitor_height) - (work_area_bottom - work_area_top);
  return std::max(0, inset);
}

// Top takes the full width at the top edge; bottom sits at y + h - band - taskbar; left and right
// run the full height less the taskbar, right starting at x + w - band. Any name other than top,
// bottom or left takes the right-hand branch. Saturating subtraction keeps a monitor smaller than
// the band from wrapping.
PhysicalRect controller_band(std::string_view controller_position, const PhysicalRect& monitor,
                             int32_t inset) {
  const auto [x, y] = monitor.position;
  const auto [w, h] = monitor.size;
  // A negative inset is treated as 0 before conversion to unsigned.
  const uint32_t taskbar = static_cast<uint32_t>(std::max(0, inset));
  const uint32_t band = kControllerBandThickness;
  if (controller_position == "top") return {{x, y}, {w, band}};
  if (controller_position == "bottom") {
    return {{x, offset(y, saturating_sub(saturating_sub(h, band), taskbar))}, {w, band}};
  }
  if (controller_position == "left") return {{x, y}, {band, saturating_sub(h, taskbar)}};
  return {{offset(x, saturating_sub(w, band)), y}, {band, saturating_sub(h, taskbar)}};
}

std::pair<double, double> news_widget_position(
    const Monitor& monitor, const std::optional<std::pair<double, double>>& ratios,
    std::string_view controller_position) {
  // Physical values are divided by the scale to give logical units, e.g. x 1920 at scale 1.5 gives
  // 1280. With ratios, x = X + rx·W, clamped between X and X + W − kNewsWidth; the outer max keeps
  // X as the bound when the monitor is narrower than the widget. Without ratios, the widget sits
  // at the bottom-right minus the margins, never left of or above the monitor's origin.
  const double s = monitor.scale_factor;
  const double X = monitor.position.x / s;
  const double Y = monitor.position.y / s;
  const double W = monitor.size.width / s;
  const double H = monitor.size.height / s;
  if (ratios) {
    const auto [rx, ry] = *ratios;
    const double x = std::min(std::max(X + rx * W, X), std::max(X + W - kNewsWidth, X));
    const double y = std::min(std::max(Y + ry * H, Y), std::max(Y + H - kNewsHeight, Y));
    return {x, y};
  }
  const auto [mx, my] = news_margins(controller_position);
  return {X + std::max(0.0, W - kNewsWidth - mx), Y + std::max(0.0, H - kNewsHeight - my)};
}

// For a corner at x 2880 on a monitor at 1920 that is 1920 wide at scale 1, rx is (2880 − 1920) /
// 1920 = 0.5; results are clamped to 0..1, and a zero, infinite or NaN monitor size is refused.
Result<std::pair<double, double>> news_ratios(PhysicalPosition corner, const Monitor& monitor) {
  const double s = monitor.scale_factor;
  const double W = monitor.size.width / s;
  const double H = monitor.size.height / s;
  const auto invalid = [] { return fail("显示器尺寸无效"); };
  if (!(W > 0 && H > 0) || !std::isfinite(W) || !std::isfinite(H)) return invalid();
  const double rx = (corner.x / s - monitor.position.x / s) / W;
  const double ry = (corner.y / s - monitor.position.y / s) / H;
  // A ratio that is not a number would be written as null and make the file unreadable.
  if (!std::isfinite(rx) || !std::isfinite(ry)) return invalid();
  return std::pair{std::clamp(rx, 0.0, 1.0), std::clamp(ry, 0.0, 1.0)};
}

// ---- Monitors

std::optional<std::string> display_device_id(std::string_view device_name, win32::DWORD flags) {
  const win32::wide_string name = win32::to_wide(device_name);
  win32::DISPLAY_DEVICEW device{};
  device.cb = sizeof device;
  if (!win32::EnumDisplayDevicesW(name.c_str(), 0, &device, flags)) return std::nullopt;
  const std::basic_string_view<win32::WCHAR> id(device.DeviceID, std::size(device.DeviceID));
  return win32::from_wide(id.substr(0, id.find(win32::WCHAR{0})));
}

std::string monitor_id(const Monitor& monitor) {
  if (monitor.name) {
    // The device interface name is tried first, then the plain device ID; an empty answer counts
    // as none.
    for (win32::DWORD flags : {win32::DWORD{EDD_GET_DEVICE_INTERFACE_NAME}, win32::DWORD{0}}) {
      auto id = display_device_id(*monitor.name, flags);
      if (id && !id->empty()) return *id;
    }
  }
  // The fallback "name|WxH" is shared by monitors that have the same name and size and no readable
  // device ID.
  return monitor.name.value_or("") + "|" + std::to_string(monitor.size.width) + "x" +
         std::to_string(monitor.size.height);
}

// Formats the monitor as "id@x,y:WxH#scale", so the entry changes when position, size or scale
// change.
std::string describe_monitor(const Monitor& monitor) {
  return monitor_id(monitor) + "@" + std::to_string(monitor.position.x) + "," +
         std::to_string(monitor.position.y) + ":" + std::to_string(monitor.size.width) + "x" +
         std::to_string(monitor.size.height) + "#" + fixed3(monitor.scale_factor);
}

// Entries are sorted so that the monitors' enumeration order does not change the result; the
// result is empty when no widget window or no monitor list is available.
std::string monitor_topology(host::AppHandle& app) {
  auto window = any_widget_window(app);
  if (!window) return "";
  auto monitors = window->available_monitors();
  if (!monitors) return "";
  std::vector<std::string> entries;
  for (const auto& monitor : *monitors) entries.push_back(describe_monitor(monitor));
  std::sort(entries.begin(), entries.end());
  std::string topology;
  for (const auto& entry : entries) {
    if (!topology.empty()) topology += '|';
    topology += entry;
  }
  return topology;
}

host::WindowPtr any_widget_window(host::AppHandle& app) {
  // Tried in this order; any one of these windows can be used to query the monitors.
  for (std::string_view label : {kNewsLabel, kControllerLabel, std::string_view("main")}) {
    if (auto window = app.get_window(label)) return window;
  }
  return nullptr;
}

std::optional<Monitor> find_news_monitor(host::AppHandle& app,
                                         const std::optional<std::string>& saved_id) {
  auto window = any_widget_window(app);
  if (!window) return std::nullopt;
  auto monitors = window->available_monitors();
  if (!monitors) return std::nullopt;
  // A saved id that matches no present monitor falls through to the primary, then to the first
  // monitor.
  if (saved_id && !saved_id->empty()) {
    for (const auto& monitor : *monitors) {
      if (monitor_id(monitor) == *saved_id) return monitor;
    }
  }
  if (auto primary = window->primary_monitor(); primary && *primary) return **primary;
  if (monitors->empty()) return std::nullopt;
  return monitors->front();
}

// ---- Placement

void layout_widgets(host::AppHandle& app) {
  // With no AppState or a poisoned config lock nothing is moved; the values are copied inside the
  // block so the lock is released before any window call.
  auto state = app.managed_state().try_get<AppState>();
  if (!state) return;
  std::string controller_position;
  std::optional<std::pair<double, double>> news_position;
  std::optional<std::string> news_monitor;
  {
    auto config = state->config.lock();
    if (config.poisoned()) return;
    controller_position = config->controller_position;
    news_position = config->news_widget_position;
    news_monitor = config->news_widget_monitor;
  }

  win32::RECT work_area{};
  // SPI_GETWORKAREA reports the primary monitor's work area, and that is used whichever monitor
  // the controller is on.
  const bool work_area_known = win32::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work_area, 0);

  if (auto controller = app.get_window(kControllerLabel)) {
    auto monitor = controller->current_monitor();
    if (monitor && *monitor) {
      // Without a work area the taskbar is taken to be of the usual height.
      const int32_t inset =
          work_area_known ? taskbar_inset((*monitor)->size.height, work_area.top, work_area.bottom)
                          : kDefaultTaskbarInset;
      const PhysicalRect band = controller_band(controller_position, rect_of(**monitor), inset);
      (void)controller->set_size({double(band.size.width), double(band.size.height), false});
      (void)controller->set_position({double(band.position.x), double(band.position.y), false});
    }
  }

  if (auto news = app.get_window(kNewsLabel)) {
    // No monitor found leaves the news window where it is.
    if (auto monitor = find_news_monitor(app, news_monitor)) {
      place_news_widget(*news, *monitor, news_position, controller_position);
    }
  }
}

void place_news_widget(host::Window& news, const Monitor& monitor,
                       const std::optional<std::pair<double, double>>& ratios,
                       std::string_view controller_position) {
  const auto [x, y] = news_widget_position(monitor, ratios, controller_position);
  (void)news.set_position({x, y, true});
}

// Covers the monitor's full physical rectangle.
win32::BOOL move_window_over_monitor(win32::HWND window, const Monitor& monitor) {
  win32::POINT origin{monitor.position.x, monitor.position.y};
  const win32::HWND parent = win32::GetAncestor(window, GA_PARENT);
  if (parent != nullptr && parent != win32::GetDesktopWindow()) {
    // A child's position is relative to its parent's client area, not to the screen.
    win32::POINT mapped = origin;
    win32::SetLastError(0);
    // MapWindowPoints returns 0 both on failure and on a zero offset, so the last error is cleared
    // beforehand and checked to tell the two apart.
    if (win32::MapWindowPoints(nullptr, parent, &mapped, 1) != 0 || win32::GetLastError() == 0) {
      origin = mapped;
    }
  }
  return win32::MoveWindow(window, origin.x, origin.y, static_cast<int>(monitor.size.width),
                           static_cast<int>(monitor.size.height), TRUE);
}

// Each missing piece (window, handle or monitor) ends the call silently; only a completed move is
// logged.
void place_depth_window(host::AppHandle& app) {
  auto depth = app.get_window(kDepthLabel);
  if (!depth) return;
  auto handle = depth->hwnd();
  if (!handle) return;
  auto monitor = depth->current_monitor();
  if (!monitor || !*monitor) return;
  (void)move_window_over_monitor(*handle, **monitor);
  output::out("depth 窗口重定位: (" + std::to_string((*monitor)->position.x) + ", " +
              std::to_string((*monitor)->position.y) + ") " +
              std::to_string((*monitor)->size.width) + "x" +
              std::to_string((*monitor)->size.height));
}

// ---- The news widget's saved place

Result<NewsPlace> news_widget_position_ratio(host::AppHandle& app) {
  auto news = app.get_window(kNewsLabel);
  if (!news) return fail("新闻窗口不存在");
  auto position = news->outer_position();
  if (!position) return fail(position.error());
  auto size = news->outer_size();
  if (!size) return fail(size.error());
  // The monitor is chosen by the window's centre, but the ratios are measured from its top-left
  // corner; a window at x 1900 and 400 wide has its centre at 2100, on the monitor to the right of
  // 1920.
  const double cx = position->x + 0.5 * size->width;
  const double cy = position->y + 0.5 * size->height;
  auto monitor = monitor_of_point(app, *news, cx, cy);
  if (!monitor) return fail("无法获取显示器信息");
  auto ratios = news_ratios(*position, *monitor);
  if (!ratios) return fail(ratios.error());
  return NewsPlace{monitor_id(*monitor), ratios->first, ratios->second};
}

runtime::Task<Result<std::string>> save_news_widget_position(host::AppHandle& app,
                                                             AppState& state) {
  auto place = news_widget_position_ratio(app);
  if (!place) co_return fail(place.error());
  output::out("保存新闻窗口位置: monitor=" + place->monitor_id + " ratio=(" +
              fixed3(place->x_ratio) + ", " + fixed3(place->y_ratio) + ")");
  // The copy is taken under the save lock, which stays held to the rename, so that an older copy
  // never replaces a newer save.
  auto saved = save_config_file([&]() -> Result<ConfigSave> {
    AppConfig copy;
    {
      auto config = state.config.lock();
      if (config.poisoned()) return fail(std::string(kPoisonedLockText));
      config->news_widget_position = std::pair{place->x_ratio, place->y_ratio};
      config->news_widget_monitor = place->monitor_id;
      copy = clone_app_config(*config);
    }
    // The app data folder is created if missing before the file save proceeds.
    auto folder = app.app_data_dir();
    if (!folder) return fail(folder.error());
    if (auto made = files::create_folder_if_missing(*folder); !made) return fail(made.error());
    return ConfigSave{std::move(copy), *folder};
  });
  if (!saved) co_return fail(saved.error());
  // The config is already saved, so a failed emit is only logged and the reply stays null.
  if (auto emitted = app.emit("data-updated", "\"position-changed\""); !emitted) {
    output::out("Failed to emit data-updated: " + emitted.error());
  }
  co_return std::string("null");
}

}  // namespace zarivo::shell
