#pragma once
// The one application state that every command and background task shares, and the two small
// hover-state cells of the widget windows.
//
// Lock order: `config`, then `item_list`, then `current_index` or `database`; `database` is
// always taken last, and no lock is taken while one later in this order is held. Locks are held
// for short copies and stores, never across file access, a request, an event or a suspension.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "cache_db/cache_db.h"
#include "common/guarded.h"
#include "common/result.h"
#include "model/app_config.h"
#include "model/channel_item.h"

namespace zarivo {

struct AppState {
  Guarded<AppConfig> config{default_app_config()};
  Guarded<ItemList> item_list;
  // Position in `item_list` of the item shown now. The list can be replaced by a shorter one, so
  // readers compare it with the list's length.
  Guarded<uint64_t> current_index{0};
  // The open cache database; null when there is none.
  DatabaseSlot database;
};

// A copy of the live configuration, taken under its lock; a poisoned lock is an internal fault
// answered with its description.
inline Result<AppConfig> copy_live_config(AppState& state) {
  auto config = state.config.lock();
  if (config.poisoned()) return fail(std::string(kPoisonedLockText));
  return clone_app_config(*config);
}

// A copy of the item at the current index, or nothing when the index is not inside the list. Takes
// `item_list`, then `current_index` while holding it.
inline Result<std::optional<ChannelItem>> copy_current_item(AppState& state) {
  auto items = state.item_list.lock();
  if (items.poisoned()) return fail(std::string(kPoisonedLockText));
  uint64_t index;
  {
    auto current = state.current_index.lock();
    if (current.poisoned()) return fail(std::string(kPoisonedLockText));
    index = *current;
  }
  if (index >= items->size()) return std::optional<ChannelItem>();
  return std::optional<ChannelItem>(clone_channel_item((*items)[index]));
}

// The controller widget's tooltip-open flag, shared with its hover watcher.
struct TooltipState {
  std::shared_ptr<std::atomic<bool>> tooltip_open = std::make_shared<std::atomic<bool>>(false);
};

// The news widget's open flag and title-bar height (logical pixels), shared with its hover watcher.
struct NewsTooltipState {
  std::shared_ptr<std::atomic<bool>> news_tooltip_open = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> news_title_height =
      std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace zarivo
