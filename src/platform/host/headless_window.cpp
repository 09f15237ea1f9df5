/*
 * Models a desktop for headless tests. OperationLog keeps an ordered, mutex-guarded list of
 * target/call entries, and HeadlessScreen derives Monitor values from the win32 layer's monitor
 * list on every query. HeadlessWindow keeps geometry, visibility, focus, page events and
 * per-operation failures in a Shared block with its own mutex. Each window operation first checks
 * its failure entry, then updates Shared and logs the call and its result. A window made with the
 * native option registers with win32::native and hands over a Sink, through which native calls
 * update the same Shared block and log under a "native." prefix; the window's own moves and
 * visibility changes are reported to that layer after its lock is released.
 */
#include "platform/host/headless_window.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "platform/win32/stand_in.h"

namespace zarivo::host {
namespace {

// The shortest text that reads back as `value` ("1470", "0.25").
std::string number_text(double value) {
  // With no precision given, to_chars writes the shortest text that round-trips, e.g. 0.25 gives
  // "0.25" and 1470.0 gives "1470". It fits easily in 32 chars. "?" is returned only on a
  // conversion error.
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return "?";
  return std::string(buffer, end);
}

std::string position_text(PhysicalPosition position) {
  std::string text = "(";
  text += std::to_string(position.x);
  text += ", ";
  text += std::to_string(position.y);
  text += ')';
  return text;
}

std::string size_text(PhysicalSize size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string monitor_text(const std::optional<Monitor>& monitor) {
  if (!monitor) return "none";
  return monitor->name.value_or("<unnamed>");
}

// lround rounds halves away from zero, e.g. logical 100 at scale 1.25 gives 125, and 2.5 at scale
// 1 gives 3.
int32_t to_physical_coordinate(double logical, double scale) {
  return static_cast<int32_t>(std::lround(logical * scale));
}

// Lengths are rounded, and results at or below zero clamp to 0 before the unsigned cast, e.g. 800
// at 1.5 gives 1200 and -3 gives 0.
uint32_t to_physical_length(double logical, double scale) {
  const double scaled = std::round(logical * scale);
  return scaled <= 0 ? 0 : static_cast<uint32_t>(scaled);
}

// Overlap of two half-open ranges, e.g. [0,100) and [50,150) give begin 50, end 100, so 50.
// Disjoint ranges give 0.
int64_t overlap(int64_t a, int64_t a_length, int64_t b, int64_t b_length) {
  const int64_t begin = std::max(a, b);
  const int64_t end = std::min(a + a_length, b + b_length);
  return end > begin ? end - begin : 0;
}

// The distance between two ranges on one axis; 0 when they touch or overlap.
int64_t gap(int64_t a, int64_t a_length, int64_t b, int64_t b_length) {
  // Example: [0,100) and [150,250) are 50 apart. [0,100) and [100,200) touch, because 100 < 100 is
  // false, so the gap is 0.
  if (a + a_length < b) return b - (a + a_length);
  if (b + b_length < a) return a - (b + b_length);
  return 0;
}

// Ranges are half-open. A monitor at x 0 with width 1920 holds x 1919.9 but not 1920, which
// belongs to a monitor placed at 1920.
bool holds(const Monitor& monitor, double x, double y) {
  return monitor.position.x <= x && x < double(monitor.position.x) + monitor.size.width &&
         monitor.position.y <= y && y < double(monitor.position.y) + monitor.size.height;
}

}  // namespace

std::string Operation::text() const { return target + "." + call; }

void OperationLog::record(std::string target, std::string call) {
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(target), std::move(call)});
}

std::vector<Operation> OperationLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> OperationLog::calls(std::string_view target) const {
  return calls(target, "");
}

// An empty prefix matches every call, since starts_with("") is always true.
std::vector<std::string> OperationLog::calls(std::string_view target,
                                             std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (const auto& entry : entries_) {
    if (entry.target == target && entry.call.starts_with(prefix)) found.push_back(entry.call);
  }
  return found;
}

void OperationLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// Negative widths or heights clamp to 0 before the unsigned cast, so they cannot wrap to huge
// sizes.
Monitor to_monitor(const win32::LiveMonitor& live) {
  Monitor monitor;
  monitor.name = live.device_name;
  monitor.position = {live.x, live.y};
  monitor.size = {static_cast<uint32_t>(std::max<int32_t>(0, live.width)),
                  static_cast<uint32_t>(std::max<int32_t>(0, live.height))};
  monitor.work_area_position = {live.work_x, live.work_y};
  monitor.work_area_size = {static_cast<uint32_t>(std::max<int32_t>(0, live.work_width)),
                            static_cast<uint32_t>(std::max<int32_t>(0, live.work_height))};
  monitor.scale_factor = live.scale_factor;
  return monitor;
}

std::vector<Monitor> HeadlessScreen::monitors() const {
  std::vector<Monitor> monitors;
  // The list is rebuilt from the win32 layer on each call, so later changes to it show up at once.
  for (const auto& live : win32::stand_in::monitors()) monitors.push_back(to_monitor(live));
  return monitors;
}

// With primary_reported_ false, no primary is reported whatever the monitors are. Otherwise the
// monitor flagged primary wins, falling back to the first listed.
std::optional<Monitor> HeadlessScreen::primary() const {
  {
    std::lock_guard lock(mutex_);
    if (!primary_reported_) return std::nullopt;
  }
  const auto live = win32::stand_in::monitors();
  if (live.empty()) return std::nullopt;
  for (const auto& monitor : live) {
    if (monitor.primary) return to_monitor(monitor);
  }
  return to_monitor(live.front());
}

void HeadlessScreen::set_primary_reported(bool reported) {
  std::lock_guard lock(mutex_);
  primary_reported_ = reported;
}

std::optional<Monitor> HeadlessScreen::at(double x, double y) const {
  for (const auto& monitor : monitors()) {
    if (holds(monitor, x, y)) return monitor;
  }
  return std::nullopt;
}

std::optional<Monitor> HeadlessScreen::for_rect(PhysicalPosition position,
                                                PhysicalSize size) const {
  // The monitor holding the rectangle's centre wins first, e.g. position (100, 100) with size
  // 200x100 tests the point (200, 150).
  if (auto centre = at(position.x + 0.5 * size.width, position.y + 0.5 * size.height)) {
    return centre;
  }
  // As MonitorFromWindow with MONITOR_DEFAULTTONEAREST: the largest overlap, else the nearest.
  std::optional<Monitor> best;
  int64_t best_area = 0;
  // Starting at INT64_MAX lets the first monitor with no overlap become the candidate by distance.
  int64_t best_distance = INT64_MAX;
  for (const auto& monitor : monitors()) {
    const int64_t area = overlap(position.x, size.width, monitor.position.x, monitor.size.width) *
                         overlap(position.y, size.height, monitor.position.y, monitor.size.height);
    const int64_t distance = gap(position.x, size.width, monitor.position.x, monitor.size.width) +
                             gap(position.y, size.height, monitor.position.y, monitor.size.height);
    // Any positive overlap beats any zero overlap, and a larger area beats a smaller one. Distance
    // matters only while no overlap has been found. Ties keep the earlier monitor, and an empty
    // list yields nullopt.
    if (area > best_area || (best_area == 0 && area == 0 && distance < best_distance)) {
      best_area = area;
      best_distance = distance;
      best = monitor;
    }
  }
  return best;
}

// What Win32 calls did to the window in the desktop model.
class HeadlessWindow::Sink final : public win32::NativeWindowSink {
 public:
  Sink(std::string label, std::shared_ptr<Shared> shared, std::shared_ptr<OperationLog> log)
      : label_(std::move(label)), shared_(std::move(shared)), log_(std::move(log)) {}

  // Shared is updated under its mutex and the call logged after it. Negative sizes clamp to 0, as
  // in to_monitor.
  void move_resize(win32::LONG x, win32::LONG y, win32::LONG width, win32::LONG height) override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->position = {x, y};
      shared_->size = {static_cast<uint32_t>(std::max<win32::LONG>(0, width)),
                       static_cast<uint32_t>(std::max<win32::LONG>(0, height))};
    }
    record("move_resize(" + std::to_string(x) + ", " + std::to_string(y) + ", " +
           std::to_string(width) + ", " + std::to_string(height) + ")");
  }
  void keep_below() override { record("keep_below()"); }
  void set_tool_window(bool tool_window) override {
    record(std::string("set_tool_window(") + (tool_window ? "true" : "false") + ")");
  }
  void set_desktop_layer(bool desktop_layer) override {
    record(std::string("set_desktop_layer(") + (desktop_layer ? "true" : "false") + ")");
  }
  void show_window(int command) override {
    {
      std::lock_guard lock(shared_->mutex);
      // Every show command counts as visible except hiding and the minimising commands listed
      // here.
      shared_->visible = command != win32::SW_HIDE && command != win32::SW_MINIMIZE &&
                         command != win32::SW_SHOWMINIMIZED &&
                         command != win32::SW_SHOWMINNOACTIVE && command != win32::SW_FORCEMINIMIZE;
    }
    record("show_window(" + std::to_string(command) + ")");
  }

 private:
  // The "native." prefix separates Win32-driven calls from the window's own calls under the same
  // label.
  void record(std::string call) { log_->record(label_, "native." + std::move(call)); }

  std::string label_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<OperationLog> log_;
};

HeadlessWindow::HeadlessWindow(std::string label, HeadlessWindowOptions options,
                               std::shared_ptr<HeadlessScreen> screen,
                               std::shared_ptr<OperationLog> log)
    : label_(std::move(label)), screen_(std::move(screen)), log_(std::move(log)) {
  shared_->position = options.position;
  shared_->size = options.size;
  shared_->visible = options.visible;
  // The Sink shares shared_ and log_ with this window, so native calls and this window's methods
  // read and write the same state and log.
  if (options.native) {
    hwnd_ = win32::native::register_window(
        "zarivo-headless", label_, options.position.x, options.position.y,
        static_cast<win32::LONG>(options.size.width), static_cast<win32::LONG>(options.size.height),
        options.visible, std::make_shared<Sink>(label_, shared_, log_));
  }
}

HeadlessWindow::~HeadlessWindow() {
  // Only a window that registered a native handle unregisters it.
  if (hwnd_ != nullptr) win32::native::unregister_window(hwnd_);
}

// Callers invoke this after releasing shared_->mutex, since the Sink registered for this window
// locks that mutex. It does nothing for a window without a native handle.
void HeadlessWindow::report_geometry(PhysicalPosition position, PhysicalSize size) const {
  if (hwnd_ == nullptr) return;
  win32::native::window_moved(hwnd_, position.x, position.y, static_cast<win32::LONG>(size.width),
                              static_cast<win32::LONG>(size.height));
}

void HeadlessWindow::report_visibility(bool visible) const {
  if (hwnd_ != nullptr) win32::native::window_visibility(hwnd_, visible, false);
}

void HeadlessWindow::record(std::string call) const {
  if (log_) log_->record(label_, std::move(call));
}

// The caller must hold shared_->mutex. An override from set_scale_factor wins; otherwise the scale
// of the monitor for the current rectangle is used, and 1.0 when no monitor matches.
double HeadlessWindow::scale_locked() const {
  if (shared_->scale_factor) return *shared_->scale_factor;
  auto monitor = screen_->for_rect(shared_->position, shared_->size);
  return monitor ? monitor->scale_factor : 1.0;
}

// The caller must hold shared_->mutex. A configured failure is logged with its call text, e.g.
// failure "gone" for "show" logs "show() -> error: gone", and is returned so the operation stops
// before changing state.
std::optional<std::string> HeadlessWindow::refused(std::string_view operation,
                                                   const std::string& call) const {
  auto found = shared_->failures.find(operation);
  if (found == shared_->failures.end()) return std::nullopt;
  record(call + " -> error: " + found->second);
  return found->second;
}

Result<> HeadlessWindow::show() {
  {
    std::lock_guard lock(shared_->mutex);
    if (auto error = refused("show", "show()")) return fail(*error);
    shared_->visible = true;
    record("show()");
  }
  // Visibility is reported after the lock scope, because the native layer's Sink locks the same
  // mutex.
  report_visibility(true);
  return {};
}

Result<> HeadlessWindow::hide() {
  {
    std::lock_guard lock(shared_->mutex);
    if (auto error = refused("hide", "hide()")) return fail(*error);
    shared_->visible = false;
    // Hiding also drops focus, so a hidden window never reports itself focused.
    shared_->focused = false;
    record("hide()");
  }
  report_visibility(false);
  return {};
}

Result<> HeadlessWindow::set_focus() {
  std::lock_guard lock(shared_->mutex);
  if (auto error = refused("set_focus", "set_focus()")) return fail(*error);
  shared_->focused = true;
  record("set_focus()");
  return {};
}

Result<bool> HeadlessWindow::is_visible() {
  std::lock_guard lock(shared_->mutex);
  if (auto error = refused("is_visible", "is_visible()")) return fail(*error);
  record(std::string("is_visible() -> ") + (shared_->visible ? "true" : "false"));
  return shared_->visible;
}

Result<PhysicalPosition> HeadlessWindow::outer_position() {
  std::lock_guard lock(shared_->mutex);
  if (auto error = refused("outer_position", "outer_position()")) return fail(*error);
  record("outer_position() -> " + position_text(shared_->position));
  return shared_->position;
}

Result<PhysicalSize> HeadlessWindow::outer_size() {
  std::lock_guard lock(shared_->mutex);
  if (auto error = refused("outer_size", "outer_size()")) return fail(*error);
  record("outer_size() -> " + size_text(shared_->size));
  return shared_->size;
}

Result<double> HeadlessWindow::scale_factor() {
  std::lock_guard lock(shared_->mutex);
  if (auto error = refused("scale_factor", "scale_factor()")) return fail(*error);
  const double scale = scale_locked();
  record("scale_factor() -> " + number_text(scale));
  return scale;
}

Result<std::optional<Monitor>> HeadlessWindow::current_monitor() {
  std::lock_guard lock(shared_->mutex);
  if (auto error = refused("current_monitor", "current_monitor()")) return fail(*error);
  auto monitor = screen_->for_rect(shared_->position, shared_->size);
  record("current_monitor() -> " + monitor_text(monitor));
  return monitor;
}

Result<std::optional<Monitor>> HeadlessWindow::primary_monitor() {
  std::lock_guard lock(shared_->mutex);
  if (auto error = refused("primary_monitor", "primary_monitor()")) return fail(*error);
  auto monitor = screen_->primary();
  record("primary_monitor() -> " + monitor_text(monitor));
  return monitor;
}

Result<std::vector<Monitor>> HeadlessWindow::available_monitors() {
  std::lock_guard lock(shared_->mutex);
  if (auto error = refused("available_monitors", "available_monitors()")) return fail(*error);
  auto monitors = screen_->monitors();
  record("available_monitors() -> " + std::to_string(monitors.size()) + " monitors");
  return monitors;
}

Result<std::optional<Monitor>> HeadlessWindow::monitor_from_point(double x, double y) {
  std::lock_guard lock(shared_->mutex);
  // The call text is built before the failure check, so an error line still shows the arguments.
  const std::string call = "monitor_from_point(" + number_text(x) + ", " + number_text(y) + ")";
  if (auto error = refused("monitor_from_point", call)) return fail(*error);
  auto monitor = screen_->at(x, y);
  record(call + " -> " + monitor_text(monitor));
  return monitor;
}

Result<> HeadlessWindow::set_position(Position position) {
  PhysicalPosition now;
  PhysicalSize size;
  {
    std::lock_guard lock(shared_->mutex);
    const std::string call = "set_position(" + number_text(position.x) + ", " +
                             number_text(position.y) + (position.logical ? " logical)" : ")");
    if (auto error = refused("set_position", call)) return fail(*error);
    // Logical coordinates are multiplied by the window's current scale, e.g. (100, 50 logical) at
    // 1.5 becomes (150, 75). Physical ones use scale 1.
    const double scale = position.logical ? scale_locked() : 1.0;
    shared_->position = {to_physical_coordinate(position.x, scale),
                         to_physical_coordinate(position.y, scale)};
    now = shared_->position;
    size = shared_->size;
    record(call);
  }
  report_geometry(now, size);
  return {};
}

Result<> HeadlessWindow::set_size(Size size) {
  PhysicalPosition position;
  PhysicalSize now;
  {
    std::lock_guard lock(shared_->mutex);
    const std::string call = "set_size(" + number_text(size.width) + "x" +
                             number_text(size.height) + (size.logical ? " logical)" : ")");
    if (auto error = refused("set_size", call)) return fail(*error);
    // The scale comes from the monitor under the window's current position and old size, before
    // the new size is applied.
    const double scale = size.logical ? scale_locked() : 1.0;
    shared_->size = {to_physical_length(size.width, scale), to_physical_length(size.height, scale)};
    position = shared_->position;
    now = shared_->size;
    record(call);
  }
  report_geometry(position, now);
  return {};
}

Result<> HeadlessWindow::set_ignore_cursor_events(bool ignore) {
  std::lock_guard lock(shared_->mutex);
  const std::string call =
      std::string("set_ignore_cursor_events(") + (ignore ? "true" : "false") + ")";
  if (auto error = refused("set_ignore_cursor_events", call)) return fail(*error);
  shared_->ignore_cursor_events = ignore;
  record(call);
  return {};
}

Result<win32::HWND> HeadlessWindow::hwnd() {
  std::lock_guard lock(shared_->mutex);
  if (auto error = refused("hwnd", "hwnd()")) return fail(*error);
  // The configured failure is checked first, so it takes precedence over the missing-handle error.
  if (hwnd_ == nullptr) {
    const std::string error = "the window has no native handle";
    record("hwnd() -> error: " + error);
    return fail(error);
  }
  record("hwnd() -> " + win32::stand_in::handle_text(hwnd_));
  return hwnd_;
}

Result<> HeadlessWindow::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(shared_->mutex);
  const std::string call = "emit(" + std::string(event) + ", " + std::string(payload_json) + ")";
  if (auto error = refused("emit", call)) return fail(*error);
  // Each page event is kept as the event name, a space, then the payload text.
  shared_->page_events.push_back(std::string(event) + " " + std::string(payload_json));
  record(call);
  return {};
}

// A text sets or replaces the failure for that operation name, and nullopt removes it. Removing an
// absent entry does nothing.
void HeadlessWindow::set_failure(std::string_view operation, std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  if (text) {
    shared_->failures.insert_or_assign(std::string(operation), std::move(*text));
  } else if (auto found = shared_->failures.find(operation); found != shared_->failures.end()) {
    shared_->failures.erase(found);
  }
}

// Moves the window without checking failures or writing to the log, then reports the geometry to
// the native layer like set_position does.
void HeadlessWindow::place(PhysicalPosition position, PhysicalSize size) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->position = position;
    shared_->size = size;
  }
  report_geometry(position, size);
}

// nullopt removes the override, so scale_locked goes back to the monitor's scale.
void HeadlessWindow::set_scale_factor(std::optional<double> scale_factor) {
  std::lock_guard lock(shared_->mutex);
  shared_->scale_factor = scale_factor;
}

PhysicalPosition HeadlessWindow::position() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->position;
}

PhysicalSize HeadlessWindow::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->size;
}

bool HeadlessWindow::visible() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->visible;
}

bool HeadlessWindow::focused() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->focused;
}

bool HeadlessWindow::ignores_cursor_events() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->ignore_cursor_events;
}

std::vector<std::string> HeadlessWindow::page_events() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->page_events;
}

}  // namespace zarivo::host
