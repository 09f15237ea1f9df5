// The program: `run` on the GTK backend.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/output.h"
#include "platform/host/gtk_app.h"
#include "platform/win32/native_windows.h"
#include "platform/win32/stand_in.h"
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
  // The Win32 stand-in's desktop (Explorer's windows, the monitors) is built by its reset; the
  // GTK backend then joins it with the real windows and the live monitors. The backend reaches
  // the model's native-window entry points through weak references, which do not link them from
  // the static library by themselves: this direct call does.
  zarivo::win32::stand_in::reset();
  zarivo::win32::native::set_live_desktop(nullptr);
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
