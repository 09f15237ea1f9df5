#pragma once
// Scripted windows and monitors of the headless backend, and the log of what they were asked.
//
// A headless window acts at once on whichever thread calls it (a real backend carries calls from
// other threads to its main thread; here every operation is thread-safe by its own lock). Every
// operation, queries included, is recorded in the application's operation log with its result.
// An operation can be made to fail with a text, until the failure is cleared.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/app_handle.h"
#include "platform/host/geometry.h"
#include "platform/win32/win32.h"

namespace zarivo::host {

// One operation as the headless backend received it: the window label (or "app") and the call
// with its arguments and outcome, e.g. "set_size(450x1040)" or "outer_position() -> (0, 0)".
struct Operation {
  std::string target;
  std::string call;
  // "target.call".
  std::string text() const;
  bool operator==(const Operation&) const = default;
};

class OperationLog {
 public:
  void record(std::string target, std::string call);
  std::vector<Operation> entries() const;
  // The calls made on `target`, in order.
  std::vector<std::string> calls(std::string_view target) const;
  // Calls on `target` that begin with `prefix` (queries are frequent; tests pick what they need).
  std::vector<std::string> calls(std::string_view target, std::string_view prefix) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Operation> entries_;
};

// The monitors that the headless desktop reports, in the framework's order.
class HeadlessScreen {
 public:
  // Replaces the monitors; `primary` is an index into them (nothing: no primary is reported).
  void set_monitors(std::vector<Monitor> monitors, std::optional<size_t> primary = 0);
  std::vector<Monitor> monitors() const;
  std::optional<Monitor> primary() const;
  // The first monitor that holds the point (physical pixels).
  std::optional<Monitor> at(double x, double y) const;
  // The monitor that holds the rectangle's centre, else the one it overlaps most.
  std::optional<Monitor> for_rect(PhysicalPosition position, PhysicalSize size) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;
  std::optional<size_t> primary_;
};

// One monitor, as tests write it: a device name, geometry and scale factor; the work area is the
// whole monitor unless given.
Monitor make_monitor(std::optional<std::string> name, int32_t x, int32_t y, uint32_t width,
                     uint32_t height, double scale_factor = 1.0);

struct HeadlessWindowOptions {
  PhysicalPosition position;
  PhysicalSize size{800, 600};
  bool visible = false;
  // The window's handle in the Win32 desktop model; an error when it has none.
  Result<win32::HWND> hwnd = fail("the window has no native handle");
};

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(std::string label, HeadlessWindowOptions options,
                 std::shared_ptr<HeadlessScreen> screen, std::shared_ptr<OperationLog> log);

  const std::string& label() const override { return label_; }

  Result<> show() override;
  Result<> hide() override;
  Result<> set_focus() override;
  Result<bool> is_visible() override;

  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Result<double> scale_factor() override;

  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;

  Result<> set_position(Position position) override;
  Result<> set_size(Size size) override;
  Result<> set_ignore_cursor_events(bool ignore) override;

  Result<win32::HWND> hwnd() override;
  Result<> emit(std::string_view event, std::string_view payload_json) override;

  // ---- Scripting and reading back (not logged)

  // Makes the operation named as its method ("outer_position", "set_size", ...) fail with `text`
  // until cleared with nullopt.
  void set_failure(std::string_view operation, std::optional<std::string> text);
  void set_hwnd(Result<win32::HWND> hwnd);
  // Moves or resizes the window as the user or the window manager would.
  void place(PhysicalPosition position, PhysicalSize size);
  // Replaces the scale factor taken from the window's monitor (nothing: the monitor's again).
  void set_scale_factor(std::optional<double> scale_factor);

  PhysicalPosition position() const;
  PhysicalSize size() const;
  bool visible() const;
  bool focused() const;
  bool ignores_cursor_events() const;
  // The events sent to this window's page, as "event payload".
  std::vector<std::string> page_events() const;

 private:
  // The failure text of `operation`, if one is set (mutex_ held).
  std::optional<std::string> failure(std::string_view operation) const;
  // The scripted failure of `operation`, logged with the call (mutex_ held).
  std::optional<std::string> refused(std::string_view operation, const std::string& call) const;
  double scale_locked() const;
  void record(std::string call) const;

  const std::string label_;
  std::shared_ptr<HeadlessScreen> screen_;
  std::shared_ptr<OperationLog> log_;

  mutable std::mutex mutex_;
  PhysicalPosition position_;
  PhysicalSize size_;
  bool visible_;
  bool focused_ = false;
  bool ignore_cursor_events_ = false;
  std::optional<double> scale_factor_;
  Result<win32::HWND> hwnd_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::vector<std::string> page_events_;
};

}  // namespace zarivo::host
