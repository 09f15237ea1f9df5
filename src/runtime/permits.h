#pragma once
// A counted limit for tasks (at most N downloads in flight): `acquire` suspends the task, never
// the thread, until a permit is free; waiting tasks get theirs in the order they asked.
//
// When the runtime stops, tasks still waiting for a permit are ended with the others: the runtime
// drops them, so a task that owns the permits and waits for its own waiting tasks does not keep
// itself alive.

#include <asio/execution_context.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>

#include "runtime/completion.h"
#include "runtime/runtime.h"

namespace zarivo::runtime {

class Permits {
 public:
  explicit Permits(std::size_t count);
  ~Permits();
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  Task<void> acquire();
  // Gives the permit to the first waiting task, or back to the count.
  void release();

  class Service;

 private:
  friend class Service;

  std::mutex mutex_;
  std::size_t available_;
  std::deque<Completion<>> waiting_;
  Service* service_ = nullptr;  // the runtime's, from the first task that had to wait
};

// Held by a `Permits::acquire`d permit until it goes out of scope.
class PermitGuard {
 public:
  explicit PermitGuard(Permits& permits) : permits_(&permits) {}
  PermitGuard(PermitGuard&& other) noexcept : permits_(std::exchange(other.permits_, nullptr)) {}
  PermitGuard& operator=(PermitGuard&&) = delete;
  ~PermitGuard() { release(); }
  void release() {
    if (permits_ != nullptr) std::exchange(permits_, nullptr)->release();
  }

 private:
  Permits* permits_;
};

// Acquires a permit and answers its guard.
Task<PermitGuard> acquire_permit(Permits& permits);

}  // namespace zarivo::runtime
