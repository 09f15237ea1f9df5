/*
 * Counts permits for tasks. acquire takes one at once, or suspends with its handler queued in
 * waiting_. release hands the permit straight to the oldest waiter and raises available_ only when
 * none is waiting. A per-runtime Service records each Permits that has queued a waiter, so that
 * its shutdown can drop the waiters. A Permits registers itself on its first wait and deregisters
 * in its destructor. The lock order is the Service mutex, then the Permits mutex.
 */
#include "runtime/permits.h"

#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <vector>

namespace zarivo::runtime {

// Knows every Permits with waiting tasks on one runtime, to drop those tasks when it stops.
class Permits::Service final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Service(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(Permits* permits) {
    std::lock_guard lock(mutex_);
    registered_.insert(permits);
  }
  void remove(Permits* permits) {
    std::lock_guard lock(mutex_);
    registered_.erase(permits);
  }

 private:
  void shutdown() override {
    // All waiters are taken out first, while every Permits still lives; dropping them may end the
    // tasks that own some of those Permits.
    std::vector<Completion<>> dropped;
    {
      std::lock_guard lock(mutex_);
      for (Permits* permits : registered_) {
        std::lock_guard permits_lock(permits->mutex_);
        for (auto& waiter : permits->waiting_) dropped.push_back(std::move(waiter));
        permits->waiting_.clear();
        // Clearing service_ makes the destructor of this Permits skip remove, even though the
        // Service may already be gone.
        permits->service_ = nullptr;
      }
      registered_.clear();
    }
    // The waiters are destroyed only after both locks are released. Any Permits destroyed as a
    // result sees service_ null and does not call back into this Service.
    dropped.clear();
  }

  std::mutex mutex_;
  std::set<Permits*> registered_;
};

asio::execution_context::id Permits::Service::id;

Permits::Permits(std::size_t count) : available_(count) {}

Permits::~Permits() {
  Service* service;
  {
    std::lock_guard lock(mutex_);
    service = service_;
  }
  // The Permits lock is released before remove, which takes the Service lock, so the two locks are
  // never taken in the reverse order.
  if (service != nullptr) service->remove(this);
}

Task<void> Permits::acquire() {
  {
    std::lock_guard lock(mutex_);
    // The fast path takes a permit without suspending or looking up the Service.
    if (available_ > 0) {
      --available_;
      co_return;
    }
  }
  auto& context = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  auto& service = asio::use_service<Service>(context);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        Completion<> waiter(std::move(handler));
        bool registering = false;
        {
          std::lock_guard lock(mutex_);
          // The waiter then stays filled, and the post below resumes the task at once.
          if (available_ > 0) {  // released meanwhile
            --available_;
          } else {
            waiting_.push_back(std::move(waiter));
            // Only the first wait after construction or after a shutdown registers; service_ stays
            // set when the queue drains, so the Permits remains registered until it is destroyed.
            registering = service_ == nullptr;
            service_ = &service;
          }
        }
        if (registering) service.add(this);
        waiter.post();  // nothing when it was queued
      },
      asio::use_awaitable);
}

void Permits::release() {
  Completion<> next;
  {
    std::lock_guard lock(mutex_);
    // Handing the permit over directly keeps available_ at 0, so a task calling acquire meanwhile
    // cannot take it ahead of the queued ones.
    if (waiting_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next.post();
}

Task<PermitGuard> acquire_permit(Permits& permits) {
  co_await permits.acquire();
  co_return PermitGuard(permits);
}

}  // namespace zarivo::runtime
