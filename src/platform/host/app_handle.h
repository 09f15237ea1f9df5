#pragma once
// What the command bodies and background tasks need of the desktop framework. The GTK/WebKit
// backend serves the real windows; the headless backend (headless_app.h) records what it was asked.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarivo::host {

// The identifier of the application; its data folder is named after it.
inline constexpr std::string_view kAppIdentifier = "com.zarivo.app";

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

  // Places the widget windows from the configuration again. Takes the configuration lock itself:
  // never call it while holding that lock.
  virtual void layout_widgets() = 0;
};

// The framework's text for an argument that does not read as its type.
std::string invalid_args_text(std::string_view argument, std::string_view command,
                              std::string_view complaint);
// The framework's text for a missing argument.
std::string missing_argument_text(std::string_view command, std::string_view argument);

}  // namespace zarivo::host
