// The program: `run` on the GTK backend.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/allocator.h"
#include "fetcher/http_client.h"
#include "platform/host/gtk_app.h"
#include "platform/host/single_instance.h"
#include "platform/linux_desktop/desktop_wallpaper.h"
#include "shell/run.h"

namespace {

// The wallpaper goes onto the desktop's own background (the X root window of a plain X session),
// and launch at login is the desktop's autostart entry.
void follow_desktop() {
  zarivo::linux_desktop::follow_desktop({.run_value = "zarivo",
                                         .desktop_id = "com.zarivo.app",
                                         .name = "zarivo",
                                         .icon = "com.zarivo.app"});
}

// The watcher threads and the runtime's tasks never end and use the application while they run:
// the process ends without tearing anything down under them.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int app_main(int argc, char** argv) {
  follow_desktop();
  zarivo::shell::RunOptions options;
  options.arguments.assign(argv, argv + argc);
  // A new version started by the updater takes this process's single-instance guard over.
  options.guard_for_successor = [] {
    zarivo::installer::Inheritance inheritance;
    if (auto guard = zarivo::host::guard_for_successor()) {
      inheritance.descriptors = guard->descriptors;
      inheritance.environment.push_back(guard->environment_entry);
    }
    return inheritance;
  };
  options.run_app = [](zarivo::host::AppBuilder builder, zarivo::host::AppContext context) {
    zarivo::host::GtkAppOptions host_options;
    host_options.on_loop_end = end_process;
    return zarivo::host::run_gtk_app(std::move(builder), std::move(context),
                                     std::move(host_options));
  };
  return zarivo::shell::run(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  zarivo::allocator::keep_freed_blocks_for_reuse();
  zarivo::http::set_up_in_background();  // while the data folder and the state are loaded
  end_process(app_main(argc, argv));
}
