// A second program on the GTK backend for the single-instance tests: it prints "ready" once its
// pages have loaded and "second <arguments as JSON> <working directory>" for every later start.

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
  GtkAppOptions options;
  options.on_pages_loaded = [](AppHandle&) {
    std::printf("ready\n");
    std::fflush(stdout);
  };
  return run_gtk_app(std::move(builder), build_app_context(embedded_pages()), std::move(options));
}
