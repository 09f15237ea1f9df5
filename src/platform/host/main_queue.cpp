/*
 * Queues tasks for the GTK main thread with at most one idle source pending at a time; scheduled_
 * and source_, guarded by mutex_, tie the queue to that source so that close can remove it.
 */
#include "platform/host/main_queue.h"

#include <glib.h>

namespace zarivo::host {

MainQueue::MainQueue() : main_thread_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() { close(); }

void MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  tasks_.push_back(std::move(task));
  if (scheduled_) return;
  scheduled_ = true;
  // The idle callback holds the raw this pointer, which is why close, also run by the destructor,
  // removes any pending source.
  source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
}

void MainQueue::run_or_post(std::function<void()> task) {
  if (on_main_thread())
    task();
  else
    post(std::move(task));
}

int MainQueue::drain(void* self) {
  static_cast<MainQueue*>(self)->run_queued();
  // The source runs once; the next post after this batch adds a fresh one.
  return G_SOURCE_REMOVE;
}

void MainQueue::run_queued() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    scheduled_ = false;
    source_ = 0;
  }
  // Tasks queued by these run in the next round, after them.
  for (auto& task : batch) task();
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    scheduled_ = false;
  }
  // Destroyed outside the lock: a dropped query settles its waiter here.
}

bool MainQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace zarivo::host
