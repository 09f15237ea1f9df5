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

int app_main(int argc, char** argv) {
  show_wallpaper_on_x11();
  zarivo::shell::RunOptions options;
  options.arguments.assign(argv, argv + argc);
  options.run_app = [](zarivo::host::AppBuilder builder, zarivo::host::AppContext context) {
    return zarivo::host::run_gtk_app(std::move(builder), std::move(context));
  };
  return zarivo::shell::run(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  const int status = app_main(argc, argv);
  // The watcher threads never end; the process ends here without tearing anything down under
  // them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
