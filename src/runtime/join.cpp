#include "runtime/join.h"

namespace zarivo::runtime {

Task<void> join_all(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  struct Join {
    std::mutex mutex;
    size_t remaining;
    Completion<> done;
  };
  auto join = std::make_shared<Join>();
  join->remaining = tasks.size();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        {
          std::lock_guard lock(join->mutex);
          join->done = Completion<>(std::move(handler));
        }
        for (auto& task : tasks) {
          asio::co_spawn(executor, std::move(task), [join](std::exception_ptr failure) {
            report_task_failure(failure);
            Completion<> done;
            {
              std::lock_guard lock(join->mutex);
              if (--join->remaining == 0) done = std::move(join->done);
            }
            done.post();
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace zarivo::runtime
