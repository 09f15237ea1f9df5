#pragma once
// The hand-off to the GTK main thread. `post` queues work to the default main context in order;
// `query` runs a function on the main thread and waits for its result (at once when called there,
// so the main thread never waits for itself). After `close` (the event loop has ended) queued
// work is dropped and waiting queries fail.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/result.h"

namespace zarivo::host {

// The text a window operation fails with once the event loop has ended.
inline constexpr const char* kLoopEndedText = "the event loop has ended";

class MainQueue {
 public:
  // The calling thread is the main thread.
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Queues `task`; it runs on the main thread later, after everything queued before it.
  void post(std::function<void()> task);
  // On the main thread: runs `task` at once. Elsewhere: posts it.
  void run_or_post(std::function<void()> task);

  // Runs `task` on the main thread and gives back its result.
  template <class T>
  Result<T> query(std::function<Result<T>()> task) {
    if (on_main_thread()) return task();
    auto slot = std::make_shared<Slot<T>>();
    auto pending = std::make_shared<Pending<T>>(slot, std::move(task));
    post([pending] { pending->run(); });
    pending.reset();
    return slot->wait();
  }

  // The loop has ended: drops what is queued and refuses what comes.
  void close();
  bool closed();

 private:
  template <class T>
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<T>> value;
    void set(Result<T> result) {
      std::lock_guard lock(mutex);
      value = std::move(result);
      ready.notify_all();
    }
    Result<T> wait() {
      std::unique_lock lock(mutex);
      ready.wait(lock, [this] { return value.has_value(); });
      return std::move(*value);
    }
  };

  // Runs the task once; a task dropped unrun (the loop ended) fails its query.
  template <class T>
  struct Pending {
    Pending(std::shared_ptr<Slot<T>> s, std::function<Result<T>()> t)
        : slot(std::move(s)), task(std::move(t)) {}
    ~Pending() {
      if (task) slot->set(fail(kLoopEndedText));
    }
    void run() {
      auto once = std::move(task);
      task = nullptr;
      slot->set(once());
    }
    std::shared_ptr<Slot<T>> slot;
    std::function<Result<T>()> task;
  };

  static int drain(void* self);
  void run_queued();

  std::thread::id main_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
  unsigned source_ = 0;
};

}  // namespace zarivo::host
