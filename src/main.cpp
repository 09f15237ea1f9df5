// The program: `run` on the GTK backend.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/gtk_app.h"
#include "shell/run.h"

namespace {

int app_main(int argc, char** argv) {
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
