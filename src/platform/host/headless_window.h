#pragma once
// Scripted windows and monitors of the headless backend, and the log of what they were asked.
//
// A headless window acts at once on whichever thread calls it (a real backend carries calls from
// other threads to its main thread; here every operation is thread-safe by its own lock). Every
// operation, queries included, is recorded in the application's operation log with its result.
// An operation can be made to fail with a text, until the failure is cleared.
//
// Like a real backend's window it joins the Win32 desktop model: its moves and visibility are
// reported there, and what Win32 calls do to it there (MoveWindow, SetWindowPos to the bottom,
// tool-window style, parenting under "Progman", ShowWindow) comes back through its sink, is applied
// to its geometry and visibility and is logged as "native.<what>(...)".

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
#include "platform/win32/native_windows.h"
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

// The monitors that the headless desktop reports: those of the Win32 desktop model
// (win32::stand_in::set_monitors), so that the framework's view and the Win32 calls agree. The
// primary monitor is the model's (the first marked primary, else the first), unless the framework
// is made to report none.
class HeadlessScreen {
 public:
  std::vector<Monitor> monitors() const;
  std::optional<Monitor> primary() const;
  void set_primary_reported(bool reported);
  // The first monitor that holds the point (physical pixels).
  std::optional<Monitor> at(double x, double y) const;
  // The monitor that holds the rectangle's centre, else the one it overlaps most, else the
  // nearest one.
  std::optional<Monitor> for_rect(PhysicalPosition position, PhysicalSize size) const;

 private:
  mutable std::mutex mutex_;
  bool primary_reported_ = true;
};

// A monitor of the desktop model as the framework reports it.
Monitor to_monitor(const win32::LiveMonitor& monitor);

struct HeadlessWindowOptions {
  PhysicalPosition position;
  PhysicalSize size{800, 600};
  bool visible = false;
  // Registers the window in the Win32 desktop model (as a real backend does), which gives it its
  // handle and reports back what Win32 calls did to it; else it has no handle.
  bool native = true;
};

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(std::string label, HeadlessWindowOptions options,
                 std::shared_ptr<HeadlessScreen> screen, std::shared_ptr<OperationLog> log);
  // Leaves the desktop model.
  ~HeadlessWindow() override;
  HeadlessWindow(const HeadlessWindow&) = delete;
  HeadlessWindow& operator=(const HeadlessWindow&) = delete;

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
  // Moves or resizes the window as the user or the window manager would (the desktop model is
  // told).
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
  // What the window and its desktop-model sink share.
  struct Shared {
    std::mutex mutex;
    PhysicalPosition position;
    PhysicalSize size;
    bool visible = false;
    bool focused = false;
    bool ignore_cursor_events = false;
    std::optional<double> scale_factor;
    std::map<std::string, std::string, std::less<>> failures;
    std::vector<std::string> page_events;
  };
  class Sink;

  // The scripted failure of `operation`, logged with the call (shared_->mutex held).
  std::optional<std::string> refused(std::string_view operation, const std::string& call) const;
  double scale_locked() const;
  void record(std::string call) const;
  // Tells the desktop model where the window is and whether it shows (no lock held).
  void report_geometry(PhysicalPosition position, PhysicalSize size) const;
  void report_visibility(bool visible) const;

  const std::string label_;
  std::shared_ptr<HeadlessScreen> screen_;
  std::shared_ptr<OperationLog> log_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  win32::HWND hwnd_ = nullptr;  // in the desktop model; nullptr when not registered
};

}  // namespace zarivo::host
