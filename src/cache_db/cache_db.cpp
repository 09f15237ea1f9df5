/*
 * Keeps the SQLite cache database: open_cache_db makes the connection, the tables and the cache
 * folder, and the free functions read and write the three tables through a Statement prepared per
 * call. Every file_cache access first reduces the URL with cache_key_for_url, so lookup, record
 * and delete agree on one row. Row times come from CacheDb::now as Unix seconds. Writes that must
 * land together go through in_transaction, as record_feed does for a feed's file row and entity
 * tag. Only cached_file_for_url takes the slot's lock itself; the other functions expect the
 * caller to hold it.
 */
#include "cache_db/cache_db.h"

#include <sys/stat.h>

#include <ctime>
#include <system_error>
#include <utility>

#include "common/digest.h"
#include "common/files.h"
#include "common/image_signature.h"
#include "common/output.h"

namespace zarivo {
namespace {

constexpr const char* kCreateFileCache =
    "CREATE TABLE IF NOT EXISTS file_cache (\n"
    "            url           TEXT PRIMARY KEY,\n"
    "            local_name    TEXT NOT NULL,\n"
    "            file_type     TEXT NOT NULL,\n"
    "            file_size     INTEGER DEFAULT 0,\n"
    "            downloaded_at INTEGER NOT NULL\n"
    "        );";
constexpr const char* kCreateFeedMeta =
    "CREATE TABLE IF NOT EXISTS feed_meta (\n"
    "            uuid        TEXT PRIMARY KEY,\n"
    "            etag        TEXT NOT NULL,\n"
    "            updated_at  INTEGER NOT NULL\n"
    "        );";
constexpr const char* kCreateDisplayStats =
    "CREATE TABLE IF NOT EXISTS display_stats (\n"
    "            item_uuid   TEXT PRIMARY KEY,\n"
    "            show_count  INTEGER DEFAULT 0,\n"
    "            last_shown  INTEGER DEFAULT 0\n"
    "        );";

constexpr const char* kFileLookup = "SELECT local_name FROM file_cache WHERE url = ?1";
// url is the primary key, so recording a key again replaces its whole row, downloaded_at included.
constexpr const char* kFileRecord =
    "INSERT OR REPLACE INTO file_cache (url, local_name, file_type, file_size, downloaded_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kFileDelete = "DELETE FROM file_cache WHERE url = ?1";
constexpr const char* kTagLookup = "SELECT etag FROM feed_meta WHERE uuid = ?1";
// One entity tag per source uuid; the last one stored wins.
constexpr const char* kTagStore =
    "INSERT OR REPLACE INTO feed_meta (uuid, etag, updated_at)\n"
    "         VALUES (?1, ?2, ?3)";
constexpr const char* kCountLookup = "SELECT show_count FROM display_stats WHERE item_uuid = ?1";
// A first display inserts show_count 1; later ones add 1, and ?2 sets last_shown in both cases.
constexpr const char* kDisplayCount =
    "INSERT INTO display_stats (item_uuid, show_count, last_shown)\n"
    "         VALUES (?1, 1, ?2)\n"
    "         ON CONFLICT(item_uuid) DO UPDATE SET\n"
    "           show_count = show_count + 1,\n"
    "           last_shown = ?2";

// One prepared statement with its parameters bound by position.
class Statement {
 public:
  // A failed prepare leaves stmt_ null, so ok() turns false and every later bind and step does
  // nothing, step answering SQLITE_ERROR; callers see one failure at run or first_text instead of
  // checking each call.
  Statement(sqlite3* db, const char* text) : db_(db) {
    if (sqlite3_prepare_v2(db, text, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Once any bind fails, ok_ stays false and later binds are skipped.
  bool ok() const { return stmt_ != nullptr && ok_; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, which record_cached_file needs: it binds a
  // temporary key and steps in a later statement, after the temporary is gone.
  Statement& bind(int index, std::string_view text) {
    if (ok()) {
      ok_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT) == SQLITE_OK;
    }
    return *this;
  }
  Statement& bind(int index, int64_t value) {
    if (ok()) ok_ = sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok() ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // Runs a statement that returns no rows.
  Result<> run() {
    if (step() != SQLITE_DONE) return fail(sqlite3_errmsg(db_));
    return {};
  }
  // The first column of the first row as text, when there is such a row and value.
  std::optional<std::string> first_text() {
    // Only the first row is read; a missing row, NULL or non-text value gives nothing, and the
    // length comes from sqlite3_column_bytes, so embedded NUL bytes are kept.
    if (step() != SQLITE_ROW || sqlite3_column_type(stmt_, 0) != SQLITE_TEXT) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 0));
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, 0)));
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = true;
};

// sqlite3_exec runs every statement in text; its message is freed here, with the connection's
// message used when it gave none.
Result<> exec_batch(sqlite3* db, const char* text) {
  char* message = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return fail(error);
  }
  return {};
}

// True for any kind of entry that stat can reach, not only folders.
bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<> create_folders(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return fail(files::system_error_text(error.value()));
  return {};
}

}  // namespace

CacheDb::CacheDb(sqlite3* db) : db_(db), clock_([] { return std::chrono::system_clock::now(); }) {}

// The moved-from object's handle becomes null, so its destructor's sqlite3_close_v2 does nothing.
CacheDb::CacheDb(CacheDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), clock_(std::move(other.clock_)) {}

// The connection this object held is closed before it takes the other's.
CacheDb& CacheDb::operator=(CacheDb&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    clock_ = std::move(other.clock_);
  }
  return *this;
}

CacheDb::~CacheDb() { sqlite3_close_v2(db_); }

Result<CacheDb> open_cache_db(const std::filesystem::path& data_folder) {
  std::error_code error;
  // An absolute path can never be taken for a "file:" URI.
  const auto path = std::filesystem::absolute(data_folder / "cache.db", error);
  if (error) return fail("打开缓存数据库失败: " + files::system_error_text(error.value()));
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  CacheDb db(raw);  // closes the connection on every failure below
  // With a handle, its own message explains the failure; without one, only the result code's text
  // is available.
  if (opened != SQLITE_OK) {
    return fail("打开缓存数据库失败: " +
                std::string(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
  }
  // Extended codes only refine error codes; SQLITE_ROW and SQLITE_DONE, which Statement compares
  // against, stay the same.
  sqlite3_extended_result_codes(raw, 1);
  // A lock held by another connection is waited on for up to 5000 ms before a statement fails as
  // busy.
  sqlite3_busy_timeout(raw, 5000);

  if (auto wal = exec_batch(raw, "PRAGMA journal_mode=WAL;"); !wal) {
    return fail("设置 WAL 模式失败: " + wal.error());
  }
  // With the write-ahead journal, NORMAL still keeps the database consistent after a crash (a
  // commit just before it may be lost); it saves the disk flush at every commit.
  if (auto sync = exec_batch(raw, "PRAGMA synchronous=NORMAL;"); !sync) {
    return fail("设置 WAL 模式失败: " + sync.error());
  }
  // IF NOT EXISTS makes reopening an existing database harmless; an existing table keeps the
  // columns it has.
  if (auto t = exec_batch(raw, kCreateFileCache); !t)
    return fail("创建 file_cache 表失败: " + t.error());
  if (auto t = exec_batch(raw, kCreateFeedMeta); !t)
    return fail("创建 feed_meta 表失败: " + t.error());
  if (auto t = exec_batch(raw, kCreateDisplayStats); !t) {
    return fail("创建 display_stats 表失败: " + t.error());
  }
  const auto cache_folder = data_folder / "cache";
  if (!path_exists(cache_folder)) {
    if (auto made = create_folders(cache_folder); !made)
      return fail("创建 cache 目录失败: " + made.error());
  }
  output::out("缓存数据库初始化完成: " + path.string());
  return db;
}

// The folder is moved into the lambda, so the opening thread owns its own copy.
CacheDbOpening::CacheDbOpening(std::filesystem::path data_folder)
    : opened_(std::async(std::launch::async,
                         [folder = std::move(data_folder)] { return open_cache_db(folder); })) {}

Result<CacheDb> CacheDbOpening::result() { return opened_.get(); }

int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // For example, a time one second before 1970 gives -1, clamped to 0.
  return seconds < 0 ? 0 : seconds;
}

std::string cache_key_for_url(std::string_view url) {
  if (!url.empty() && url.front() == '/') return std::string(url);
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t path = url.find('/', scheme_end + 3);
  if (path == std::string_view::npos) return std::string(url);
  return std::string(url.substr(path));
}

std::string cache_path_for_url(std::string_view url, std::chrono::system_clock::time_point when) {
  const std::string key = cache_key_for_url(url);
  const digest::Sha256 hashed = digest::sha256(key);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hash;
  // The first 8 digest bytes give 16 hex digits, high nibble first.
  for (int i = 0; i < 8; ++i) {
    hash.push_back(kHex[hashed[i] >> 4]);
    hash.push_back(kHex[hashed[i] & 0xF]);
  }

  const size_t last_slash = url.rfind('/');
  std::string_view segment =
      last_slash == std::string_view::npos ? url : url.substr(last_slash + 1);
  segment = segment.substr(0, segment.find('?'));
  const size_t dot = segment.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos ? "bin" : segment.substr(dot + 1);

  // The local date names the folder, so one URL fetched on two days gets two folders with the same
  // file name.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &local);

  std::string name = date;
  name += '/';
  name += hash;
  name += '.';
  name += extension;
  return name;
}

Result<> ensure_parent_dir(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  // A bare file name has no parent to create.
  if (parent.empty() || path_exists(parent)) return {};
  if (auto made = create_folders(parent); !made) return fail("创建缓存子目录失败: " + made.error());
  return {};
}

// The path is built from the row alone; whether the file still exists is left to the caller, as
// cached_file_for_url checks.
std::optional<std::string> lookup_cached_file(CacheDb& db, std::string_view url,
                                              const std::filesystem::path& data_folder) {
  Statement lookup(db.connection(), kFileLookup);
  auto local_name = lookup.bind(1, cache_key_for_url(url)).first_text();
  if (!local_name) return std::nullopt;
  return (data_folder / "cache" / *local_name).string();
}

Result<> record_cached_file(CacheDb& db, std::string_view url, std::string_view local_name,
                            std::string_view file_type, uint64_t file_size) {
  Statement record(db.connection(), kFileRecord);
  record.bind(1, cache_key_for_url(url))
      .bind(2, local_name)
      .bind(3, file_type)
      .bind(4, static_cast<int64_t>(file_size))
      .bind(5, unix_seconds(db.now()));
  if (auto done = record.run(); !done) return fail("写入 file_cache 失败: " + done.error());
  return {};
}

Result<> delete_cached_file_record(CacheDb& db, std::string_view url) {
  Statement remove(db.connection(), kFileDelete);
  if (auto done = remove.bind(1, cache_key_for_url(url)).run(); !done) {
    return fail("删除 file_cache 记录失败: " + done.error());
  }
  return {};
}

Result<> in_transaction(CacheDb& db, const std::function<Result<>()>& statements) {
  // IMMEDIATE takes the write lock at once, so a busy database fails here, after the busy timeout,
  // rather than partway through the statements.
  if (auto begun = exec_batch(db.connection(), "BEGIN IMMEDIATE;"); !begun) return begun;
  Result<> done = statements();
  if (done) done = exec_batch(db.connection(), "COMMIT;");
  // A failed COMMIT also rolls back; the rollback's own result is ignored and the first error is
  // returned.
  if (!done) (void)exec_batch(db.connection(), "ROLLBACK;");
  return done;
}

Result<> record_feed(CacheDb& db, std::string_view url, std::string_view local_name,
                     uint64_t file_size, std::string_view source_uuid, std::string_view etag) {
  return in_transaction(db, [&]() -> Result<> {
    auto recorded = record_cached_file(db, url, local_name, "feed", file_size);
    // An empty tag leaves any stored tag of the source as it was.
    if (recorded && !etag.empty()) recorded = set_feed_etag(db, source_uuid, etag);
    return recorded;
  });
}

std::optional<std::string> get_feed_etag(CacheDb& db, std::string_view source_uuid) {
  Statement lookup(db.connection(), kTagLookup);
  return lookup.bind(1, source_uuid).first_text();
}

Result<> set_feed_etag(CacheDb& db, std::string_view source_uuid, std::string_view etag) {
  Statement store(db.connection(), kTagStore);
  store.bind(1, source_uuid).bind(2, etag).bind(3, unix_seconds(db.now()));
  if (auto done = store.run(); !done) return fail("写入 feed_meta 失败: " + done.error());
  return {};
}

std::optional<size_t> pick_least_shown(CacheDb& db, const std::vector<KeyRecord>& records,
                                       std::optional<size_t> skip) {
  std::optional<size_t> pick;
  int64_t best_count = INT64_MAX;
  std::string_view best_time;
  // A record without a display_stats row counts as 0. With counts 0 and 0 and publish times "A"
  // and "B", index 1 wins because "B" > "A" as text; a missing time is "", which loses every tie
  // to a present one, and an equal pair keeps the earlier index.
  for (size_t index = 0; index < records.size(); ++index) {
    if (skip && *skip == index) continue;
    const KeyRecord& record = records[index];
    // One statement is prepared per record, so the cost grows with the list length.
    Statement lookup(db.connection(), kCountLookup);
    lookup.bind(1, record.id);
    int64_t count = 0;
    if (lookup.step() == SQLITE_ROW && sqlite3_column_type(lookup.get(), 0) == SQLITE_INTEGER) {
      count = sqlite3_column_int64(lookup.get(), 0);
    }
    const std::string_view time = record.publish_time ? std::string_view(*record.publish_time) : "";
    if (count < best_count || (count == best_count && time > best_time)) {
      pick = index;
      best_count = count;
      best_time = time;
    }
  }
  return pick;
}

Result<> record_display(CacheDb& db, std::string_view item_uuid) {
  Statement count(db.connection(), kDisplayCount);
  count.bind(1, item_uuid).bind(2, unix_seconds(db.now()));
  if (auto done = count.run(); !done) return fail("更新展示次数失败: " + done.error());
  return {};
}

Result<std::string> cached_file_for_url(std::string_view url,
                                        const std::filesystem::path& data_folder,
                                        DatabaseSlot& slot) {
  auto database = slot.lock();
  if (database.poisoned()) return fail("数据库锁获取失败: " + std::string(kPoisonedLockText));
  if (!*database) return fail("数据库未初始化");
  auto path = lookup_cached_file(**database, url, data_folder);
  // A missing row, a missing file and a file that fails the picture check all give the same error.
  if (path && path_exists(*path) && is_valid_image_file(*path)) return *path;
  return fail("文件不存在或无效");
}

}  // namespace zarivo
