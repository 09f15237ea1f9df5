/*
 * Runs the client's background clock. `run_scheduler` loops on a 10-second grid, rereads both
 * intervals from the config at each tick, asks the `SchedulerGate` whether a routine may start,
 * then runs the refresh half and the switch half when each is due. Each `Half` keeps the time of
 * its last run and its consecutive failure count. `scheduler_interval` stretches the configured
 * interval by the back-off and saturates, so huge values never wrap. `SchedulerGate::pause` blocks
 * until every `begin` has been matched by `finished` and the download gate has ended its steps.
 */
#include "scheduler/scheduler.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/output.h"
#include "wallpaper/next_info.h"

namespace zarivo {
namespace {

using Duration = runtime::Clock::Duration;
using TimePoint = runtime::Clock::TimePoint;

// Checks for overflow without computing it and clamps instead of wrapping: max − 1 plus 5 gives
// max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Stops at the maximum so the failure count, and with it the back-off, never wraps back to zero.
uint32_t saturating_increment(uint32_t count) {
  return count == std::numeric_limits<uint32_t>::max() ? count : count + 1;
}

// Nothing when the lock is poisoned; the caller then skips the index comparison and leaves the
// switch clock alone.
std::optional<uint64_t> read_current_index(AppState& state) {
  auto index = state.current_index.lock();
  if (index.poisoned()) return std::nullopt;
  return *index;
}

// One half's clock: when it last ran and how often in a row it failed.
struct Half {
  // Set after every run of the half, failed or not, so the back-off counts from the end of the
  // last attempt.
  TimePoint last;
  uint32_t failures = 0;

  // With 60 minutes and 3 failures, the half is due once 66 minutes have passed since `last`.
  bool due(uint64_t minutes, TimePoint now) const {
    return now - last >= scheduler_interval(minutes, failures);
  }
  // Counts a failure; answers the line for standard error.
  std::string failed(std::string_view routine, const std::string& error) {
    // Incremented before the text is built, so the line includes this failure: the first one reads
    // 1 and a back-off of 2 minutes.
    failures = saturating_increment(failures);
    return "Scheduler error (" + std::string(routine) + ", " + std::to_string(failures) +
           " 次连续失败, 退避 " + std::to_string(scheduler_backoff_minutes(failures)) +
           " 分钟): " + error;
  }
};

}  // namespace

// 4 failures give 8 minutes; 15 or more give 30. The product is taken in 64 bits, so a 32-bit
// count cannot overflow it.
uint64_t scheduler_backoff_minutes(uint32_t failures) {
  return std::min<uint64_t>(kBackoffMinutesPerFailure * uint64_t{failures}, kMaxBackoffMinutes);
}

Duration scheduler_interval(uint64_t minutes, uint32_t failures) {
  const uint64_t total = saturating_add(minutes, scheduler_backoff_minutes(failures));
  // The largest whole number of minutes that `Duration` can hold, computed at compile time.
  constexpr uint64_t kLongestMinutes = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::minutes>(Duration::max()).count());
  // A sum at or above it would overflow the conversion below, so the longest duration is answered
  // instead.
  if (total >= kLongestMinutes) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::minutes(static_cast<int64_t>(total)));
}

SchedulerRoutines::Routine automatic_switch(host::AppHandle& app, AppState& state) {
  // `app` and `state` are captured by reference and must outlive every call; the item `next_info`
  // returns is dropped and only its error is kept.
  return [&app, &state]() -> runtime::Task<Result<>> {
    auto item = next_info(app, state, /*auto_switch=*/true);
    if (!item) co_return fail(item.error());
    co_return Result<>{};
  };
}

bool SchedulerGate::pause(std::chrono::milliseconds limit) {
  // One deadline is shared by both waits: with a 30 s limit, if the downloads take 20 s, the
  // routine wait gets the last 10 s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(mutex_);
    // Set before any waiting, so a `begin` from this point on is refused and the set of running
    // routines can only shrink.
    paused_ = true;
  }
  // A refresh that runs meanwhile may start a download run: its steps find the gate paused.
  const bool downloads_ended = downloads_->pause_until(deadline);
  std::unique_lock lock(mutex_);
  // True only if both waits finish before the deadline; on false the gate still stays paused until
  // `resume`.
  return idle_.wait_until(lock, deadline, [this] { return !running_; }) && downloads_ended;
}

void SchedulerGate::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  downloads_->resume();
}

bool SchedulerGate::begin() {
  std::lock_guard lock(mutex_);
  // Refused while paused; `run_scheduler` then skips the whole tick and does not call `finished`.
  if (paused_) return false;
  running_ = true;
  return true;
}

void SchedulerGate::finished() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  // Wakes every `pause` caller waiting on `idle_`; their predicate rereads `running_` under the
  // mutex.
  idle_.notify_all();
}

runtime::Task<void> run_scheduler(host::AppHandle& app, AppState& state, SchedulerRoutines routines,
                                  runtime::Clock& clock, std::shared_ptr<SchedulerGate> gate) {
  co_await clock.sleep(kSchedulerStartDelay);
  // Set to now, so the first tick runs right after the start delay.
  TimePoint next_tick = clock.now();
  // Both halves start with `last` = now: the switch half first fires a full interval later, while
  // the refresh half relies on `first_tick`.
  Half refresh{clock.now()};
  Half switching{clock.now()};
  // Cleared only when a refresh actually runs, so a refresh half switched on later, or a gate
  // paused at start, still refreshes at the first open tick.
  bool first_tick = true;

  for (;;) {
    if (const TimePoint now = clock.now(); next_tick > now) co_await clock.sleep(next_tick - now);

    uint64_t update_minutes = 0;
    uint64_t switch_minutes = 0;
    // On a poisoned config both minutes stay 0, which turns both halves off for this tick.
    bool readable = true;
    {
      auto config = state.config.lock();
      if (config.poisoned()) {
        readable = false;
      } else {
        update_minutes = config->update_interval_minutes;
        switch_minutes = config->wallpaper_switch_interval_minutes;
      }
    }
    if (!readable) output::err("Scheduler error (config): " + std::string(kPoisonedLockText));

    // Paused (a new version takes over): this tick does nothing; the halves stay due.
    const bool open = !gate || gate->begin();
    if (open && update_minutes != 0 && (first_tick || refresh.due(update_minutes, clock.now()))) {
      first_tick = false;
      // Read before the refresh: if the refresh changes the current index, `switching.last`
      // restarts and the next automatic switch waits a full interval.
      const auto old_index = read_current_index(state);
      auto refreshed = co_await routines.refresh();
      if (!refreshed) {
        output::err(refresh.failed("refresh_items", refreshed.error()));
      } else {
        if (refresh.failures != 0) {
          output::out("Scheduler: 连接恢复（之前连续失败 " + std::to_string(refresh.failures) +
                      " 次）");
        }
        refresh.failures = 0;
        if (auto emitted = app.emit("data-updated", "\"refresh\""); !emitted) {
          output::err("Failed to emit data-updated after refresh: " + emitted.error());
        }
        const auto new_index = read_current_index(state);
        if (old_index && new_index && *old_index != *new_index) switching.last = clock.now();
      }
      // Set even on failure, so a failed refresh is retried after the interval plus back-off, not
      // at the next tick.
      refresh.last = clock.now();
    }

    if (open && switch_minutes != 0 && switching.due(switch_minutes, clock.now())) {
      auto switched = co_await routines.switch_wallpaper();
      if (!switched) {
        output::err(switching.failed("next_info", switched.error()));
      } else {
        if (switching.failures != 0) {
          output::out("Scheduler: 壁纸切换恢复（之前连续失败 " +
                      std::to_string(switching.failures) + " 次）");
        }
        switching.failures = 0;
      }
      switching.last = clock.now();
    }

    // Called only after a successful `begin`, so each `begin` gets exactly one `finished`.
    if (open && gate) gate->finished();

    // The next tick on the 10-second grid; ticks that passed during a long tick are skipped.
    next_tick += kSchedulerTick;
    // With ticks at 0 and 10, a tick that ends at 37 leaves `next_tick` at 20: (37 − 20) / 10 + 1
    // = 2 steps give 40, so 20 and 30 are skipped.
    if (const TimePoint now = clock.now(); next_tick <= now) {
      next_tick += kSchedulerTick * ((now - next_tick) / kSchedulerTick + 1);
    }
  }
}

}  // namespace zarivo
