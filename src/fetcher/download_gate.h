#pragma once
// Holds the background downloads back while the program hands over to a new version: while the
// gate is paused no download step starts (the steps wait as suspended tasks, none is dropped),
// and the pause answers once the steps under way have ended. The program keeps one gate in its
// managed state, where the download runs find it. Shared by threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "runtime/permits.h"
#include "runtime/runtime.h"

namespace zarivo {

class DownloadGate {
 public:
  // A step under way; it counts as running until its pass goes. An empty pass counts nothing.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept = default;
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class DownloadGate;
    explicit Pass(std::shared_ptr<DownloadGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<DownloadGate> gate_;
  };

  // Waits (suspended, not blocking a thread) while `gate` is paused, then answers the pass of one
  // step; an empty pass at once when there is no gate.
  static runtime::Task<Pass> enter(std::shared_ptr<DownloadGate> gate);

  // From now on no step starts; answers once none runs, or at `deadline` (false then). Blocks the
  // calling thread, which must not be one of the runtime's.
  bool pause_until(std::chrono::steady_clock::time_point deadline);
  // The steps that waited go on, in the order they came.
  void resume();

  // How many steps wait for the gate to open now.
  std::size_t waiting() const;

 private:
  void leave();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool paused_ = false;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;  // steps that wait for a permit of `reopened_`
  runtime::Permits reopened_{0};
};

}  // namespace zarivo
