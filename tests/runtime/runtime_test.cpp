#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/eventually.h"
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

TEST(Runtime, ManySleepersOnTwoThreadsFinishInAboutTheLongestSleep) {
  Runtime runtime(2);
  std::atomic<int> remaining = 40;
  auto started = std::chrono::steady_clock::now();
  auto task = [](std::atomic<int>& remaining) -> Task<void> {
    co_await sleep_for(200ms);
    --remaining;
  };
  for (int i = 0; i < 40; ++i) runtime.spawn(task(remaining));
  ASSERT_TRUE(eventually([&] { return remaining == 0; }));
  // Blocking sleeps would need 40 * 200 ms / 2 threads = 4 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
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
  std::this_thread::sleep_for(20ms);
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

TEST(SteadyClock, SleepsForRealTime) {
  Runtime runtime(1);
  Clock& clock = steady_clock();
  auto before = clock.now();
  runtime.block_on(clock.sleep(30ms));
  EXPECT_GE(clock.now() - before, 30ms);
}

}  // namespace
}  // namespace zarivo::runtime
