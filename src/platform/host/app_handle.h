#pragma once
// What the command bodies, the shell and the background tasks need of the desktop framework. The
// GTK/WebKit backend (gtk_app.h) serves the real windows; the headless backend (headless_app.h)
// has scripted windows and monitors and records what it was asked.
//
// Threads: every operation may be called from any thread. Called on the main thread it acts at
// once. Called from another thread, a query (position, size, scale factor, monitors, native
// handle) is carried to the main thread's event loop and the caller waits for the answer; a
// change (show, hide, focus, set position or size, cursor events) is queued and the call returns
// success at once. A query from the main thread never waits for itself. `emit` is safe from any
// thread.

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/result.h"
#include "platform/host/geometry.h"
#include "platform/host/tray.h"
#include "platform/win32/win32.h"
#include "runtime/runtime.h"

namespace zarivo::host {

// The identifier of the application; its data folder is named after it and the single-instance
// guard is keyed on it.
inline constexpr std::string_view kAppIdentifier = "com.zarivo.app";

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  virtual Result<> set_focus() = 0;
  virtual Result<bool> is_visible() = 0;

  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<double> scale_factor() = 0;

  // Monitors are asked for through a window; nothing when the framework cannot tell.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  // The monitor that holds the point (physical pixels), if any.
  virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;

  virtual Result<> set_position(Position position) = 0;
  virtual Result<> set_size(Size size) = 0;
  // True: the window lets pointer events through to what lies below it (click-through).
  virtual Result<> set_ignore_cursor_events(bool ignore) = 0;

  // The window's handle in the Win32 desktop model (platform/win32), where the shell's Win32
  // calls reach it.
  virtual Result<win32::HWND> hwnd() = 0;

  // Sends the event with a payload (compact JSON text) to this window's page only.
  virtual Result<> emit(std::string_view event, std::string_view payload_json) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// Values the application keeps for its whole life, one per type, reached by type.
class ManagedState {
 public:
  // Registers `value`; false (and nothing changes) when a value of that type is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The registered value of type T, or null.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(std::type_index(typeid(T)));
    if (found == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::any> values_;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends the event with a payload (compact JSON text) to every page.
  virtual Result<> emit(std::string_view event, std::string_view payload_json) = 0;

  // The application's data folder: the user's roaming application-data folder joined with
  // `kAppIdentifier`. Fails with the framework's text when it cannot be resolved.
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // Queues `task` to the main thread's event loop; it runs there later, in order.
  virtual void run_on_main_thread(std::function<void()> task) = 0;

  // Places the widget windows from the configuration again (the shell installs the routine with
  // `set_layout_routine`). Takes the configuration lock itself: never call it while holding that
  // lock.
  virtual void layout_widgets() = 0;

  // The web-view window with this label, or null.
  virtual WindowPtr get_window(std::string_view label) = 0;
  // Every web-view window by label. The order is the framework's and callers must not rely on it.
  virtual std::vector<std::pair<std::string, WindowPtr>> windows() = 0;

  // The asynchronous runtime that runs commands and background tasks.
  virtual runtime::Executor executor() = 0;
  void spawn(runtime::Task<void> task) { runtime::spawn(executor(), std::move(task)); }

  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;

  // The process's command-line arguments, the program path first.
  virtual std::vector<std::string> arguments() = 0;

  virtual ManagedState& managed_state() = 0;

  // Creates the tray icon and registers it with the application, which keeps it until it exits.
  virtual Result<> add_tray_icon(TrayIcon icon) = 0;
};

// The framework's text for an argument that does not read as its type.
std::string invalid_args_text(std::string_view argument, std::string_view command,
                              std::string_view complaint);
// The framework's text for a missing argument.
std::string missing_argument_text(std::string_view command, std::string_view argument);
// The framework's text for a command name that is not known.
std::string command_not_found_text(std::string_view command);

}  // namespace zarivo::host
