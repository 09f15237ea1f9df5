// The scheduler in virtual time: hours of schedule run in milliseconds on a manual clock, with
// stub routines that record when they ran.

#include "scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host/headless_app.h"
#include "support/capture_output.h"
#include "support/poison.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A stub routine: answers its scripted results (then success) and records the virtual second at
// which each call began.
struct Stub {
  // Results are taken from the front, one per call; once the script is empty every further call
  // succeeds, which is how the failure tests recover.
  std::deque<Result<>> script;
  std::function<void()> during;  // runs inside each call
  std::vector<int64_t> calls;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // Whole virtual seconds of the manual clock since its epoch, the unit in which every expected
  // instant below is written.
  int64_t now_seconds() const {
    return std::chrono::duration_cast<seconds>(clock_.now().time_since_epoch()).count();
  }

  // The instant is recorded and `during` runs under `mutex_`, so a `during` that blocks keeps the
  // runtime's only worker inside the call.
  SchedulerRoutines::Routine routine(Stub& stub) {
    return [this, &stub]() -> runtime::Task<Result<>> {
      std::lock_guard lock(mutex_);
      stub.calls.push_back(now_seconds());
      if (stub.during) stub.during();
      if (stub.script.empty()) co_return Result<>{};
      auto result = std::move(stub.script.front());
      stub.script.pop_front();
      co_return result;
    };
  }

  // Zero minutes turns that half off: with `configure(5, 0)` the switch stub is never called.
  void configure(uint64_t update, uint64_t switching) {
    auto config = state_.config.lock();
    config->update_interval_minutes = update;
    config->wallpaper_switch_interval_minutes = switching;
  }

  // Returns only once the scheduler first sleeps on the clock, so no advance can come before the
  // scheduler is waiting on it.
  void start(std::shared_ptr<SchedulerGate> gate = nullptr) {
    runtime_.spawn(
        run_scheduler(app_, state_, {routine(refresh_), routine(switch_)}, clock_, gate));
    wait_until_asleep();
  }

  // Waits (in real time, bounded) until the scheduler sleeps on the clock again.
  void wait_until_asleep() {
    // Bounded by a count of yields rather than by time; if the scheduler never sleeps again, the
    // ASSERT fails the test but returns only from this helper.
    for (int i = 0; i < 200000 && clock_.sleepers() != 1; ++i) std::this_thread::yield();
    ASSERT_EQ(clock_.sleepers(), 1u);
  }

  // Moves virtual time to `second` one second at a time, letting every due tick run to its end.
  void run_until(int64_t second) {
    // One second at a time, so each due instant is reached exactly and its tick ends before time
    // moves on.
    while (now_seconds() < second) {
      clock_.advance(seconds(1));
      wait_until_asleep();
    }
  }

  // Guards the stubs' records, which the runtime's worker writes and the test thread reads.
  std::mutex mutex_;
  Stub refresh_;
  Stub switch_;
  testing::TempDir data_;
  AppState state_;
  host::HeadlessApp app_{data_.path()};
  testing::CaptureOutput output_;
  // Declared after everything the scheduler's frame refers to: members are destroyed in reverse
  // order, so the runtime goes while app, state and stubs still exist.
  runtime::Runtime runtime_{1};
  runtime::ManualClock clock_;  // dropped first: the sleeping scheduler goes with it
};

// Instants from `first` to `until` inclusive, `step` apart: every(5, 300, 3600) is 5, 305, …,
// 3305.
std::vector<int64_t> every(int64_t first, int64_t step, int64_t until) {
  std::vector<int64_t> times;
  for (int64_t t = first; t <= until; t += step) times.push_back(t);
  return times;
}

TEST_F(SchedulerTest, RefreshesAtOnceThenOnBothIntervals) {
  configure(5, 3);
  start();
  run_until(3600);
  EXPECT_THAT(refresh_.calls, ElementsAreArray(every(5, 300, 3600)));
  // Switching counts from the first tick too: 5 + 180 s = 185, then every 180 s.
  EXPECT_THAT(switch_.calls, ElementsAreArray(every(185, 180, 3600)));
  // One "refresh" per successful refresh, beside the refresh's own.
  EXPECT_EQ(app_.events(), std::vector<host::EmittedEvent>(refresh_.calls.size(),
                                                           {"data-updated", "\"refresh\""}));
  EXPECT_THAT(output_.out(), IsEmpty());
  EXPECT_THAT(output_.err(), IsEmpty());
}

TEST_F(SchedulerTest, APausedSchedulerRunsNothingUntilItResumes) {
  configure(5, 3);
  auto gate = std::make_shared<SchedulerGate>();
  start(gate);
  // By 600 the refresh has run at 5 and 305 and the switch at 185, 365 and 545; the pause then
  // holds back the refresh due at 605 and the switch due at 725.
  run_until(600);
  ASSERT_TRUE(gate->pause(seconds(0)));  // asleep: nothing runs
  run_until(3000);
  EXPECT_THAT(refresh_.calls, ElementsAre(5, 305));
  EXPECT_THAT(switch_.calls, ElementsAre(185, 365, 545));
  // Resumed, the halves that came due meanwhile run at the next tick.
  gate->resume();
  run_until(3010);
  EXPECT_THAT(refresh_.calls, ElementsAre(5, 305, 3005));
  EXPECT_THAT(switch_.calls, ElementsAre(185, 365, 545, 3005));
}

TEST_F(SchedulerTest, APauseWaitsForTheRoutineThatRuns) {
  configure(5, 0);
  std::mutex step;
  std::condition_variable changed;
  bool inside = false, released = false;
  // Blocks the refresh on the runtime's only worker until the test releases it, so the gate is
  // probed while a routine is inside.
  refresh_.during = [&] {
    std::unique_lock lock(step);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  auto gate = std::make_shared<SchedulerGate>();
  runtime_.spawn(run_scheduler(app_, state_, {routine(refresh_), routine(switch_)}, clock_, gate));
  wait_until_asleep();
  // Reaches the first refresh instant, where the refresh stops inside `during`.
  clock_.advance(seconds(5));
  {
    std::unique_lock lock(step);
    ASSERT_TRUE(changed.wait_for(lock, seconds(60), [&] { return inside; }));
  }
  // The refresh runs: a pause does not end before it.
  EXPECT_FALSE(gate->pause(std::chrono::milliseconds(50)));
  // Released from another thread: whether that runs before or during the next pause, the pause
  // answers only once the refresh has returned.
  std::thread release([&] {
    std::lock_guard lock(step);
    released = true;
    changed.notify_all();
  });
  EXPECT_TRUE(gate->pause(seconds(60)));
  release.join();
  wait_until_asleep();
}

TEST_F(SchedulerTest, IntervalsCountFromTheEndOfTheAttempt) {
  configure(5, 3);
  // Advancing from inside the routine moves virtual time while the tick still runs, so each
  // refresh ends two minutes after it began.
  refresh_.during = [this] { clock_.advance(minutes(2)); };  // each refresh takes 2 minutes
  start();
  run_until(1000);
  // 5 -> ends 125 -> due 425 -> ends 545 -> due 845 -> ends 965. The switch due at 905 waits for
  // the tick of 845 to finish its refresh.
  EXPECT_THAT(refresh_.calls, ElementsAre(5, 425, 845));
  // At 545 the refresh that began at 425 ends and the switch due then (365 + 180) runs in the same
  // tick.
  EXPECT_THAT(switch_.calls, ElementsAre(185, 365, 545, 725, 965));
}

TEST_F(SchedulerTest, RefreshThatMovesTheCurrentItemRestartsTheSwitchInterval) {
  configure(5, 3);
  *state_.current_index.lock() = 7;
  refresh_.during = [this] {
    // Moving the index at 305 restarts the switch interval: the switch due at 365 runs at 485
    // instead, then 180 s later at 665.
    if (now_seconds() == 305) *state_.current_index.lock() = 0;  // a rebuild under "random"
  };
  start();
  run_until(700);
  EXPECT_THAT(refresh_.calls, ElementsAre(5, 305, 605));
  EXPECT_THAT(switch_.calls, ElementsAre(185, 485, 665));
}

TEST_F(SchedulerTest, FailedRefreshesBackOffAndRecover) {
  configure(5, 0);
  refresh_.script = {fail("boom 1"), fail("boom 2"), fail("boom 3")};
  start();
  run_until(2000);
  // Each failure adds two minutes per consecutive failure to the five: 5 + 7 min = 425, + 9 min =
  // 965, + 11 min = 1625, then success brings back 5 min, 1925.
  EXPECT_THAT(refresh_.calls, ElementsAre(5, 425, 965, 1625, 1925));
  EXPECT_THAT(output_.err(),
              ElementsAre("Scheduler error (refresh_items, 1 次连续失败, 退避 2 分钟): boom 1",
                          "Scheduler error (refresh_items, 2 次连续失败, 退避 4 分钟): boom 2",
                          "Scheduler error (refresh_items, 3 次连续失败, 退避 6 分钟): boom 3"));
  EXPECT_THAT(output_.out(), ElementsAre("Scheduler: 连接恢复（之前连续失败 3 次）"));
  EXPECT_EQ(app_.events().size(), 2u);  // only after the successes
  EXPECT_THAT(switch_.calls, IsEmpty());
}

TEST_F(SchedulerTest, FailedSwitchesBackOffAndRecover) {
  configure(0, 3);
  switch_.script = {fail("File not found: /a.jpg"), fail("File not found: /a.jpg")};
  start();
  run_until(1100);
  // The same back-off on a three-minute switch: 185 + 5 min = 485, + 7 min = 905, which succeeds,
  // then + 3 min = 1085.
  EXPECT_THAT(switch_.calls, ElementsAre(185, 485, 905, 1085));
  EXPECT_THAT(
      output_.err(),
      ElementsAre(
          "Scheduler error (next_info, 1 次连续失败, 退避 2 分钟): File not found: /a.jpg",
          "Scheduler error (next_info, 2 次连续失败, 退避 4 分钟): File not found: /a.jpg"));
  EXPECT_THAT(output_.out(), ElementsAre("Scheduler: 壁纸切换恢复（之前连续失败 2 次）"));
  EXPECT_THAT(refresh_.calls, IsEmpty());
  EXPECT_THAT(app_.events(), IsEmpty());
}

TEST_F(SchedulerTest, HalvesTurnedOnLaterStartFromTheirOwnRules) {
  configure(0, 0);
  start();
  run_until(100);
  EXPECT_THAT(refresh_.calls, IsEmpty());
  configure(5, 0);  // no refresh has become due yet: the next tick refreshes
  run_until(410);
  EXPECT_THAT(refresh_.calls, ElementsAre(105, 405));
  configure(5, 3);  // the last switch instant is the start, long past
  run_until(600);
  // 415 is the first tick after switching was turned on; 595 is 180 s later.
  EXPECT_THAT(switch_.calls, ElementsAre(415, 595));
}

TEST_F(SchedulerTest, HugeIntervalsNeverWrapIntoShortOnes) {
  // 307445734561825861 minutes are 44 s modulo 2^64 seconds.
  configure(std::numeric_limits<uint64_t>::max(), 307445734561825861u);
  start();
  run_until(7200);
  // Both intervals saturate instead of wrapping, so within two hours only the refresh of the first
  // tick happens.
  EXPECT_THAT(refresh_.calls, ElementsAre(5));
  EXPECT_THAT(switch_.calls, IsEmpty());
}

TEST_F(SchedulerTest, FailedEmissionGoesToStandardError) {
  configure(5, 0);
  // The refresh itself still runs; only the event sent after it fails.
  app_.set_emit_failure("no window");
  start();
  run_until(10);
  EXPECT_THAT(refresh_.calls, ElementsAre(5));
  EXPECT_THAT(output_.err(), ElementsAre("Failed to emit data-updated after refresh: no window"));
}

TEST_F(SchedulerTest, AutomaticSwitchRunsNextInfo) {
  configure(0, 3);
  state_.config.lock()->switch_strategy = "sequential";
  ChannelItem item;
  item.image_title = "a";
  *state_.item_list.lock() = {item, item};
  runtime_.spawn(
      run_scheduler(app_, state_, {routine(refresh_), automatic_switch(app_, state_)}, clock_));
  wait_until_asleep();
  run_until(190);
  EXPECT_EQ(*state_.current_index.lock(), 1u);
  // The refresh half is off, so this one event follows the switch.
  EXPECT_THAT(app_.events(), ElementsAre(host::EmittedEvent{"data-updated", "\"refresh\""}));
}

TEST_F(SchedulerTest, PoisonedConfigurationSkipsTheTickAndKeepsRunning) {
  configure(5, 3);
  // A tick that finds the configuration lock poisoned prints the error and runs neither routine,
  // and the scheduler goes on ticking.
  testing::poison(state_.config);
  start();
  run_until(20);
  EXPECT_THAT(refresh_.calls, IsEmpty());
  EXPECT_THAT(output_.err(),
              ElementsAre("Scheduler error (config): poisoned lock: another task failed inside",
                          "Scheduler error (config): poisoned lock: another task failed inside"));
}

TEST(SchedulerIntervalTest, BackOffAndSaturation) {
  struct Case {
    uint64_t minutes;
    uint32_t failures;
    runtime::Clock::Duration interval;
  };
  // Intervals too long to represent saturate to this longest duration rather than wrapping.
  const auto longest = runtime::Clock::Duration::max();
  // Read off the cases, the interval is the configured minutes plus two per consecutive failure,
  // the back-off capped at 30: 5 + 2·3 = 11, 5 + 2·15 = 35, and no growth past 15 failures.
  const Case cases[] = {
      {5, 0, minutes(5)},
      {5, 3, minutes(11)},
      {5, 14, minutes(33)},
      {5, 15, minutes(35)},
      {5, std::numeric_limits<uint32_t>::max(), minutes(35)},
      {std::numeric_limits<uint64_t>::max(), 0, longest},
      {std::numeric_limits<uint64_t>::max() - 1, 1, longest},
      {307445734561825861u, 0, longest},
      {153722867280912930u, 0, longest},  // the nanoseconds no longer fit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.minutes) + " min, " + std::to_string(c.failures) + " failures");
    EXPECT_EQ(scheduler_interval(c.minutes, c.failures), c.interval);
  }
  // No failures add nothing, one adds 2, and the cap of 30 reached at 15 holds up to the largest
  // count.
  EXPECT_EQ(scheduler_backoff_minutes(0), 0u);
  EXPECT_EQ(scheduler_backoff_minutes(1), 2u);
  EXPECT_EQ(scheduler_backoff_minutes(15), 30u);
  EXPECT_EQ(scheduler_backoff_minutes(std::numeric_limits<uint32_t>::max()), 30u);
}

}  // namespace
}  // namespace zarivo
