#pragma once
// "items.json" in the data folder: the unified item list on one line.

#include <filesystem>

#include "common/result.h"
#include "model/channel_item.h"

namespace zarivo {

// An empty list when the file does not exist (or cannot be reached); the system's or the JSON
// reader's text when it cannot be read or does not read as an item list.
Result<ItemList> load_items_file(const std::filesystem::path& folder);

// Writes the list whole through replace_in_folder_with (folder_lock.h: a temporary file of its
// own and a rename, with the data folder's lock held), so a crash, a failed write or a save of
// another process never leaves a torn "items.json", and saves of this and other processes into
// the folder take turns. Two saves of the list are not ordered otherwise:
// the later rename stays. The folder must exist.
Result<> save_items_file(const ItemList& items, const std::filesystem::path& folder);

}  // namespace zarivo
