#pragma once
// The program's start: the shared tooltip cells, the data folder under APPDATA, the cache
// database, the application state loaded from "items.json" and "config.json", then the framework's
// builder with the single-instance callback, launch at login, the updater, the managed state, the
// set-up hook, the window-event handler and the command table, the application configuration built
// on a thread with an 8 MiB stack, and the backend's event loop.
//
// The fatal stops print "message: description" on standard error and end the process with status
// 101.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/successor.h"
#include "platform/host/app_builder.h"
#include "platform/host/app_context.h"
#include "platform/host/embedded_pages.h"
#include "runtime/runtime.h"
#include "shell/autostart.h"
#include "shell/setup.h"

namespace zarivo::shell {

struct RunOptions {
  // Runs the application until it exits and answers the exit status (gtk_app.h's run_gtk_app).
  std::function<int(host::AppBuilder, host::AppContext)> run_app;
  // The pages the configuration carries.
  const host::EmbeddedPages* pages = nullptr;
  std::vector<std::string> arguments;
  // Launch at login; nothing: the registry's, for this executable with "--autostart" (a failed
  // set-up of it stops the program).
  std::shared_ptr<host::AutostartFacility> autostart;
  // The updater; nothing: the maker's, placing packages in the data folder.
  std::shared_ptr<host::UpdaterFacility> updater;
  // How the backend's single-instance guard lets go for a new version that the maker's updater
  // starts, and takes it back when it did not take over (nothing: there is no guard).
  installer::Predecessor predecessor;
  // What set-up starts.
  SetupEnvironment setup = default_setup_environment();
  // The asynchronous runtime, when the caller keeps one (else `run` has its own).
  runtime::Runtime* runtime = nullptr;
  // The executable that launch at login starts (nothing when the system does not tell).
  std::function<std::optional<std::string>()> executable_path = running_executable_path;
};

// Runs the program; answers the backend's exit status once its event loop has ended.
int run(RunOptions options);

// The single-instance callback: shows and focuses "main"; the second start's arguments and working
// directory are ignored.
void on_second_instance(host::AppHandle& app, std::vector<std::string> arguments, std::string cwd);

// The window-event handler: a close request of "main" hides it instead; every other event, and the
// widgets' close requests, are left to the framework.
void hide_main_on_close(host::Window& window, host::WindowEvent& event);

// The configuration thread's body.
host::AppContext context_thread_main(const host::EmbeddedPages& pages);

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it; a thread that cannot
// be started stops the program ("unable to create thread with 8MiB stack"), one that fails ends it
// with status 101 after one line on standard error.
host::AppContext build_context_on_large_stack(std::function<host::AppContext()> build);

inline constexpr size_t kContextThreadStack = size_t{8} << 20;

}  // namespace zarivo::shell
