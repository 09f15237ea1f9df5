#pragma once
// "cache.db" beside the file cache: which file holds the download of a URL, each source feed's
// entity tag, and how often each item was shown by automatic switching.
//
// One connection per process, opened without SQLite's own mutex: every use happens while the
// caller holds the `database` slot of the application state. Statements are prepared per call and
// all parameters are bound, never spliced into the text.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "common/result.h"

namespace zarivo {

class CacheDb {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  CacheDb(CacheDb&& other) noexcept;
  CacheDb& operator=(CacheDb&& other) noexcept;
  ~CacheDb();

  sqlite3* connection() const { return db_; }

  // The wall clock used for the rows' times (replaceable in tests).
  std::chrono::system_clock::time_point now() const { return clock_(); }
  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  friend Result<CacheDb> open_cache_db(const std::filesystem::path& data_folder);
  explicit CacheDb(sqlite3* db);

  sqlite3* db_;
  Clock clock_;
};

// The database slot of the application state.
using DatabaseSlot = Guarded<std::shared_ptr<CacheDb>>;

// Opens (creating) "cache.db" in the existing data folder in write-ahead journal mode, creates the
// three tables and the "cache" folder when missing, and prints "缓存数据库初始化完成: {}".
Result<CacheDb> open_cache_db(const std::filesystem::path& data_folder);

// `open_cache_db` on a thread of its own, so that the caller loads what does not need the database
// meanwhile; `result` (called once) waits for it and answers what it answered. Destroying an
// opening waits for it to end.
class CacheDbOpening {
 public:
  explicit CacheDbOpening(std::filesystem::path data_folder);
  Result<CacheDb> result();

 private:
  std::future<Result<CacheDb>> opened_;
};

// Unix seconds of `time`, 0 before 1970.
int64_t unix_seconds(std::chrono::system_clock::time_point time);

// The key a URL's file is recorded under: the text from the first '/' after "://" (path, query and
// fragment), so both service endpoints share one row; a URL without that form is its own key.
std::string cache_key_for_url(std::string_view url);

// "YYYYMMDD/<16 hex digits of SHA-256 of the key>.<extension>" for a file fetched at `when`
// (local date).
std::string cache_path_for_url(std::string_view url, std::chrono::system_clock::time_point when);

// Creates the missing parent folders of `path`. Error: "创建缓存子目录失败: {}".
Result<> ensure_parent_dir(const std::filesystem::path& path);

// The recorded file of `url` as the data folder / "cache" / local_name, or nothing.
std::optional<std::string> lookup_cached_file(CacheDb& db, std::string_view url,
                                              const std::filesystem::path& data_folder);

Result<> record_cached_file(CacheDb& db, std::string_view url, std::string_view local_name,
                            std::string_view file_type, uint64_t file_size);
Result<> delete_cached_file_record(CacheDb& db, std::string_view url);

// Runs `statements` as one transaction: all of their changes or, when one fails, none.
Result<> in_transaction(CacheDb& db, const std::function<Result<>()>& statements);

// A changed feed's file row ("feed") and, when the answer carried one, its entity tag, in one
// transaction. Errors: those of `record_cached_file` and `set_feed_etag`.
Result<> record_feed(CacheDb& db, std::string_view url, std::string_view local_name,
                     uint64_t file_size, std::string_view source_uuid, std::string_view etag);

std::optional<std::string> get_feed_etag(CacheDb& db, std::string_view source_uuid);
Result<> set_feed_etag(CacheDb& db, std::string_view source_uuid, std::string_view etag);

// One item of the unified list for the least-shown pick.
struct KeyRecord {
  std::string id;  // the item's uuid, "" when it has none
  std::optional<std::string> publish_time;
};

// The index of the item shown least often (ties: the greatest publish time text, then the
// earliest index), passing over `skip`; nothing when no record is visited.
std::optional<size_t> pick_least_shown(CacheDb& db, const std::vector<KeyRecord>& records,
                                       std::optional<size_t> skip);

Result<> record_display(CacheDb& db, std::string_view item_uuid);

// A cached file of `url` that exists and is a picture, or "文件不存在或无效"; takes the slot's
// lock itself ("数据库锁获取失败: {}", "数据库未初始化").
Result<std::string> cached_file_for_url(std::string_view url,
                                        const std::filesystem::path& data_folder,
                                        DatabaseSlot& slot);

}  // namespace zarivo
