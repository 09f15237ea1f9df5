#include "shell/run.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "cache_db/cache_db.h"
#include "common/output.h"
#include "common/text.h"
#include "installer/installation.h"
#include "installer/successor.h"
#include "platform/host/app_data.h"
#include "shell/autostart.h"
#include "shell/command_table.h"
#include "shell/fatal.h"
#include "shell/layout.h"
#include "shell/tray.h"
#include "shell/updater_facility.h"
#include "state/app_state.h"
#include "state/saved_files.h"

namespace zarivo::shell {
namespace {

// The data folder, made when missing.
std::filesystem::path prepare_data_folder() {
  auto found = host::app_data_folder(host::kAppIdentifier);
  if (!found) fatal_stop("无法获取 APPDATA 环境变量", found.error());
  const std::filesystem::path& folder = *found;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) fatal_stop("无法创建 app_data 目录", error.message());
  }
  return folder;
}

// AppState from the defaults, an empty list, index 0 and the database, then the two files where
// they load (a file that does not load is kept aside, saved_files.h). The files are read while
// the database opens; neither needs the other.
std::shared_ptr<AppState> load_state(const std::filesystem::path& folder) {
  CacheDbOpening opening(folder);
  auto state = std::make_shared<AppState>();
  SavedFiles saved = load_saved_files(folder);
  *state->item_list.lock() = std::move(saved.items);
  *state->config.lock() = std::move(saved.config);
  auto db = opening.result();
  if (!db) fatal_stop("缓存数据库初始化失败", db.error());
  *state->database.lock() = std::make_shared<CacheDb>(std::move(*db));
  return state;
}

struct ContextThread {
  std::function<host::AppContext()> build;
  std::optional<host::AppContext> context;
};

void* context_thread(void* argument) {
  auto* job = static_cast<ContextThread*>(argument);
  try {
    job->context = job->build();
  } catch (const std::exception& failure) {
    output::err(std::string("building the application configuration failed: ") + failure.what());
    std::_Exit(kFatalExitStatus);
  }
  return nullptr;
}

// The program that launch at login starts: an installed program's current version (so that a
// start at login follows updates), else the running executable.
std::optional<std::string> launch_path(const std::optional<std::string>& running) {
  if (!running) return std::nullopt;
  return installer::lasting_program(*running).string();
}

// What an update left in the data folder's updates/ when the program ended before removing it.
void remove_leftover_packages(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder / "updates", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

// `guard`'s letting go and taking back, with the scheduler paused in between.
installer::Predecessor pausing_scheduler(installer::Predecessor guard,
                                         std::shared_ptr<SchedulerGate> gate) {
  return {[guard = guard.let_go, gate]() -> std::optional<installer::GuardDescriptors> {
            auto descriptors = guard ? guard() : std::nullopt;
            if (!gate->pause()) output::err("[更新] 调度任务 30 秒内未结束，仍然启动新版本");
            return descriptors;
          },
          [guard = guard.take_back, gate] {
            gate->resume();
            if (guard) guard();
          }};
}

}  // namespace

void on_second_instance(host::AppHandle& app, std::vector<std::string>, std::string) {
  show_main_window(app);
}

void hide_main_on_close(host::Window& window, host::WindowEvent& event) {
  if (event.kind != host::WindowEventKind::close_requested || window.label() != "main") return;
  event.prevent_close = true;
  (void)window.hide();
}

host::AppContext context_thread_main(const host::EmbeddedPages& pages) {
  return host::build_app_context(pages);
}

host::AppContext build_context_on_large_stack(std::function<host::AppContext()> build) {
  ContextThread job{std::move(build), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    fatal_stop("unable to create thread with 8MiB stack",
               std::error_code(started, std::generic_category()).message());
  }
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

int run(RunOptions options) {
  const TooltipState tooltip;
  const NewsTooltipState news_tooltip;

  const std::filesystem::path folder = prepare_data_folder();
  std::shared_ptr<AppState> state = load_state(folder);

  std::unique_ptr<runtime::Runtime> own_runtime;
  if (!options.runtime) own_runtime = std::make_unique<runtime::Runtime>();
  host::AppBuilder builder;
  builder.on_second_instance = on_second_instance;
  builder.autostart = std::move(options.autostart);
  builder.state->manage(std::make_shared<TooltipState>(tooltip));
  builder.state->manage(std::make_shared<NewsTooltipState>(news_tooltip));
  builder.state->manage(state);
  // The scheduler and the downloads hold back while a new version takes over.
  if (!options.setup.scheduler_gate)
    options.setup.scheduler_gate = std::make_shared<SchedulerGate>();
  builder.state->manage(options.setup.scheduler_gate->downloads());
  const installer::Predecessor predecessor =
      pausing_scheduler(std::move(options.predecessor), options.setup.scheduler_gate);
  builder.setup = [tooltip, news_tooltip, setup = std::move(options.setup),
                   folder](host::AppHandle& app) {
    // This process holds the guard now: no other has a download under way.
    remove_leftover_packages(folder);
    return setup_app(app, tooltip, news_tooltip, setup);
  };
  builder.on_window_event = hide_main_on_close;
  builder.on_command = handle_command;
  builder.layout_routine = layout_widgets;
  builder.runtime = options.runtime ? options.runtime : own_runtime.get();
  builder.arguments = std::move(options.arguments);

  const host::EmbeddedPages& pages = options.pages ? *options.pages : host::embedded_pages();
  host::AppContext context =
      build_context_on_large_stack([&pages] { return context_thread_main(pages); });

  builder.updater = options.updater
                        ? std::move(options.updater)
                        : make_updater_facility(folder, context, builder.arguments, predecessor);

  // Launch at login under the product's name, starting this executable with "--autostart".
  if (!builder.autostart) {
    auto facility =
        make_launch_at_login({context.identity.product_name, launch_path(options.executable_path()),
                              std::vector<std::string>{std::string(kAutostartArgument)}});
    if (!facility) {
      fatal_stop(host::kRunFailedText,
                 "failed to set up launch at login: " + std::move(facility.error()));
    }
    builder.autostart = std::move(*facility);
  }

  return options.run_app(std::move(builder), std::move(context));
}

}  // namespace zarivo::shell
