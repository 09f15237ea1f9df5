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
  // Only the tasks own the join, and the join owns this task's handler (its frame): when the
  // runtime drops the tasks unfinished, the join and this frame go with them. A frame that held
  // the join itself would keep itself alive for good.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto join = std::make_shared<Join>();
        join->remaining = tasks.size();
        join->done = Completion<>(std::move(handler));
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
