#pragma once
// Blocking work (the cache database, which waits for its lock and for the disk; whole-file
// writes; parsing a large set of documents) runs on threads set aside for it, so that it never
// holds up a worker thread of the runtime and the tasks that worker would run meanwhile.

#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/completion.h"
#include "runtime/runtime.h"

namespace zarivo::runtime {

// The blocking threads of one runtime. When the runtime stops, the work that is running ends
// first; work not yet started is dropped together with the task that waits for it.
class BlockingService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static constexpr std::size_t kThreads = 2;

  explicit BlockingService(asio::execution_context& context);
  asio::thread_pool::executor_type executor();

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::unique_ptr<asio::thread_pool> pool_;
};

// Runs `work()` on a blocking thread and resumes the calling task on its own executor with the
// result. `work` may use what the calling task keeps alive across the call (its locals): the task
// is suspended until the work has ended.
template <class Work>
auto run_blocking(Work work) -> Task<std::invoke_result_t<Work&>> {
  using Value = std::invoke_result_t<Work&>;
  auto& context = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  auto& service = asio::use_service<BlockingService>(context);
  if constexpr (std::is_void_v<Value>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          asio::post(service.executor(),
                     [&work, done = Completion<>(std::move(handler))]() mutable {
                       work();
                       done.post();
                     });
        },
        asio::use_awaitable);
  } else {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Value)>(
        [&](auto handler) {
          asio::post(service.executor(),
                     [&work, done = Completion<Value>(std::move(handler))]() mutable {
                       done.post(work());
                     });
        },
        asio::use_awaitable);
  }
}

}  // namespace zarivo::runtime
