#pragma once
// Task forms of the command bodies that never suspend, for the command table's task commands and
// the tray, and the routines the scheduler runs.

#include <cstdint>
#include <string>

#include "common/result.h"
#include "platform/host/app_handle.h"
#include "runtime/runtime.h"
#include "scheduler/scheduler.h"
#include "state/app_state.h"

namespace zarivo::shell {

// next_info: the new current item's JSON object, or null.
runtime::Task<Result<std::string>> next_info_task(host::AppHandle& app, AppState& state,
                                                  bool auto_switch);
// set_wallpaper: null.
runtime::Task<Result<std::string>> set_wallpaper_task(AppState& state);
// set_current_index: null.
runtime::Task<Result<std::string>> set_current_index_task(host::AppHandle& app, AppState& state,
                                                          uint64_t index);

// refresh_items without a forced rebuild, its item list dropped.
SchedulerRoutines::Routine scheduled_refresh(host::AppHandle& app, AppState& state);
// The scheduler's two routines: `scheduled_refresh` and the automatic switch.
SchedulerRoutines scheduler_routines(host::AppHandle& app, AppState& state);

}  // namespace zarivo::shell
