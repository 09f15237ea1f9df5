/*
 * Picks the next item index by the configured switch strategy and shows it. next_info holds the
 * config and item list locks while it reads the strategy, reads the current index, chooses the new
 * one and stores it, and then releases them. Counting the display, setting the wallpaper,
 * notifying the pages and building the reply each take the locks they need again. SystemRandom is
 * the shared default draw, and its own mutex guards its engine.
 */
#include "wallpaper/next_info.h"

#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "cache_db/cache_db.h"
#include "common/output.h"
#include "wallpaper/wallpaper.h"

namespace zarivo {
namespace {

class SystemRandom final : public RandomSource {
 public:
  uint64_t below(uint64_t bound) override {
    std::lock_guard lock(mutex_);
    // The distribution's upper limit is bound - 1, so bound must be at least 1; next_info draws
    // only when there are two items or more.
    return std::uniform_int_distribution<uint64_t>(0, bound - 1)(engine_);
  }

 private:
  std::mutex mutex_;
  // Seeded once from random_device, when system_random first builds the shared instance.
  std::mt19937_64 engine_{std::random_device{}()};
};

std::unexpected<std::string> database_lock_failure() {
  return fail("数据库锁获取失败: " + std::string(kPoisonedLockText));
}

std::vector<KeyRecord> key_records(const ItemList& items) {
  std::vector<KeyRecord> records;
  records.reserve(items.size());
  // One record per item in list order, so a picked index maps straight back to the list; an item
  // with no uuid gets the empty key.
  for (const auto& item : items) records.push_back({item.uuid.value_or(""), item.publish_time});
  return records;
}

// The successor of `m` in a list of `n` items; `m` may lie past the end after the list shrank.
uint64_t successor(uint64_t m, uint64_t n) { return (m % n + 1) % n; }

}  // namespace

RandomSource& system_random() {
  static SystemRandom random;
  return random;
}

Result<std::string> next_info(host::AppHandle& app, AppState& state, bool auto_switch,
                              RandomSource& random) {
  std::string strategy;
  uint64_t chosen = 0;
  {
    auto config = state.config.lock();
    if (config.poisoned()) return fail(std::string(kPoisonedLockText));
    strategy = config->switch_strategy;
    auto items = state.item_list.lock();
    if (items.poisoned()) return fail(std::string(kPoisonedLockText));
    // An empty list answers before any index is stored.
    if (items->empty()) return std::string("null");

    uint64_t m;
    {
      auto current = state.current_index.lock();
      if (current.poisoned()) return fail(std::string(kPoisonedLockText));
      // The index is copied and its lock released before the database lock is taken.
      m = *current;
    }
    const uint64_t n = items->size();

    if (strategy == "least_shown") {
      const std::vector<KeyRecord> records = key_records(*items);
      std::optional<size_t> pick;
      {
        auto database = state.database.lock();
        if (database.poisoned()) return database_lock_failure();
        if (!*database) return fail("数据库未初始化");
        pick = pick_least_shown(**database, records, static_cast<size_t>(m));
      }
      // When pick_least_shown finds nothing, the plain successor is used. This happens with a
      // single item that is also the skipped one: m = 0 and n = 1 give 0.
      chosen = pick ? *pick : successor(m, n);
    } else if (strategy == "random") {
      if (n >= 2) {
        chosen = random.below(n);
        // A draw equal to the current index moves on to its successor: with n = 4 and m = 2, a
        // draw of 2 becomes 3.
        if (chosen == m) chosen = successor(m, n);
      }
    } else {
      chosen = successor(m, n);
    }

    auto current = state.current_index.lock();
    if (current.poisoned()) return fail(std::string(kPoisonedLockText));
    *current = chosen;
  }

  if (auto_switch) {
    auto items = state.item_list.lock();
    if (items.poisoned()) return fail(std::string(kPoisonedLockText));
    // The list may have changed since its lock was released, so the index is checked again. Items
    // without a uuid are not counted.
    if (chosen < items->size() && (*items)[chosen].uuid) {
      auto database = state.database.lock();
      if (database.poisoned()) return database_lock_failure();
      if (!*database) return fail("数据库未初始化");
      if (auto counted = record_display(**database, *(*items)[chosen].uuid); !counted) {
        // A failed count is only printed, and the switch goes on.
        output::err("记录展示次数失败 (策略: " + strategy + "): " + counted.error());
      }
    }
  }

  // The new index is already stored when setting the wallpaper fails.
  if (auto set = set_wallpaper(state); !set) return fail(set.error());

  if (auto emitted = app.emit("data-updated", "\"refresh\""); !emitted) {
    output::out("Failed to emit data-updated: " + emitted.error());
  }

  std::optional<ChannelItem> item;
  {
    auto items = state.item_list.lock();
    if (items.poisoned()) return fail(std::string(kPoisonedLockText));
    // If the list shrank below the chosen index, no item is copied and the reply carries none.
    if (chosen < items->size()) item = clone_channel_item((*items)[chosen]);
  }
  return write_optional_item(item ? &*item : nullptr);
}

}  // namespace zarivo
