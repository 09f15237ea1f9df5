/*
 * SteadyClock passes its calls to std::chrono::steady_clock and sleep_for. ManualClock keeps a
 * virtual now_ and a list of sleepers, each holding a Completion. sleep queues a sleeper, advance
 * moves time and posts the sleepers that are due, and close drops them all. Every member works
 * under mutex_, and completions are posted or destroyed only after it is released.
 */
#include "runtime/clock.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace zarivo::runtime {

Clock::TimePoint SteadyClock::now() const { return std::chrono::steady_clock::now(); }

Task<void> SteadyClock::sleep(Duration duration) { return sleep_for(duration); }

Clock& steady_clock() {
  // A function-local static, created on the first call with thread-safe initialisation.
  static SteadyClock clock;
  return clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Task<void> ManualClock::sleep(Duration duration) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, duration](auto handler) {
        Completion<> completion(std::move(handler));
        {
          std::lock_guard lock(mutex_);
          if (closed_) return;  // dropped once the lock is released
          // A zero or negative duration completes at once without being queued, so sleep(0)
          // resumes with no advance.
          if (duration > Duration::zero()) {
            sleepers_.push_back({now_ + duration, std::move(completion)});
            return;
          }
        }
        completion.post();
      },
      asio::use_awaitable);
}

void ManualClock::advance(Duration duration) {
  std::vector<Completion<>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += duration;
    std::erase_if(sleepers_, [&](Sleeper& sleeper) {
      // A wake-up time equal to now_ counts as due: sleep(5s) followed by advance(5s) wakes the
      // sleeper.
      if (sleeper.wake_at > now_) return false;
      due.push_back(std::move(sleeper.completion));
      return true;
    });
  }
  for (auto& completion : due) completion.post();
}

void ManualClock::close() {
  std::vector<Sleeper> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The swapped-out sleepers are destroyed when `dropped` goes out of scope, after the lock is
    // released, and so are their coroutine frames.
    dropped.swap(sleepers_);
  }
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

}  // namespace zarivo::runtime
