#include "fetcher/download_gate.h"

#include <utility>

namespace zarivo {

DownloadGate::Pass::~Pass() {
  if (gate_) gate_->leave();
}

runtime::Task<DownloadGate::Pass> DownloadGate::enter(std::shared_ptr<DownloadGate> gate) {
  if (!gate) co_return Pass();
  for (;;) {
    bool admitted = false;
    {
      std::lock_guard lock(gate->mutex_);
      if (!gate->paused_) {
        ++gate->running_;
        admitted = true;
      } else {
        ++gate->waiting_;
      }
    }
    if (admitted) co_return Pass(std::move(gate));
    // A resume between the count above and this wait has left its permit: nothing is missed. The
    // gate may be paused again by the time the permit comes, so it is looked at once more.
    co_await gate->reopened_.acquire();
  }
}

bool DownloadGate::pause_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  paused_ = true;
  return idle_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

void DownloadGate::resume() {
  std::size_t waiting;
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
    waiting = std::exchange(waiting_, 0);
  }
  for (std::size_t i = 0; i < waiting; ++i) reopened_.release();
}

std::size_t DownloadGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void DownloadGate::leave() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  idle_.notify_all();
}

}  // namespace zarivo
