/*
 * Wraps the synchronous bodies next_info, set_wallpaper_command and set_current_index in tasks
 * that return their results unchanged, and builds the scheduler's two routines. scheduled_refresh
 * awaits refresh_items without a forced rebuild and keeps only success or the error text.
 */
#include "shell/task_bodies.h"

#include "fetcher/channels.h"
#include "fetcher/refresh.h"
#include "wallpaper/next_info.h"
#include "wallpaper/wallpaper.h"

namespace zarivo::shell {

runtime::Task<Result<std::string>> next_info_task(host::AppHandle& app, AppState& state,
                                                  bool auto_switch) {
  co_return next_info(app, state, auto_switch);
}

runtime::Task<Result<std::string>> set_wallpaper_task(AppState& state) {
  co_return set_wallpaper_command(state);
}

runtime::Task<Result<std::string>> set_current_index_task(host::AppHandle& app, AppState& state,
                                                          uint64_t index) {
  co_return set_current_index(app, state, index);
}

SchedulerRoutines::Routine scheduled_refresh(host::AppHandle& app, AppState& state) {
  // The routine captures app and state by reference, so both must outlive every run the scheduler
  // makes of it.
  return [&app, &state]() -> runtime::Task<Result<>> {
    auto items = co_await refresh_items(app, state, /*force_rebuild=*/false);
    if (!items) co_return fail(items.error());
    co_return Result<>{};
  };
}

SchedulerRoutines scheduler_routines(host::AppHandle& app, AppState& state) {
  return {scheduled_refresh(app, state), automatic_switch(app, state)};
}

}  // namespace zarivo::shell
