#include "runtime/runtime.h"

#include <algorithm>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/output.h"
#include "runtime/blocking.h"

namespace zarivo::runtime {

void report_task_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    output::err(std::string("Background task failed: ") + error.what());
  } catch (...) {
    output::err("Background task failed: unknown exception");
  }
}

void spawn(const Executor& executor, Task<void> task) {
  asio::co_spawn(executor, std::move(task), report_task_failure);
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Runtime::Runtime(std::size_t worker_threads)
    : context_(std::make_unique<asio::io_context>()), work_(asio::make_work_guard(*context_)) {
  // The blocking threads start with the workers, so that the first blocking work finds them
  // running instead of waiting for them to start.
  (void)asio::use_service<BlockingService>(*context_);
  worker_threads = std::max<std::size_t>(worker_threads, 1);
  threads_.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    threads_.emplace_back([context = context_.get()] { context->run(); });
    worker_ids_.push_back(threads_.back().get_id());
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (!context_) return;
  work_.reset();
  context_->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // Destroying the context shuts its services down: queued handlers, timers and the HTTP engine's
  // transfers are dropped, and with them the frames of the tasks that waited for them.
  context_.reset();
}

void Runtime::check_not_worker() const {
  if (std::find(worker_ids_.begin(), worker_ids_.end(), std::this_thread::get_id()) !=
      worker_ids_.end()) {
    output::err("Runtime::block_on called from a worker thread of the same runtime");
    std::abort();
  }
}

}  // namespace zarivo::runtime
