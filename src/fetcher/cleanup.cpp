/*
 * Deletes stale cache files by first building a keep set of normalised paths from items.json and
 * from each enabled source's cached feed. It then walks the cache folder and unlinks every file
 * that is neither kept nor within the age limit. After that, the file_cache rows whose file is
 * gone are deleted, and empty first-level folders are removed. The configuration and items are
 * read from disk, and the database slot is locked only for the lookups and the pruning.
 */
#include "fetcher/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include "common/output.h"
#include "fetcher/database_access.h"
#include "fetcher/service.h"
#include "model/config_file.h"
#include "model/items_file.h"

namespace zarivo {
namespace {

constexpr auto kAgeLimit = std::chrono::seconds(259200);

// A path as compared by the keep set: elements split at '/' and '\', empty elements dropped.
std::string path_key(std::string_view path) {
  // Runs of separators become one '/', a trailing separator is dropped and a leading one is kept.
  // For example, "a\\\\b/" gives "a/b" and "//a" gives "/a".
  std::string key;
  bool separator = false;
  for (const char c : path) {
    if (c == '/' || c == '\\') {
      separator = true;
      continue;
    }
    if (separator) key.push_back('/');
    separator = false;
    key.push_back(c);
  }
  return key;
}

std::optional<struct stat> link_status(const std::filesystem::path& path) {
  // lstat describes a symbolic link itself, so the size and time reported are the link's own,
  // matching what unlink removes.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

std::chrono::system_clock::time_point modified(const std::optional<struct stat>& info) {
  // An entry that cannot be examined gets the epoch as its time, so its age exceeds the limit and
  // deletion is still attempted.
  if (!info) return std::chrono::system_clock::time_point{};
  return std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info->st_mtim.tv_sec) +
          std::chrono::nanoseconds(info->st_mtim.tv_nsec))};
}

// Calls `visit` with each entry of `folder`, in listing order. A folder that cannot be listed
// gives no entry. When the listing fails part-way (the folder can be read no further), it ends
// with the entries given so far.
template <class Visit>
void for_each_entry(const std::filesystem::path& folder, Visit visit) {
  std::error_code error;
  // The error_code forms never throw. The loop stops at the first listing error.
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    visit(*entry);
  }
}

}  // namespace

void collect_cache_files(const std::filesystem::path& folder,
                         std::vector<std::filesystem::path>& files) {
  for_each_entry(folder, [&](const std::filesystem::directory_entry& entry) {
    std::error_code entry_error;
    const auto status = entry.symlink_status(entry_error);
    if (entry_error) return;  // an entry that cannot be read is passed over
    const auto path = folder / entry.path().filename();
    if (std::filesystem::is_directory(status)) {
      collect_cache_files(path, files);
    } else {
      files.push_back(path);
    }
  });
}

Result<CleanupResult> cleanup_cache(const std::filesystem::path& data_folder,
                                    DatabaseSlot& database,
                                    std::chrono::system_clock::time_point now) {
  const auto cache_folder = data_folder / "cache";
  struct stat folder_info {};
  // A missing cache folder means there is nothing to clean. The result is empty, not an error.
  if (::stat(cache_folder.c_str(), &folder_info) != 0) return CleanupResult{};

  std::unordered_set<std::string> keep;
  // A missing or unreadable items file adds nothing to the keep set, so the age rule alone decides
  // for those files.
  const ItemList items = load_items_file(data_folder).value_or(ItemList{});
  for (const auto& item : items) {
    for (const auto* path :
         {&item.local_image_path, &item.local_depth_path, &item.local_favicon_path}) {
      if (*path) keep.insert(path_key(**path));
    }
  }
  const AppConfig config = load_config_file(data_folder).value_or(default_app_config());
  for (const auto& source : config.sources) {
    if (!source.is_enabled) continue;
    const std::string feed_url = to_feeds_url(source.url) + ".json";
    auto path = with_database(
        database, [&](CacheDb& db) { return lookup_cached_file(db, feed_url, data_folder); });
    // A lookup failure stops before any file is deleted, so a feed that is in use is never removed
    // because its lookup failed.
    if (!path) return fail(path.error());
    if (*path) keep.insert(path_key(**path));
  }

  std::vector<std::filesystem::path> candidates;
  collect_cache_files(cache_folder, candidates);
  CleanupResult result;
  for (const auto& candidate : candidates) {
    // A candidate is compared in the same normalised form as the kept paths.
    if (keep.contains(path_key(candidate.string()))) continue;
    const auto info = link_status(candidate);
    const auto age = now - modified(info);
    // A file exactly at the limit is kept; only older files go.
    if (age <= kAgeLimit) continue;
    // The size is taken before unlinking. An entry with no status counts as zero bytes.
    const uint64_t size = info ? static_cast<uint64_t>(info->st_size) : 0;
    // unlink removes a symbolic link itself, never what it points to.
    if (::unlink(candidate.c_str()) != 0) continue;
    ++result.files_deleted;
    result.bytes_freed += size;
    output::out("清理缓存文件: " + candidate.string());
  }

  auto rows = with_database_do(database, [&](CacheDb& db) -> Result<> {
    sqlite3_stmt* listing = nullptr;
    if (sqlite3_prepare_v2(db.connection(), "SELECT url, local_name FROM file_cache", -1, &listing,
                           nullptr) != SQLITE_OK) {
      return fail("查询 file_cache 失败: " + std::string(sqlite3_errmsg(db.connection())));
    }
    // A step that fails, the first one included, ends the listing with the rows read so far.
    std::vector<std::string> gone;
    while (sqlite3_step(listing) == SQLITE_ROW) {
      if (sqlite3_column_type(listing, 0) != SQLITE_TEXT ||
          sqlite3_column_type(listing, 1) != SQLITE_TEXT) {
        continue;
      }
      const std::string url(reinterpret_cast<const char*>(sqlite3_column_text(listing, 0)),
                            static_cast<size_t>(sqlite3_column_bytes(listing, 0)));
      const std::string local_name(reinterpret_cast<const char*>(sqlite3_column_text(listing, 1)),
                                   static_cast<size_t>(sqlite3_column_bytes(listing, 1)));
      struct stat info {};
      // Missing files are only collected here. Their rows are deleted after the statement is
      // finalised, so the table is not changed while it is being listed.
      if (::stat((cache_folder / local_name).c_str(), &info) != 0) gone.push_back(url);
    }
    sqlite3_finalize(listing);
    // A failed delete is ignored, so one bad row does not stop the others.
    for (const auto& url : gone) (void)delete_cached_file_record(db, url);
    return {};
  });
  if (!rows) return fail(rows.error());

  for_each_entry(cache_folder, [&](const std::filesystem::directory_entry& entry) {
    std::error_code entry_error;
    // Only the cache folder's direct subfolders are considered, and symbolic links to folders are
    // excluded. A subfolder is removed only when its listing opens and is empty.
    if (!std::filesystem::is_directory(entry.symlink_status(entry_error)) || entry_error) return;
    const auto path = cache_folder / entry.path().filename();
    std::filesystem::directory_iterator inside(path, entry_error);
    if (entry_error || inside != std::filesystem::directory_iterator()) return;
    if (::rmdir(path.c_str()) == 0) output::out("清理空目录: " + path.string());
  });
  output::out("缓存清理完成: 删除 " + std::to_string(result.files_deleted) + " 个文件，释放 " +
              std::to_string(result.bytes_freed) + " 字节");
  return result;
}

runtime::Task<Result<std::string>> clean_cache(host::AppHandle& app, AppState& state) {
  auto folder = app.app_data_dir();
  if (!folder) co_return fail(folder.error());
  auto result = cleanup_cache(*folder, state.database);
  if (!result) co_return fail(result.error());
  output::out("手动清理缓存: " + std::to_string(result->files_deleted) + " 个文件, " +
              std::to_string(result->bytes_freed) + " 字节");
  co_return std::to_string(result->files_deleted);
}

}  // namespace zarivo
