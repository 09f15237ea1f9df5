#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/blocking.h"
#include "runtime/clock.h"
#include "runtime/eventually.h"
#include "runtime/join.h"
#include "runtime/permits.h"
#include "support/capture_output.h"

namespace zarivo::runtime {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

TEST(Runtime, SleepingTasksLetOthersRunOnTheSameThread) {
  // On one worker thread, a sleep that blocked the thread would make the tasks finish in the order
  // they were spawned; suspended sleeps finish in the order of their durations.
  Runtime runtime(1);
  std::mutex mutex;
  std::vector<int> finished;
  std::atomic<int> remaining = 4;
  // Coroutine lambdas take what they use as parameters: captures die with the closure object.
  auto task = [](int ms, std::mutex& mutex, std::vector<int>& finished,
                 std::atomic<int>& remaining) -> Task<void> {
    co_await sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard lock(mutex);
    finished.push_back(ms);
    --remaining;
  };
  for (int ms : {400, 300, 200, 100}) runtime.spawn(task(ms, mutex, finished, remaining));
  ASSERT_TRUE(eventually([&] { return remaining == 0; }));
  EXPECT_EQ(finished, (std::vector<int>{100, 200, 300, 400}));
}

TEST(Runtime, ManySleepersOnTwoThreadsHoldNoThread) {
  Runtime runtime(2);
  std::atomic<int> sleeping = 0;
  auto task = [](std::atomic<int>& sleeping) -> Task<void> {
    ++sleeping;
    co_await sleep_for(1h);
  };
  for (int i = 0; i < 40; ++i) runtime.spawn(task(sleeping));
  // Sleeps that blocked their thread would let two of the forty start, and nothing else run.
  ASSERT_TRUE(eventually([&] { return sleeping == 40; }));
  EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 1; }()), 1);
}

TEST(Runtime, BlockOnReturnsTheResultAndRethrows) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.block_on([]() -> Task<int> {
    co_await sleep_for(1ms);
    co_return 42;
  }()),
            42);
  EXPECT_THROW(runtime.block_on([]() -> Task<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("boom");
  }()),
               std::runtime_error);
}

TEST(Runtime, ExceptionEscapingADetachedTaskIsPrintedAndTheRuntimeGoesOn) {
  testing::CaptureOutput output;
  Runtime runtime(1);
  runtime.spawn([]() -> Task<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("lost connection");
  }());
  ASSERT_TRUE(eventually([&] { return !output.err().empty(); }));
  EXPECT_EQ(output.err(), std::vector<std::string>{"Background task failed: lost connection"});
  EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 7; }()), 7);
}

TEST(Runtime, StoppingDropsSuspendedTasksWithoutResumingThem) {
  auto guard = std::make_shared<int>(0);
  std::atomic<bool> resumed = false;
  auto started = std::chrono::steady_clock::now();
  {
    Runtime runtime(2);
    runtime.spawn(
        [](std::shared_ptr<int> /*held by the frame*/, std::atomic<bool>& flag) -> Task<void> {
          co_await sleep_for(1h);
          flag = true;
        }(guard, resumed));
    ASSERT_TRUE(eventually([&] { return guard.use_count() == 2; }));
  }
  EXPECT_FALSE(resumed);
  EXPECT_EQ(guard.use_count(), 1);  // the task's frame was destroyed
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30min);
}

// A task waiting for others (the downloads wait for their workers) ends with them when the runtime
// stops: neither its frame nor theirs is left behind.
TEST(Runtime, StoppingEndsATaskThatWaitsForOthers) {
  auto guard = std::make_shared<int>(0);
  std::atomic<int> children_started = 0;
  std::atomic<bool> resumed = false;
  Runtime runtime(2);
  auto child = [](std::shared_ptr<int>, std::atomic<int>& started) -> Task<void> {
    ++started;
    co_await sleep_for(1h);
  };
  auto parent = [&](std::shared_ptr<int> held) -> Task<void> {
    std::vector<Task<void>> children;
    for (int i = 0; i < 3; ++i) children.push_back(child(held, children_started));
    co_await join_all(std::move(children));
    resumed = true;
  };
  runtime.spawn(parent(guard));
  ASSERT_TRUE(eventually([&] { return children_started == 3; }));
  runtime.stop();
  EXPECT_FALSE(resumed);
  EXPECT_EQ(guard.use_count(), 1);  // every frame that held it is gone
}

TEST(Runtime, JoinAllResumesWhenTheLastTaskEnds) {
  Runtime runtime(2);
  std::atomic<int> ended = 0;
  auto child = [](std::chrono::milliseconds wait, std::atomic<int>& ended) -> Task<void> {
    co_await sleep_for(wait);
    ++ended;
  };
  runtime.block_on([&]() -> Task<void> {
    std::vector<Task<void>> children;
    for (int ms : {30, 1, 10}) children.push_back(child(std::chrono::milliseconds(ms), ended));
    co_await join_all(std::move(children));
    EXPECT_EQ(ended, 3);
  }());
}

// Blocking work (the database waiting for its lock) leaves the runtime's only worker free: here
// the work can only end because another task runs on that worker meanwhile.
TEST(RunBlocking, WorkWaitsOffTheWorkersAndResumesWithItsResult) {
  Runtime runtime(1);
  std::atomic<bool> other_task_ran = false;
  std::promise<std::thread::id> worker;
  runtime.spawn([](std::promise<std::thread::id>& worker) -> Task<void> {
    worker.set_value(std::this_thread::get_id());
    co_return;
  }(worker));
  const auto worker_id = worker.get_future().get();
  const auto answer = runtime.block_on([&]() -> Task<int> {
    runtime.spawn([](std::atomic<bool>& ran) -> Task<void> {
      ran = true;
      co_return;
    }(other_task_ran));
    const auto [value, thread] = co_await run_blocking([&] {
      while (!other_task_ran) std::this_thread::yield();
      return std::pair(42, std::this_thread::get_id());
    });
    EXPECT_NE(thread, worker_id);
    EXPECT_EQ(std::this_thread::get_id(), worker_id);  // resumed on the runtime
    co_await run_blocking([] {});                      // also for work without a result
    co_return value;
  }());
  EXPECT_EQ(answer, 42);
}

// The threads of the process, as /proc lists them.
size_t process_threads() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// The blocking threads are running when the runtime's first blocking work comes: they start with
// the workers, and end with them.
TEST(RunBlocking, TheBlockingThreadsStartAndEndWithTheRuntime) {
  const size_t before = process_threads();
  {
    Runtime runtime(1);
    EXPECT_EQ(process_threads(), before + 1 + BlockingService::kThreads);
    EXPECT_EQ(runtime.block_on(
                  []() -> Task<int> { co_return co_await run_blocking([] { return 7; }); }()),
              7);
    EXPECT_EQ(process_threads(), before + 1 + BlockingService::kThreads);
  }
  ASSERT_TRUE(eventually([&] { return process_threads() == before; }));
}

// Stopping ends a task whose blocking work is running (once the work ends) or still waits for a
// blocking thread (at once), without resuming either.
TEST(RunBlocking, StoppingEndsTasksWaitingForBlockingWork) {
  auto guard = std::make_shared<int>(0);
  std::atomic<int> running = 0;
  std::atomic<bool> release = false, resumed = false;
  Runtime runtime(1);
  auto task = [&](std::shared_ptr<int>) -> Task<void> {
    co_await run_blocking([&] {
      ++running;
      while (!release) std::this_thread::yield();
    });
    resumed = true;
  };
  // More tasks than blocking threads, so that some wait their turn.
  for (std::size_t i = 0; i < BlockingService::kThreads + 2; ++i) runtime.spawn(task(guard));
  ASSERT_TRUE(eventually([&] { return running == int(BlockingService::kThreads); }));
  // The work ends only once the runtime has been told to stop, so no worker is left to resume a
  // task. (The context is read through a reference taken now: `stop` lets go of it at the end.)
  asio::io_context& context = runtime.context();
  std::thread releaser([&] {
    EXPECT_TRUE(eventually([&] { return context.stopped(); }));
    release = true;
  });
  runtime.stop();
  releaser.join();
  EXPECT_FALSE(resumed);
  EXPECT_EQ(guard.use_count(), 1);
}

TEST(Permits, AtMostTheCountHoldOneAndWaitersGetTheirsInOrder) {
  Runtime runtime(1);  // one worker runs the tasks in the order they were spawned
  Permits permits(2);
  std::mutex mutex;
  std::vector<int> got;
  std::atomic<int> holding = 0, most = 0;
  std::vector<std::promise<void>> finish(5);
  auto task = [&](int id, std::shared_future<void> finished) -> Task<void> {
    auto permit = co_await acquire_permit(permits);
    {
      std::lock_guard lock(mutex);
      got.push_back(id);
    }
    most = std::max(most.load(), ++holding);
    while (finished.wait_for(0s) != std::future_status::ready) co_await sleep_for(1ms);
    --holding;
  };
  for (int id = 0; id < 5; ++id) runtime.spawn(task(id, finish[id].get_future().share()));
  ASSERT_TRUE(eventually([&] { return holding == 2; }));
  for (int id = 4; id >= 0; --id) finish[id].set_value();  // the holders end last
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return got.size() == 5 && holding == 0;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(most, 2);
}

// A task that owns the permits and waits for tasks that wait for a permit ends with them when the
// runtime stops (the downloads' run and its workers).
TEST(Permits, StoppingEndsTasksWaitingForAPermit) {
  auto guard = std::make_shared<int>(0);
  std::atomic<int> waiting = 0;
  Runtime runtime(2);
  runtime.spawn([](std::shared_ptr<int> held, std::atomic<int>& waiting) -> Task<void> {
    Permits permits(1);
    auto worker = [&](std::shared_ptr<int>) -> Task<void> {
      ++waiting;
      auto permit = co_await acquire_permit(permits);
      co_await sleep_for(1h);
    };
    std::vector<Task<void>> workers;
    for (int i = 0; i < 3; ++i) workers.push_back(worker(held));
    co_await join_all(std::move(workers));
  }(guard, waiting));
  ASSERT_TRUE(eventually([&] { return waiting == 3; }));
  runtime.stop();
  EXPECT_EQ(guard.use_count(), 1);
}

TEST(ManualClock, SleepersWakeOnlyWhenVirtualTimeReachesThem) {
  Runtime runtime(2);
  ManualClock clock;
  std::atomic<int> woken = 0;
  auto sleeper = [&](Clock::Duration duration) -> Task<void> {
    co_await clock.sleep(duration);
    ++woken;
  };
  runtime.spawn(sleeper(10s));
  runtime.spawn(sleeper(20s));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));

  auto start = clock.now();
  clock.advance(9s);
  EXPECT_EQ(clock.sleepers(), 2u);  // nobody was due, so nobody left the clock
  EXPECT_EQ(woken, 0);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return woken == 1; }));
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return woken == 2; }));
  EXPECT_EQ(clock.now() - start, 20s);
  EXPECT_EQ(clock.sleepers(), 0u);

  // A sleep of no time returns without advancing.
  runtime.block_on(clock.sleep(0s));
}

TEST(ManualClock, ClosingEndsEverySleeperAndEverySleepAfter) {
  Runtime runtime(2);
  ManualClock clock;
  std::atomic<int> ended = 0;
  std::atomic<int> resumed = 0;
  struct CountsItsEnd {
    std::atomic<int>* ended;
    ~CountsItsEnd() { ++*ended; }
  };
  // A task that sleeps forever in a loop, as a scheduler does.
  auto loop = [&]() -> Task<void> {
    CountsItsEnd end{&ended};
    for (;;) {
      co_await clock.sleep(1s);
      ++resumed;
    }
  };
  runtime.spawn(loop());
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.close();
  EXPECT_EQ(clock.sleepers(), 0u);
  ASSERT_TRUE(eventually([&] { return ended == 1; }));

  runtime.spawn(loop());
  ASSERT_TRUE(eventually([&] { return ended == 2; }));
  clock.advance(10s);
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(SteadyClock, SleepsForRealTime) {
  Runtime runtime(1);
  Clock& clock = steady_clock();
  auto before = clock.now();
  runtime.block_on(clock.sleep(30ms));
  EXPECT_GE(clock.now() - before, 30ms);
}

}  // namespace
}  // namespace zarivo::runtime
