#pragma once
// The asynchronous runtime: standalone Asio with C++20 coroutines on a small pool of worker
// threads. Tasks are `Task<T>` coroutines; they suspend on timers and I/O and never block a worker
// thread. Never hold a lock across a `co_await`.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zarivo::runtime {

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// Prints an exception that escaped a task ("Background task failed: <what>"); nothing for none.
void report_task_failure(std::exception_ptr failure);

// Starts `task` on `executor` as a detached task that nobody awaits. An exception escaping it is
// printed to standard error ("Background task failed: <what>") and goes no further.
void spawn(const Executor& executor, Task<void> task);

// Suspends the calling task for `duration` on a steady timer; the worker thread runs other tasks
// meanwhile. A duration of zero or less still yields once.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

class Runtime {
 public:
  // Starts `worker_threads` (at least 1) threads that run the tasks until `stop`.
  explicit Runtime(std::size_t worker_threads = 2);
  // Stops the runtime (see `stop`).
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Valid until `stop`.
  Executor executor() { return context_->get_executor(); }
  asio::io_context& context() { return *context_; }
  std::size_t worker_threads() const { return threads_.size(); }

  void spawn(Task<void> task) { runtime::spawn(executor(), std::move(task)); }

  // Runs `task` on the runtime and waits for its result on the calling thread, which must not be
  // one of the runtime's workers (that would wait for itself). For tests and the program's entry
  // point; an exception escaping the task is rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    check_not_worker();
    return asio::co_spawn(*context_, std::move(task), asio::use_future).get();
  }

  // Lets the workers finish the handler they are running, joins them, and ends every task still
  // pending: its frame is destroyed without resuming, whatever it waits for (a timer, a request,
  // other tasks), so nothing it owns outlives this call. Idempotent.
  void stop();

 private:
  void check_not_worker() const;

  std::unique_ptr<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> worker_ids_;
};

}  // namespace zarivo::runtime
