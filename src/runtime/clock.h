#pragma once
// The clock that waiting code is given, so that tests can run it in virtual time.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "runtime/completion.h"
#include "runtime/runtime.h"

namespace zarivo::runtime {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Suspends the calling task (never the thread) until `duration` has passed on this clock.
  virtual Task<void> sleep(Duration duration) = 0;
};

// The real clock: std::chrono::steady_clock and steady timers.
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override;
  Task<void> sleep(Duration duration) override;
};

// The process's real clock.
Clock& steady_clock();

// Virtual time for tests: `now` moves only through `advance`, which resumes every sleeper whose
// wake-up time has come (on the sleeper's own executor).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{});

  TimePoint now() const override;
  Task<void> sleep(Duration duration) override;

  void advance(Duration duration);
  // Ends the clock's use before the runtime its sleepers run on goes: every sleeper is dropped
  // unresumed (its task ends), and so is every sleep asked afterwards.
  void close();
  // Number of tasks currently sleeping on this clock (lets a test wait until a task went to sleep).
  std::size_t sleepers() const;

 private:
  struct Sleeper {
    TimePoint wake_at;
    Completion<> completion;
  };

  mutable std::mutex mutex_;
  TimePoint now_;
  bool closed_ = false;
  std::vector<Sleeper> sleepers_;
};

}  // namespace zarivo::runtime
