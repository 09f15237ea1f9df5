#pragma once
// The background clock of the client: refreshes the feeds every `update_interval_minutes` and
// switches the wallpaper every `wallpaper_switch_interval_minutes` (0 turns a half off), each
// interval stretched by 2 minutes per consecutive failure of that half, at most 30.
//
// It waits 5 s, then ticks every 10 s (ticks missed while a long refresh or switch ran are
// skipped); the first tick at which the refresh half is on refreshes at once. Failures go to
// standard error, recoveries to standard output; nothing stops it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "fetcher/download_gate.h"
#include "platform/host/app_handle.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app_state.h"

namespace zarivo {

// Holds the scheduler back while the program hands over to a new version: no refresh and no
// switch begins while it is paused, and no step of a background download (which any refresh may
// have started) either. Shared by threads.
class SchedulerGate {
 public:
  // From now on no routine and no download step starts; answers once none runs (or after
  // `limit`, false then). Blocks the calling thread, which must not be one of the runtime's.
  bool pause(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The routines and the downloads that waited go on.
  void resume();

  // The downloads' half, for the app's managed state, where the download runs find it.
  const std::shared_ptr<DownloadGate>& downloads() const { return downloads_; }

  // The scheduler's side: true when a routine may start now (it then counts as running until
  // `finished`).
  bool begin();
  void finished();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  bool paused_ = false;
  bool running_ = false;
  const std::shared_ptr<DownloadGate> downloads_ = std::make_shared<DownloadGate>();
};

// What the scheduler runs; both must be set.
struct SchedulerRoutines {
  using Routine = std::function<runtime::Task<Result<>>()>;
  // refresh_items(app, state, /*force_rebuild=*/false), its item list dropped.
  Routine refresh;
  // next_info(app, state, /*auto_switch=*/true), its item dropped: see `automatic_switch`.
  Routine switch_wallpaper;
};

// The switch routine: next_info with automatic switching (which counts the display).
SchedulerRoutines::Routine automatic_switch(host::AppHandle& app, AppState& state);

inline constexpr std::chrono::seconds kSchedulerStartDelay{5};
inline constexpr std::chrono::seconds kSchedulerTick{10};
inline constexpr uint64_t kBackoffMinutesPerFailure = 2;
inline constexpr uint64_t kMaxBackoffMinutes = 30;

// min(2 x failures, 30).
uint64_t scheduler_backoff_minutes(uint32_t failures);
// (minutes + back-off) x 60 s, saturating: an interval too long for the clock's duration is the
// longest duration, never a wrapped short one.
runtime::Clock::Duration scheduler_interval(uint64_t minutes, uint32_t failures);

// Runs until the program ends. Reads both intervals from the live configuration at every tick and
// sends "data-updated" / "refresh" after each successful refresh (beside the one the refresh sends
// itself). `app`, `state` and `clock` must outlive it.
// While `gate` is paused its ticks pass without running anything.
runtime::Task<void> run_scheduler(host::AppHandle& app, AppState& state, SchedulerRoutines routines,
                                  runtime::Clock& clock = runtime::steady_clock(),
                                  std::shared_ptr<SchedulerGate> gate = nullptr);

}  // namespace zarivo
