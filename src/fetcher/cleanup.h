#pragma once
// The cache clean-up: deletes the cache files older than three days that neither an item of
// "items.json" nor an enabled source's cached feed uses, forgets the rows of files that are gone
// and removes the date folders left empty.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cache_db/cache_db.h"
#include "common/result.h"
#include "platform/host/app_handle.h"
#include "runtime/runtime.h"
#include "state/app_state.h"

namespace zarivo {

struct CleanupResult {
  uint64_t files_deleted = 0;
  uint64_t bytes_freed = 0;
  bool operator==(const CleanupResult&) const = default;
};

// Reads "items.json" and "config.json" from the folder (never the live state, so a caller may hold
// the configuration lock) and locks the database slot itself.
Result<CleanupResult> cleanup_cache(
    const std::filesystem::path& data_folder, DatabaseSlot& database,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Appends every file under `folder`, depth first in listing order. Symbolic links are listed as
// files and never followed, so the walk stays inside the folder. An entry that cannot be read is
// passed over; a folder whose listing fails part-way gives the entries read before.
void collect_cache_files(const std::filesystem::path& folder,
                         std::vector<std::filesystem::path>& files);

// The command: the number of files deleted.
runtime::Task<Result<std::string>> clean_cache(host::AppHandle& app, AppState& state);

}  // namespace zarivo
