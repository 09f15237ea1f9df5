#pragma once
// What start-up takes from the data folder: "items.json" and "config.json". A file that exists
// but does not load is kept: it is moved aside (files::set_aside, "<name>.unreadable-<time>") with
// a line on standard error naming the new path, before anything can be saved over it, and the
// empty list or the defaults stand in for it. The loads and the moves hold the folder's lock, so
// no save of another process falls between a failed load and the move.

#include <filesystem>

#include "model/app_config.h"
#include "model/channel_item.h"

namespace zarivo {

struct SavedFiles {
  ItemList items;
  AppConfig config = default_app_config();
};

SavedFiles load_saved_files(const std::filesystem::path& folder);

}  // namespace zarivo
