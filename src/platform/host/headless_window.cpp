#include "platform/host/headless_window.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace zarivo::host {
namespace {

// The shortest text that reads back as `value` ("1470", "0.25").
std::string number_text(double value) {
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

int32_t to_physical_coordinate(double logical, double scale) {
  return static_cast<int32_t>(std::lround(logical * scale));
}

uint32_t to_physical_length(double logical, double scale) {
  const double scaled = std::round(logical * scale);
  return scaled <= 0 ? 0 : static_cast<uint32_t>(scaled);
}

int64_t overlap(int64_t a, int64_t a_length, int64_t b, int64_t b_length) {
  const int64_t begin = std::max(a, b);
  const int64_t end = std::min(a + a_length, b + b_length);
  return end > begin ? end - begin : 0;
}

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

void HeadlessScreen::set_monitors(std::vector<Monitor> monitors, std::optional<size_t> primary) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  primary_ = primary && *primary < monitors_.size() ? primary : std::nullopt;
}

std::vector<Monitor> HeadlessScreen::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Monitor> HeadlessScreen::primary() const {
  std::lock_guard lock(mutex_);
  if (!primary_) return std::nullopt;
  return monitors_[*primary_];
}

std::optional<Monitor> HeadlessScreen::at(double x, double y) const {
  std::lock_guard lock(mutex_);
  for (const auto& monitor : monitors_) {
    if (holds(monitor, x, y)) return monitor;
  }
  return std::nullopt;
}

std::optional<Monitor> HeadlessScreen::for_rect(PhysicalPosition position,
                                                PhysicalSize size) const {
  if (auto centre = at(position.x + 0.5 * size.width, position.y + 0.5 * size.height)) {
    return centre;
  }
  std::lock_guard lock(mutex_);
  std::optional<Monitor> best;
  int64_t best_area = 0;
  for (const auto& monitor : monitors_) {
    const int64_t area = overlap(position.x, size.width, monitor.position.x, monitor.size.width) *
                         overlap(position.y, size.height, monitor.position.y, monitor.size.height);
    if (area > best_area) {
      best_area = area;
      best = monitor;
    }
  }
  return best;
}

Monitor make_monitor(std::optional<std::string> name, int32_t x, int32_t y, uint32_t width,
                     uint32_t height, double scale_factor) {
  Monitor monitor;
  monitor.name = std::move(name);
  monitor.position = {x, y};
  monitor.size = {width, height};
  monitor.work_area_position = {x, y};
  monitor.work_area_size = {width, height};
  monitor.scale_factor = scale_factor;
  return monitor;
}

HeadlessWindow::HeadlessWindow(std::string label, HeadlessWindowOptions options,
                               std::shared_ptr<HeadlessScreen> screen,
                               std::shared_ptr<OperationLog> log)
    : label_(std::move(label)),
      screen_(std::move(screen)),
      log_(std::move(log)),
      position_(options.position),
      size_(options.size),
      visible_(options.visible),
      hwnd_(std::move(options.hwnd)) {}

void HeadlessWindow::record(std::string call) const {
  if (log_) log_->record(label_, std::move(call));
}

std::optional<std::string> HeadlessWindow::failure(std::string_view operation) const {
  auto found = failures_.find(operation);
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

double HeadlessWindow::scale_locked() const {
  if (scale_factor_) return *scale_factor_;
  auto monitor = screen_->for_rect(position_, size_);
  return monitor ? monitor->scale_factor : 1.0;
}

std::optional<std::string> HeadlessWindow::refused(std::string_view operation,
                                                   const std::string& call) const {
  auto scripted = failure(operation);
  if (scripted) record(call + " -> error: " + *scripted);
  return scripted;
}

Result<> HeadlessWindow::show() {
  std::lock_guard lock(mutex_);
  if (auto error = refused("show", "show()")) return fail(*error);
  visible_ = true;
  record("show()");
  return {};
}

Result<> HeadlessWindow::hide() {
  std::lock_guard lock(mutex_);
  if (auto error = refused("hide", "hide()")) return fail(*error);
  visible_ = false;
  focused_ = false;
  record("hide()");
  return {};
}

Result<> HeadlessWindow::set_focus() {
  std::lock_guard lock(mutex_);
  if (auto error = refused("set_focus", "set_focus()")) return fail(*error);
  focused_ = true;
  record("set_focus()");
  return {};
}

Result<bool> HeadlessWindow::is_visible() {
  std::lock_guard lock(mutex_);
  if (auto error = refused("is_visible", "is_visible()")) return fail(*error);
  record(std::string("is_visible() -> ") + (visible_ ? "true" : "false"));
  return visible_;
}

Result<PhysicalPosition> HeadlessWindow::outer_position() {
  std::lock_guard lock(mutex_);
  if (auto error = refused("outer_position", "outer_position()")) return fail(*error);
  record("outer_position() -> " + position_text(position_));
  return position_;
}

Result<PhysicalSize> HeadlessWindow::outer_size() {
  std::lock_guard lock(mutex_);
  if (auto error = refused("outer_size", "outer_size()")) return fail(*error);
  record("outer_size() -> " + size_text(size_));
  return size_;
}

Result<double> HeadlessWindow::scale_factor() {
  std::lock_guard lock(mutex_);
  if (auto error = refused("scale_factor", "scale_factor()")) return fail(*error);
  const double scale = scale_locked();
  record("scale_factor() -> " + number_text(scale));
  return scale;
}

Result<std::optional<Monitor>> HeadlessWindow::current_monitor() {
  std::lock_guard lock(mutex_);
  if (auto error = refused("current_monitor", "current_monitor()")) return fail(*error);
  auto monitor = screen_->for_rect(position_, size_);
  record("current_monitor() -> " + monitor_text(monitor));
  return monitor;
}

Result<std::optional<Monitor>> HeadlessWindow::primary_monitor() {
  std::lock_guard lock(mutex_);
  if (auto error = refused("primary_monitor", "primary_monitor()")) return fail(*error);
  auto monitor = screen_->primary();
  record("primary_monitor() -> " + monitor_text(monitor));
  return monitor;
}

Result<std::vector<Monitor>> HeadlessWindow::available_monitors() {
  std::lock_guard lock(mutex_);
  if (auto error = refused("available_monitors", "available_monitors()")) return fail(*error);
  auto monitors = screen_->monitors();
  record("available_monitors() -> " + std::to_string(monitors.size()) + " monitors");
  return monitors;
}

Result<std::optional<Monitor>> HeadlessWindow::monitor_from_point(double x, double y) {
  std::lock_guard lock(mutex_);
  const std::string call = "monitor_from_point(" + number_text(x) + ", " + number_text(y) + ")";
  if (auto error = refused("monitor_from_point", call)) return fail(*error);
  auto monitor = screen_->at(x, y);
  record(call + " -> " + monitor_text(monitor));
  return monitor;
}

Result<> HeadlessWindow::set_position(Position position) {
  std::lock_guard lock(mutex_);
  const std::string call = "set_position(" + number_text(position.x) + ", " +
                           number_text(position.y) + (position.logical ? " logical)" : ")");
  if (auto error = refused("set_position", call)) return fail(*error);
  const double scale = position.logical ? scale_locked() : 1.0;
  position_ = {to_physical_coordinate(position.x, scale),
               to_physical_coordinate(position.y, scale)};
  record(call);
  return {};
}

Result<> HeadlessWindow::set_size(Size size) {
  std::lock_guard lock(mutex_);
  const std::string call = "set_size(" + number_text(size.width) + "x" + number_text(size.height) +
                           (size.logical ? " logical)" : ")");
  if (auto error = refused("set_size", call)) return fail(*error);
  const double scale = size.logical ? scale_locked() : 1.0;
  size_ = {to_physical_length(size.width, scale), to_physical_length(size.height, scale)};
  record(call);
  return {};
}

Result<> HeadlessWindow::set_ignore_cursor_events(bool ignore) {
  std::lock_guard lock(mutex_);
  const std::string call =
      std::string("set_ignore_cursor_events(") + (ignore ? "true" : "false") + ")";
  if (auto error = refused("set_ignore_cursor_events", call)) return fail(*error);
  ignore_cursor_events_ = ignore;
  record(call);
  return {};
}

Result<win32::HWND> HeadlessWindow::hwnd() {
  std::lock_guard lock(mutex_);
  if (auto error = refused("hwnd", "hwnd()")) return fail(*error);
  if (!hwnd_) {
    record("hwnd() -> error: " + hwnd_.error());
  } else {
    record("hwnd() -> " + std::to_string(reinterpret_cast<uintptr_t>(*hwnd_)));
  }
  return hwnd_;
}

Result<> HeadlessWindow::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  const std::string call = "emit(" + std::string(event) + ", " + std::string(payload_json) + ")";
  if (auto error = refused("emit", call)) return fail(*error);
  page_events_.push_back(std::string(event) + " " + std::string(payload_json));
  record(call);
  return {};
}

void HeadlessWindow::set_failure(std::string_view operation, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  if (text) {
    failures_.insert_or_assign(std::string(operation), std::move(*text));
  } else if (auto found = failures_.find(operation); found != failures_.end()) {
    failures_.erase(found);
  }
}

void HeadlessWindow::set_hwnd(Result<win32::HWND> hwnd) {
  std::lock_guard lock(mutex_);
  hwnd_ = std::move(hwnd);
}

void HeadlessWindow::place(PhysicalPosition position, PhysicalSize size) {
  std::lock_guard lock(mutex_);
  position_ = position;
  size_ = size;
}

void HeadlessWindow::set_scale_factor(std::optional<double> scale_factor) {
  std::lock_guard lock(mutex_);
  scale_factor_ = scale_factor;
}

PhysicalPosition HeadlessWindow::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

PhysicalSize HeadlessWindow::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

bool HeadlessWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

bool HeadlessWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

bool HeadlessWindow::ignores_cursor_events() const {
  std::lock_guard lock(mutex_);
  return ignore_cursor_events_;
}

std::vector<std::string> HeadlessWindow::page_events() const {
  std::lock_guard lock(mutex_);
  return page_events_;
}

}  // namespace zarivo::host
