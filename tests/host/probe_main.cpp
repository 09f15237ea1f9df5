// A second program on the GTK backend for the single-instance tests: it prints "ready" once its
// pages have loaded, "second <arguments as JSON> <working directory>" for every later start and
// "loop end <status>" when its event loop has ended. Started with "--tray" it shows a tray icon
// whose "quit" ends it.

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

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
      icon.icon_width = 32;
      icon.icon_height = 32;
      icon.icon_rgba.assign(32 * 32 * 4, 200);
      icon.on_menu_event = [](AppHandle& handle, const std::string&) { handle.exit(0); };
      return app.add_tray_icon(std::move(icon));
    };
  }
  GtkAppOptions options;
  // "--store <value>" sets a localStorage item in the main page and quits at once; "--read"
  // prints the item and quits. Both end the process in the loop's end hook, as the program does.
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool storage = mode == "--store" || mode == "--read";
  const std::string value = mode == "--store" && argc > 2 ? argv[2] : "";
  options.on_pages_loaded = [storage, mode, value](AppHandle& app) {
    if (!storage) {
      std::printf("ready\n");
      std::fflush(stdout);
      return;
    }
    std::thread([&app, mode, value] {
      const auto done = run_page_function(
          app, "main",
          mode == "--read" ? "return localStorage.getItem('zarivo_probe');"
                           : "localStorage.setItem('zarivo_probe', " +
                                 nlohmann::json(value).dump() + "); return 'stored';");
      std::printf("%s\n", done ? done->c_str() : done.error().c_str());
      std::fflush(stdout);
      app.exit(0);
    }).detach();
  };
  options.on_loop_end = [storage](int status) {
    std::printf("loop end %d\n", status);
    std::fflush(stdout);
    if (storage) std::_Exit(status);
  };
  return run_gtk_app(std::move(builder), build_app_context(embedded_pages()), std::move(options));
}
