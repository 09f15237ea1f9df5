// next_info against a real cache database, the Win32 stand-in and the headless host, with a
// scripted random source.

#include "wallpaper/next_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/headless_app.h"
#include "platform/stand_in_fixture.h"
#include "support/capture_output.h"
#include "support/poison.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Hands out the scripted draws and records the bounds it was asked for.
class ScriptedRandom final : public RandomSource {
 public:
  // The draws are queued in order, and below() hands them out front first.
  explicit ScriptedRandom(std::vector<uint64_t> draws) : draws_(draws.begin(), draws.end()) {}
  // The bound is recorded before the queue is checked, so an unexpected draw still shows in
  // bounds. The draw is returned as scripted, not reduced modulo the bound.
  uint64_t below(uint64_t bound) override {
    bounds.push_back(bound);
    if (draws_.empty()) {
      ADD_FAILURE() << "unexpected draw";
      return 0;
    }
    const uint64_t draw = draws_.front();
    draws_.pop_front();
    return draw;
  }
  std::vector<uint64_t> bounds;

 private:
  std::deque<uint64_t> draws_;
};

// Item i gets uuid u<i>, title t<i> and a publish_time that grows with i, so a higher index is
// newer; the single-digit text holds for n up to 9.
ItemList numbered_items(size_t n) {
  ItemList items;
  for (size_t i = 0; i < n; ++i) {
    ChannelItem item;
    item.uuid = "u" + std::to_string(i);
    item.image_title = "t" + std::to_string(i);
    item.publish_time = "2026-01-0" + std::to_string(i + 1);
    items.push_back(item);
  }
  return items;
}

// The reply of next_info is compared with this serialisation of the chosen item.
std::string item_json(const ChannelItem& item) {
  std::string out;
  write_channel_item(item, out);
  return out;
}

class NextInfoTest : public win32::testing::StandInTest {
 protected:
  // Output of opening the cache database is captured and discarded. The database then sits in
  // state_ behind its lock.
  void SetUp() override {
    StandInTest::SetUp();
    testing::CaptureOutput quiet;
    auto db = open_cache_db(data_.path());
    ASSERT_TRUE(db) << db.error();
    *state_.database.lock() = std::make_shared<CacheDb>(std::move(*db));
  }

  void setup(std::string strategy, ItemList items, uint64_t index) {
    state_.config.lock()->switch_strategy = std::move(strategy);
    *state_.item_list.lock() = std::move(items);
    *state_.current_index.lock() = index;
  }
  uint64_t index() { return *state_.current_index.lock(); }
  CacheDb& db() { return **state_.database.lock(); }
  // Zero when the item has no display_stats row.
  int64_t shown(const std::string& uuid) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db().connection(), "SELECT show_count FROM display_stats WHERE item_uuid=?",
                       -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    const int64_t count =
        sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_finalize(statement);
    return count;
  }
  // data_ is declared before app_, whose initialiser reads data_.path().
  testing::TempDir data_;
  AppState state_;
  host::HeadlessApp app_{data_.path()};
};

TEST_F(NextInfoTest, StrategyTable) {
  struct Case {
    const char* strategy;
    size_t n;
    uint64_t m;
    std::vector<uint64_t> draws;
    uint64_t expected;
  };
  // Traced: sequential at 2 of 3 gives (2 + 1) mod 3 = 0. Random at 0 drawing 0 hits the current
  // item and yields 1 instead, and random at 2 drawing 2 yields 0. least_shown at 2 skips item 2
  // and takes the newest unshown item, 1.
  const Case cases[] = {
      {"sequential", 3, 0, {}, 1},
      {"sequential", 3, 2, {}, 0},
      {"sequential", 3, 5, {}, 0},  // stale index after the list shrank
      {"", 3, 1, {}, 2},
      {"Random", 3, 0, {}, 1},  // only the exact text "random" draws
      {"LEAST_SHOWN", 3, 0, {}, 1},
      {"random", 3, 0, {2}, 2},
      {"random", 3, 0, {0}, 1},  // the current item is never repeated
      {"random", 3, 2, {2}, 0},
      {"random", 3, 7, {0}, 0},
      {"random", 1, 5, {}, 0},       // one item: no draw
      {"least_shown", 1, 0, {}, 0},  // the only item is skipped: (m + 1) mod 1
      {"least_shown", 3, 0, {}, 2},  // never shown, newest first
      {"least_shown", 3, 2, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + " n=" + std::to_string(c.n) +
                 " m=" + std::to_string(c.m));
    setup(c.strategy, numbered_items(c.n), c.m);
    ScriptedRandom random(c.draws);
    testing::CaptureOutput output;
    // With false no display is counted, which the sum after the loop checks.
    const auto reply = next_info(app_, state_, false, random);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(index(), c.expected);
    EXPECT_EQ(*reply, item_json(numbered_items(c.n)[c.expected]));
    // Each draw was asked with bound n; strategies that do not draw ask nothing.
    EXPECT_EQ(random.bounds, std::vector<uint64_t>(c.draws.size(), c.n));
  }
  EXPECT_EQ(shown("u0") + shown("u1") + shown("u2"), 0);  // no automatic switch, no count
}

TEST_F(NextInfoTest, LeastShownFollowsTheDisplayCounts) {
  setup("least_shown", numbered_items(3), 0);
  // Counts before the switch: u2 once, u1 twice, u0 never.
  ASSERT_TRUE(record_display(db(), "u2"));
  ASSERT_TRUE(record_display(db(), "u1"));
  ASSERT_TRUE(record_display(db(), "u1"));
  ScriptedRandom random({});
  testing::CaptureOutput output;
  // u0 is current and skipped; u2 was shown once, u1 twice.
  EXPECT_EQ(next_info(app_, state_, true, random), item_json(numbered_items(3)[2]));
  EXPECT_EQ(shown("u2"), 2);
  // Now u0 (never shown) wins.
  EXPECT_EQ(next_info(app_, state_, true, random), item_json(numbered_items(3)[0]));
  EXPECT_EQ(shown("u0"), 1);
}

TEST_F(NextInfoTest, AutomaticSwitchCountsTheDisplayOfItemsWithUuid) {
  // Item 0 has no uuid.
  ItemList items = numbered_items(3);
  items[0].uuid.reset();
  setup("sequential", items, 0);
  testing::CaptureOutput output;
  ASSERT_TRUE(next_info(app_, state_, true));
  EXPECT_EQ(shown("u1"), 1);
  ASSERT_TRUE(next_info(app_, state_, false));  // the tray's switch: not counted
  ASSERT_TRUE(next_info(app_, state_, true));   // item 0 has no uuid: not counted
  EXPECT_EQ(index(), 0u);
  // Only the first switch, automatic and to u1, was counted.
  EXPECT_EQ(shown("u1") + shown("u2") + shown(""), 1);
  // Each of the three switches emitted the same refresh event.
  EXPECT_EQ(app_.events(), std::vector<host::EmittedEvent>(3, {"data-updated", "\"refresh\""}));
  EXPECT_THAT(output.err(), IsEmpty());
}

TEST_F(NextInfoTest, EmptyListChangesNothing) {
  setup("random", {}, 4);
  ScriptedRandom random({});
  testing::CaptureOutput output;
  // An empty list yields the JSON text null and leaves the stale index 4 untouched.
  EXPECT_EQ(next_info(app_, state_, true, random), "null");
  EXPECT_EQ(index(), 4u);
  EXPECT_THAT(app_.events(), IsEmpty());
  EXPECT_THAT(output.out(), IsEmpty());
  EXPECT_THAT(win32::stand_in::call_log(), IsEmpty());
}

TEST_F(NextInfoTest, DatabaseFailures) {
  testing::CaptureOutput output;
  // The least-shown pick fails before anything changes.
  setup("least_shown", numbered_items(3), 0);
  // The poisoned lock stays poisoned for every call on state_ below.
  testing::poison(state_.database);
  auto reply = next_info(app_, state_, false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "数据库锁获取失败: poisoned lock: another task failed inside");
  EXPECT_EQ(index(), 0u);

  // Counting the display fails after the index moved: no wallpaper, no event.
  setup("sequential", numbered_items(3), 0);
  // Sequential moves the index to 1 before counting the display, so the failure leaves it moved.
  reply = next_info(app_, state_, true);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "数据库锁获取失败: poisoned lock: another task failed inside");
  EXPECT_EQ(index(), 1u);

  AppState without_database;
  without_database.config.lock()->switch_strategy = "sequential";
  *without_database.item_list.lock() = numbered_items(2);
  EXPECT_EQ(next_info(app_, without_database, true).error(), "数据库未初始化");
  // The automatic switch still moved to 1 before finding no database.
  EXPECT_EQ(*without_database.current_index.lock(), 1u);
  // A non-automatic sequential switch moves from 1 to (1 + 1) mod 2 = 0 and emits the only event
  // of this test.
  ASSERT_TRUE(next_info(app_, without_database, false));  // nothing needs the database
  without_database.config.lock()->switch_strategy = "least_shown";
  // least_shown needs the database even when not automatic, so the index stays 0.
  EXPECT_EQ(next_info(app_, without_database, false).error(), "数据库未初始化");
  EXPECT_EQ(*without_database.current_index.lock(), 0u);

  EXPECT_EQ(app_.events().size(), 1u);
  EXPECT_THAT(win32::stand_in::call_log(), IsEmpty());  // no picture downloaded anywhere
}

TEST_F(NextInfoTest, FailedDisplayCountIsPrintedAndTheSwitchGoesOn) {
  setup("random", numbered_items(2), 0);
  // Dropping the table makes counting fail while the lock still works.
  ASSERT_EQ(sqlite3_exec(db().connection(), "DROP TABLE display_stats", nullptr, nullptr, nullptr),
            SQLITE_OK);
  testing::CaptureOutput output;
  const auto reply = next_info(app_, state_, true);
  ASSERT_TRUE(reply) << reply.error();
  // With two items the only index other than 0 is 1, whatever the default random source draws.
  EXPECT_EQ(index(), 1u);
  ASSERT_EQ(output.err().size(), 1u);
  EXPECT_THAT(output.err()[0],
              ::testing::StartsWith("记录展示次数失败 (策略: random): 更新展示次数失败: "));
  EXPECT_EQ(app_.events().size(), 1u);
}

TEST_F(NextInfoTest, MissingPictureFailsAfterTheIndexMovedAndTheDisplayWasCounted) {
  ItemList items = numbered_items(2);
  items[1].local_image_path = (data_ / "gone.jpg").string();
  setup("sequential", items, 0);
  testing::CaptureOutput output;
  const auto reply = next_info(app_, state_, true);
  ASSERT_FALSE(reply);
  // The missing file is reported after the index moved and the display of u1 was counted, and no
  // event is emitted.
  EXPECT_EQ(reply.error(), "File not found: " + *items[1].local_image_path);
  EXPECT_EQ(index(), 1u);
  EXPECT_EQ(shown("u1"), 1);
  EXPECT_THAT(app_.events(), IsEmpty());
}

TEST_F(NextInfoTest, SwitchSetsTheWallpaperAndEmitFailureIsOnlyPrinted) {
  ItemList items = numbered_items(2);
  items[1].local_image_path = (data_ / "1.jpg").string();
  std::ofstream(*items[1].local_image_path) << "picture";
  setup("sequential", items, 0);
  app_.set_emit_failure("window gone");
  testing::CaptureOutput output;
  EXPECT_EQ(next_info(app_, state_, false), item_json(items[1]));
  // The emit failure is only printed, and the reply still carries the item.
  EXPECT_EQ(output.out().back(), "Failed to emit data-updated: window gone");
  const auto calls = win32::stand_in::call_log();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().text(), "SystemParametersInfoW(action=0x14, param=0, value=\"" +
                                      *items[1].local_image_path + "\", flags=0x3)");
}

TEST(SystemRandomTest, DrawsEveryValueBelowTheBound) {
  std::vector<int> counts(3, 0);
  // 3000 draws over 3 values average 1000 each, and 800 leaves room for chance.
  for (int i = 0; i < 3000; ++i) {
    const uint64_t draw = system_random().below(3);
    ASSERT_LT(draw, 3u);
    ++counts[draw];
  }
  for (const int count : counts) EXPECT_GT(count, 800);  // about 1000 each
  // A bound of 1 leaves 0 as the only value.
  EXPECT_EQ(system_random().below(1), 0u);
}

}  // namespace
}  // namespace zarivo
