// A second program on the GTK backend for the single-instance tests: it prints "ready" once its
// pages have loaded, "second <arguments as JSON> <working directory>" for every later start and
// "loop end <status>" when its event loop has ended. Started with "--tray" it shows a tray icon
// whose "quit" ends it.

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/host/app_context.h"
#include "platform/host/gtk_app.h"

int main(int argc, char** argv) {
  using namespace zarivo::host;
  AppBuilder builder;
  builder.arguments.assign(argv, argv + argc);
  builder.on_second_instance = [](AppHandle&, std::vector<std::string> arguments, std::string cwd) {
    std::printf("second %s %s\n", nlohmann::json(arguments).dump().c_str(), cwd.c_str());
    std::fflush(stdout);
  };
  if (argc > 1 && std::string_view(argv[1]) == "--tray") {
    builder.setup = [](AppHandle& app) -> zarivo::Result<> {
      TrayIcon icon;
      icon.menu = {{"quit", "退出", true, std::nullopt}};
      icon.icon_width = 16;
      icon.icon_height = 16;
      icon.icon_rgba.assign(16 * 16 * 4, 255);
      icon.on_menu_event = [](AppHandle& handle, const std::string&) { handle.exit(0); };
      return app.add_tray_icon(std::move(icon));
    };
  }
  GtkAppOptions options;
  options.on_pages_loaded = [](AppHandle&) {
    std::printf("ready\n");
    std::fflush(stdout);
  };
  options.on_loop_end = [](int status) {
    std::printf("loop end %d\n", status);
    std::fflush(stdout);
  };
  return run_gtk_app(std::move(builder), build_app_context(embedded_pages()), std::move(options));
}
