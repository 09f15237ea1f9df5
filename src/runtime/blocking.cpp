#include "runtime/blocking.h"

namespace zarivo::runtime {

asio::execution_context::id BlockingService::id;

BlockingService::BlockingService(asio::execution_context& context)
    : asio::execution_context::service(context) {
  pool_ = std::make_unique<asio::thread_pool>(kThreads);
}

asio::thread_pool::executor_type BlockingService::executor() {
  std::lock_guard lock(mutex_);
  return pool_->get_executor();
}

void BlockingService::shutdown() {
  std::unique_ptr<asio::thread_pool> pool;
  {
    std::lock_guard lock(mutex_);
    if (!pool_) return;
    pool_->stop();
    pool = std::move(pool_);
  }
  pool->join();
  // Destroying the pool drops the work that never started, and with it the waiting tasks.
}

}  // namespace zarivo::runtime
