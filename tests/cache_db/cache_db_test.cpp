// The cache database on a real SQLite file in a temporary data folder.

#include "cache_db/cache_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/image_signature.h"
#include "runtime/eventually.h"
#include "support/capture_output.h"
#include "support/poison.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Makes the parent folders, then writes the bytes in binary mode, replacing any earlier file.
void put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Answers the first column of the first row, or -1 when the statement yields no row.
int64_t query_int(CacheDb& db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.connection(), sql.c_str(), -1, &stmt, nullptr);
  int64_t value = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

class CacheDbTest : public ::testing::Test {
 protected:
  CacheDb open() {
    auto db = open_cache_db(data_.path());
    // Uses EXPECT rather than ASSERT, because gtest's ASSERT macros return from the enclosing
    // function and work only in functions returning void.
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }
  // Each test gets its own temporary data folder.
  testing::TempDir data_;
};

TEST_F(CacheDbTest, OpensInWalModeWithTablesAndCacheFolder) {
  testing::CaptureOutput output;
  CacheDb db = open();
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "cache"));
  // Opening prints exactly one line, naming the database file inside the data folder.
  EXPECT_THAT(output.out(), ElementsAre("缓存数据库初始化完成: " + (data_ / "cache.db").string()));
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.connection(), "PRAGMA journal_mode", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  // A fresh folder gets three tables from the opening.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_master WHERE type='table'"), 3);
  // No disk flush at every commit; with the write-ahead journal the file stays consistent.
  EXPECT_EQ(query_int(db, "PRAGMA synchronous"), 1);  // NORMAL
}

TEST_F(CacheDbTest, ReopenedDatabaseKeepsItsRows) {
  {
    // This first connection closes at the end of the scope, so the rows below are read through a
    // new one.
    CacheDb db = open();
    ASSERT_TRUE(record_cached_file(db, "https://a/x.png", "20261216/aa.png", "image", 10));
    ASSERT_TRUE(set_feed_etag(db, "src", "\"v1\""));
    ASSERT_TRUE(record_display(db, "item"));
  }
  CacheDb db = open();
  EXPECT_EQ(lookup_cached_file(db, "https://a/x.png", data_.path()),
            (data_ / "cache" / "20261216/aa.png").string());
  EXPECT_EQ(get_feed_etag(db, "src"), "\"v1\"");
  EXPECT_EQ(query_int(db, "SELECT show_count FROM display_stats"), 1);
}

TEST_F(CacheDbTest, OpenFailures) {
  // A data folder that does not exist fails at the opening itself.
  auto missing = open_cache_db(data_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), ::testing::StartsWith("打开缓存数据库失败: "));

  // The file exists but is not a database. The message prefix shows the failure comes at the step
  // that switches to the write-ahead journal.
  put(data_ / "cache.db", "this is not a database, but long enough to be looked at as one....");
  auto garbage = open_cache_db(data_.path());
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error(), ::testing::StartsWith("设置 WAL 模式失败: "));
}

// A database in the rollback journal that another connection keeps locked until `release`: an
// opening (which turns the write-ahead journal on) waits for the lock, for up to its busy time-out
// of five seconds.
class LockedDatabase {
 public:
  explicit LockedDatabase(const std::filesystem::path& file) {
    // Runs on the test's own thread. The table makes the file a database in the rollback journal,
    // and BEGIN EXCLUSIVE takes a lock that keeps other connections out.
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    exec("CREATE TABLE holder(x)");
    exec("BEGIN EXCLUSIVE");
  }
  // Closing without release rolls back the open transaction.
  ~LockedDatabase() { sqlite3_close(db_); }
  void release() { exec("COMMIT"); }

 private:
  void exec(const char* sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  sqlite3* db_ = nullptr;
};

// The opening goes on on its own thread while its caller does other things, here while the caller
// still holds the lock the opening waits for: an opening made by the caller would wait for that
// lock until its busy time-out ran out, and fail. It ends without being asked for its result, and
// an opening never asked is waited for as it goes.
TEST_F(CacheDbTest, AnOpeningGoesOnOnItsOwnThreadWhileItsCallerDoesOtherThings) {
  const std::string opened = "缓存数据库初始化完成: " + (data_ / "cache.db").string();
  testing::CaptureOutput output;
  // The lock is taken before the opening starts and is released by this thread, so the opening can
  // only finish on a thread of its own.
  LockedDatabase locked(data_ / "cache.db");
  CacheDbOpening opening(data_.path());
  locked.release();
  // Polls until the opening's one line appears, which shows it finished before its result was
  // asked for.
  ASSERT_TRUE(testing::eventually([&] { return output.out() == std::vector{opened}; }));
  auto db = opening.result();
  ASSERT_TRUE(db) << db.error();
  // Four tables: the three the opening makes, plus holder, made by LockedDatabase.
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM sqlite_master WHERE type='table'"), 4);

  output.clear();
  { CacheDbOpening never_asked(data_.path()); }
  EXPECT_THAT(output.out(), ElementsAre(opened));
}

// Opened on a thread of its own, the database and the messages are those of the direct opening,
// whether it opens or fails.
TEST_F(CacheDbTest, AnOpeningOnItsOwnThreadAnswersAsTheDirectOpening) {
  {
    {
      CacheDb direct = open();
      // A URL with non-ASCII text, stored through a direct opening that is closed before the
      // threaded one starts.
      ASSERT_TRUE(record_cached_file(direct, "https://a/新闻.png", "20261216/aa.png", "image", 10));
    }
    testing::CaptureOutput output;
    CacheDbOpening opening(data_.path());
    auto db = opening.result();
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(lookup_cached_file(*db, "https://a/新闻.png", data_.path()),
              (data_ / "cache" / "20261216/aa.png").string());
    EXPECT_THAT(output.out(),
                ElementsAre("缓存数据库初始化完成: " + (data_ / "cache.db").string()));
  }
  const testing::TempDir other;
  // Two failing folders: one that does not exist, and one whose cache.db holds 200 bytes of text.
  for (const auto& folder : {other / "missing", other.path()}) {
    if (folder == other.path()) put(other / "cache.db", std::string(200, 'x'));
    const auto direct = open_cache_db(folder);
    ASSERT_FALSE(direct);
    auto opened = CacheDbOpening(folder).result();
    ASSERT_FALSE(opened);
    // For each folder, both ways of opening give the same error text.
    EXPECT_EQ(opened.error(), direct.error());
  }
}

TEST(CacheKeys, KeysAndFileNames) {
  const std::pair<const char*, const char*> keys[] = {
      {"https://cdn.example/pics/a.png?v=2", "/pics/a.png?v=2"},
      {"/pics/a.png", "/pics/a.png"},
      {"pics/a.png", "pics/a.png"},
      {"https://cdn.example", "https://cdn.example"},
      {"http://127.0.0.1:8080/feeds/x.json#f", "/feeds/x.json#f"},
  };
  // The key keeps path, query and fragment and drops scheme and authority. Text with no path after
  // the host, or with no scheme, is kept whole.
  for (const auto& [url, key] : keys) EXPECT_EQ(cache_key_for_url(url), key) << url;

  // Extension edge cases: the fallback .bin, the letter case kept as written, a fragment kept
  // after the dot, and a lone dot kept.
  const std::pair<const char*, const char*> extensions[] = {
      {"https://h/a.tar.gz", ".gz"},
      {"https://h/image?f=a.png", ".bin"},
      {"https://h/dir/", ".bin"},
      {"https://h/A.JPG", ".JPG"},
      {"https://h/a.png#top", ".png#top"},
      {"https://h/x.png?u=/b/c.webp", ".webp"},
      {"https://h/name.", "."},
  };
  const auto when = system_clock::now();
  for (const auto& [url, extension] : extensions) {
    const std::string name = cache_path_for_url(url, when);
    EXPECT_THAT(name, MatchesRegex("[0-9]{8}/[0-9a-f]{16}.*")) << url;
    // The extension starts after 8 date digits, a slash and 16 hex digits, at offset 25.
    EXPECT_EQ(name.substr(8 + 1 + 16), extension) << url;
  }
  // The hash depends on the key only: both endpoints give one name.
  EXPECT_EQ(cache_path_for_url("https://cdn.example/p/a.webp", when),
            cache_path_for_url("https://direct.example:8443/p/a.webp", when));
  // The first eight bytes of SHA-256("/p"), the key of the URL.
  EXPECT_EQ(cache_path_for_url("https://h/p", when).substr(9, 16), "00d74baf14ea415c");
}

TEST(CacheKeys, DateFolderIsTheLocalDay) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 5;
  local.tm_hour = 12;
  // Setting tm_isdst to -1 lets mktime work out daylight saving, so the instant is local noon on
  // that day and the folder is its local date.
  local.tm_isdst = -1;
  const auto when = system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(cache_path_for_url("https://h/a.png", when).substr(0, 9), "20260105/");
}

TEST_F(CacheDbTest, FileRowsAreReplacedWholeAndBoundSafely) {
  CacheDb db = open();
  // Quotes and an SQL fragment in the URL show that values are bound to the statement, not spliced
  // into it.
  const std::string url = "https://h/it's\"; DROP TABLE file_cache; --.png";
  ASSERT_TRUE(record_cached_file(db, url, "20261215/a.png", "image", 1));
  // The clock changes between the two writes, so downloaded_at shows that the second write
  // replaced the whole row.
  db.set_clock([] { return system_clock::from_time_t(1700000000); });
  ASSERT_TRUE(record_cached_file(db, url, "20261216/b.png", "depth", 2));
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM file_cache"), 1);
  EXPECT_EQ(query_int(db, "SELECT file_size FROM file_cache"), 2);
  EXPECT_EQ(query_int(db, "SELECT downloaded_at FROM file_cache"), 1700000000);
  EXPECT_EQ(lookup_cached_file(db, url, data_.path()), (data_ / "cache/20261216/b.png").string());
  ASSERT_TRUE(delete_cached_file_record(db, url));
  ASSERT_TRUE(delete_cached_file_record(db, url));  // no row: still a success
  EXPECT_EQ(lookup_cached_file(db, url, data_.path()), std::nullopt);
}

TEST_F(CacheDbTest, EntityTagsAndTimesBefore1970) {
  CacheDb db = open();
  EXPECT_EQ(get_feed_etag(db, "never"), std::nullopt);
  // One day before 1970: stored times below zero come out as 0.
  db.set_clock([] { return system_clock::from_time_t(-86400); });
  ASSERT_TRUE(set_feed_etag(db, "s", "a"));
  ASSERT_TRUE(set_feed_etag(db, "s", "b"));
  EXPECT_EQ(get_feed_etag(db, "s"), "b");
  EXPECT_EQ(query_int(db, "SELECT updated_at FROM feed_meta"), 0);
  EXPECT_EQ(unix_seconds(system_clock::from_time_t(-1)), 0);
}

TEST_F(CacheDbTest, AFeedsRowAndTagAreStoredTogetherOrNotAtAll) {
  CacheDb db = open();
  // Recorded under the full URL and looked up by its key path, the two meet in one row.
  ASSERT_TRUE(record_feed(db, "https://cdn/feeds/a.json", "20261216/a.json", 10, "A", "\"v1\""));
  EXPECT_EQ(get_feed_etag(db, "A"), "\"v1\"");
  EXPECT_EQ(lookup_cached_file(db, "/feeds/a.json", data_.path()),
            (data_ / "cache/20261216/a.json").string());
  // An empty tag leaves the stored one.
  ASSERT_TRUE(record_feed(db, "/feeds/a.json", "20261217/a.json", 11, "A", ""));
  EXPECT_EQ(get_feed_etag(db, "A"), "\"v1\"");

  // When the tag cannot be stored, the row is not changed either.
  ASSERT_EQ(sqlite3_exec(db.connection(),
                         "CREATE TRIGGER refuse BEFORE INSERT ON feed_meta BEGIN "
                         "SELECT RAISE(ABORT, 'disk full'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The trigger aborts the tag write, and the file row written in the same call is undone with it.
  auto refused = record_feed(db, "/feeds/a.json", "20261218/a.json", 12, "A", "\"v2\"");
  ASSERT_FALSE(refused);
  // The error is a prefix containing the table's name, followed by SQLite's message from RAISE.
  EXPECT_EQ(refused.error(), "写入 feed_meta 失败: disk full");
  // The row still names the file from the empty-tag call, so that call changed the row while
  // keeping the tag.
  EXPECT_EQ(lookup_cached_file(db, "/feeds/a.json", data_.path()),
            (data_ / "cache/20261217/a.json").string());
  EXPECT_EQ(get_feed_etag(db, "A"), "\"v1\"");
  ASSERT_TRUE(record_display(db, "still usable"));  // no transaction was left open
}

TEST_F(CacheDbTest, DisplayCounts) {
  CacheDb db = open();
  db.set_clock([] { return system_clock::from_time_t(100); });
  ASSERT_TRUE(record_display(db, "u"));
  EXPECT_EQ(query_int(db, "SELECT show_count FROM display_stats WHERE item_uuid='u'"), 1);
  db.set_clock([] { return system_clock::from_time_t(200); });
  ASSERT_TRUE(record_display(db, "u"));
  // Each display adds one to the count and moves last_shown to the clock's time.
  EXPECT_EQ(query_int(db, "SELECT show_count FROM display_stats WHERE item_uuid='u'"), 2);
  EXPECT_EQ(query_int(db, "SELECT last_shown FROM display_stats WHERE item_uuid='u'"), 200);
}

TEST_F(CacheDbTest, LeastShownPick) {
  CacheDb db = open();
  using R = std::vector<KeyRecord>;
  // An empty list, and a list whose only item is skipped, both give no pick.
  EXPECT_EQ(pick_least_shown(db, {}, std::nullopt), std::nullopt);
  EXPECT_EQ(pick_least_shown(db, R{{"a", "1"}}, 0), std::nullopt);
  // No rows: the greatest publish time wins; no time loses to any.
  EXPECT_EQ(pick_least_shown(db, R{{"a", "2026-01-01"}, {"b", "2026-02-01"}, {"c", std::nullopt}},
                             std::nullopt),
            1u);
  EXPECT_EQ(pick_least_shown(db, R{{"a", std::nullopt}, {"b", ""}}, std::nullopt), 0u);
  EXPECT_EQ(pick_least_shown(db, R{{"a", "x"}, {"b", "x"}}, std::nullopt), 0u);  // earlier index
  EXPECT_EQ(pick_least_shown(db, R{{"a", "2026"}, {"b", "2026-01"}}, std::nullopt), 1u);  // longer
  // Counts decide first; the skipped index is passed over.
  ASSERT_TRUE(record_display(db, "b"));
  // b has one display and a has none, so a wins, unless index 0 is skipped; then b is picked.
  EXPECT_EQ(pick_least_shown(db, R{{"a", "1"}, {"b", "9"}}, std::nullopt), 0u);
  EXPECT_EQ(pick_least_shown(db, R{{"a", "1"}, {"b", "9"}}, 0), 1u);
  ASSERT_TRUE(record_display(db, ""));
  EXPECT_EQ(pick_least_shown(db, R{{"", "9"}, {"c", "1"}}, std::nullopt), 1u);  // "" has a row
}

TEST_F(CacheDbTest, CachedFileForUrl) {
  DatabaseSlot slot;
  // An empty slot fails before any lookup.
  EXPECT_EQ(cached_file_for_url("https://h/a.png", data_.path(), slot).error(), "数据库未初始化");
  *slot.lock() = std::make_shared<CacheDb>(open());
  {
    auto db = slot.lock();
    ASSERT_TRUE(record_cached_file(**db, "https://h/a.png", "20261216/a.png", "image", 12));
    ASSERT_TRUE(record_cached_file(**db, "https://h/f.json", "20261216/f.json", "feed", 2));
    ASSERT_TRUE(record_cached_file(**db, "https://h/gone.png", "20261216/gone.png", "image", 2));
  }
  put(data_ / "cache/20261216/a.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  put(data_ / "cache/20261216/f.json", "{\"channel\":{}}");
  // Found through another host, since the key is the path only.
  EXPECT_EQ(cached_file_for_url("https://other-host/a.png", data_.path(), slot),
            (data_ / "cache/20261216/a.png").string());
  // f.json exists but is refused, gone.png has a row but no file, and never.png has no row; all
  // three give the same error.
  for (const char* url : {"https://h/f.json", "https://h/gone.png", "https://h/never.png"}) {
    EXPECT_EQ(cached_file_for_url(url, data_.path(), slot).error(), "文件不存在或无效") << url;
  }
  // A poisoned slot fails with a prefix followed by the poisoned-lock text.
  testing::poison(slot);
  EXPECT_EQ(cached_file_for_url("https://h/a.png", data_.path(), slot).error(),
            "数据库锁获取失败: poisoned lock: another task failed inside");
}

TEST(ImageSignature, Formats) {
  testing::TempDir dir;
  const std::pair<std::string, bool> cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0", 11), false},  // 11 bytes
      {std::string("\xFF\xD8\xFF\xE0", 4) + std::string(8, '\0'), true},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), false},
      {"GIF89a......", true},
      {"<html>......", false},
  };
  for (const auto& [bytes, valid] : cases) {
    put(dir / "f", bytes);
    EXPECT_EQ(is_valid_image_file(dir / "f"), valid) << bytes;
  }
  // A missing file and a folder are both refused.
  EXPECT_FALSE(is_valid_image_file(dir / "missing"));
  EXPECT_FALSE(is_valid_image_file(dir.path()));
}

}  // namespace
}  // namespace zarivo
