// The program: `run` on the GTK backend.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/output.h"
#include "platform/host/gtk_app.h"
#include "platform/win32/wallpaper_observer.h"
#include "platform/x11/root_wallpaper.h"
#include "shell/run.h"

namespace {

// On an X display the wallpaper also goes onto the root window, so that a plain X session shows it.
void show_wallpaper_on_x11() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return;
  zarivo::win32::native::set_wallpaper_observer([](const std::filesystem::path& picture) {
    if (auto painted = zarivo::x11::paint_root_window(picture); !painted) {
      zarivo::output::err("Failed to paint the X root window: " + painted.error());
    }
  });
}

// The watcher threads and the runtime's tasks never end and use the application while they run:
// the process ends without tearing anything down under them.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int app_main(int argc, char** argv) {
  show_wallpaper_on_x11();
  zarivo::shell::RunOptions options;
  options.arguments.assign(argv, argv + argc);
  options.run_app = [](zarivo::host::AppBuilder builder, zarivo::host::AppContext context) {
    zarivo::host::GtkAppOptions host_options;
    host_options.on_loop_end = end_process;
    return zarivo::host::run_gtk_app(std::move(builder), std::move(context),
                                     std::move(host_options));
  };
  return zarivo::shell::run(std::move(options));
}

}  // namespace

int main(int argc, char** argv) { end_process(app_main(argc, argv)); }
