#pragma once
// How the shell hands the framework its parts before the event loop starts: the single-instance
// callback, launch at login, the updater, the set-up hook, the window-event handler, the command
// handler and the managed state. A backend's `run_app` (gtk_app.h, headless_app.h) takes the
// finished builder and the application configuration (app_context.h).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/host/app_handle.h"
#include "runtime/runtime.h"

namespace zarivo::host {

// ---- Commands from the pages

// Settles one page call exactly once; later calls are ignored. Safe from any thread; the reply
// reaches the page on the main thread. A reply for a page that has since been reloaded is dropped.
class Responder {
 public:
  virtual ~Responder() = default;
  // Success with a value, given as compact JSON text ("null", "[1,2]").
  virtual void resolve(std::string value_json) = 0;
  // Failure with the text the page receives as the rejection value.
  virtual void reject(std::string error) = 0;
};

struct Invocation {
  std::string window_label;  // the window whose page called
  std::string command;       // the name as the page sent it
  std::string args_json;     // the arguments: a JSON object as text ("{}" for none)
  std::shared_ptr<Responder> responder;
};

// Called on the main thread for every call of one of the program's commands (names without a dot).
using CommandHandler = std::function<void(AppHandle& app, Invocation invocation)>;

// ---- Window events

enum class WindowEventKind { close_requested, destroyed, focused, unfocused, moved, resized };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::close_requested;
  // For close_requested: set by the handler to keep the window open.
  bool prevent_close = false;
};

// Called on the main thread for every event of every window.
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

// ---- Launch at login (the registry rules are the shell's)

class AutostartFacility {
 public:
  virtual ~AutostartFacility() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<> enable() = 0;
  virtual Result<> disable() = 0;
};

// ---- Updater (the page operations updater.check and updater.download_and_install)

// One progress message of a running download: "Started" with {"contentLength": n|null},
// "Progress" with {"chunkLength": n}, "Finished" with no data.
using UpdaterChannel = std::function<void(std::string event, std::optional<std::string> data_json)>;

class UpdaterFacility {
 public:
  virtual ~UpdaterFacility() = default;
  // null, or {"id": u32, "version": "0.4.0", "body": "notes" | null} as JSON text.
  virtual runtime::Task<Result<std::string>> check() = 0;
  // Downloads, verifies and installs the update of a previous check; progress goes to `channel`
  // (from any thread). Succeeds once the package is placed.
  virtual runtime::Task<Result<>> download_and_install(uint32_t id, UpdaterChannel channel) = 0;
};

// ---- The builder

// What a backend that cannot build or run the application prints before the error's own text
// ("error while running the application: cannot open the X display"); it then ends with 101.
inline constexpr std::string_view kRunFailedText = "error while running the application";
inline constexpr int kRunFailedStatus = 101;

struct AppBuilder {
  // Called on the main thread of the running instance when the program is started again, with the
  // second start's arguments and working directory.
  std::function<void(AppHandle&, std::vector<std::string> arguments, std::string cwd)>
      on_second_instance;
  // Launch at login; the framework serves autostart.* to the pages through it.
  std::shared_ptr<AutostartFacility> autostart;
  // The updater; the framework serves updater.* to the pages through it.
  std::shared_ptr<UpdaterFacility> updater;
  // Values under the managed state from the start.
  std::shared_ptr<ManagedState> state = std::make_shared<ManagedState>();
  // Runs once on the main thread after the windows exist and before the loop runs; an error
  // stops the program (the backend prints it and ends with status 101).
  std::function<Result<>(AppHandle&)> setup;
  WindowEventHandler on_window_event;
  CommandHandler on_command;
  // What AppHandle::layout_widgets runs.
  std::function<void(AppHandle&)> layout_routine;
  // The runtime for commands and background tasks; the caller keeps it alive while the app runs.
  runtime::Runtime* runtime = nullptr;
  // The process's arguments, the program path first.
  std::vector<std::string> arguments;
};

}  // namespace zarivo::host
