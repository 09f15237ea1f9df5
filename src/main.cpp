// The program: `run` on the GTK backend.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/allocator.h"
#include "common/output.h"
#include "fetcher/http_client.h"
#include "installer/successor.h"
#include "platform/host/compositing.h"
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

// `warning`: what the user is to be told in a window once the program runs ("" for nothing).
int app_main(int argc, char** argv, std::shared_ptr<zarivo::installer::HandOver> hand_over,
             std::string warning) {
  follow_desktop();
  zarivo::shell::RunOptions options;
  options.arguments.assign(argv, argv + argc);
  // A new version started by the updater takes this process's single-instance guard over; until
  // it has, this process reads no later start.
  options.predecessor.let_go = []() -> std::optional<zarivo::installer::GuardDescriptors> {
    const auto guard = zarivo::host::let_go_for_successor();
    if (!guard) return std::nullopt;
    return zarivo::installer::GuardDescriptors{guard->lock, guard->listener};
  };
  options.predecessor.take_back = zarivo::host::take_back_from_successor;
  options.run_app = [hand_over, warning = std::move(warning)](zarivo::host::AppBuilder builder,
                                                              zarivo::host::AppContext context) {
    zarivo::host::GtkAppOptions host_options;
    host_options.on_loop_end = end_process;
    host_options.warning = warning;
    if (const auto guard = hand_over->inherited_guard())
      host_options.inherited_guard = zarivo::host::InheritedGuard{guard->lock, guard->listener};
    // Started by an earlier version: it lets go once this one's pages have loaded.
    host_options.on_pages_loaded = [hand_over](zarivo::host::AppHandle&) {
      if (auto reported = hand_over->report_taken_over(zarivo::installer::running_program());
          !reported)
        zarivo::output::err("[更新] 无法把新版本设为当前版本: " + reported.error());
    };
    return zarivo::host::run_gtk_app(std::move(builder), std::move(context),
                                     std::move(host_options));
  };
  return zarivo::shell::run(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the hand-over's environment entries are read and removed here.
  auto hand_over = std::make_shared<zarivo::installer::HandOver>(
      zarivo::installer::HandOver::from_environment());
  // A hand-over that nobody finished is told of on standard error at once and in a window once
  // the program runs.
  std::string warning;
  if (!hand_over->is_successor()) {
    if (auto recovered =
            zarivo::installer::recover_unfinished_hand_over(zarivo::installer::running_program())) {
      zarivo::output::err(recovered->line);
      warning = std::move(recovered->warning);
    }
  }
  // The web process's settings too: the host's own calls then change nothing once threads run.
  zarivo::host::prefer_cpu_rasterising();
  zarivo::allocator::limit_arenas_of_children();
  zarivo::allocator::keep_freed_blocks_for_reuse();
  zarivo::allocator::limit_arenas();
  zarivo::http::set_up_in_background();  // while the data folder and the state are loaded
  end_process(app_main(argc, argv, std::move(hand_over), std::move(warning)));
}
