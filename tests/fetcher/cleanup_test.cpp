// The cache clean-up on a real cache folder and "cache.db".

#include "fetcher/cleanup.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include "fetcher/pipeline_fixture.h"
#include "model/config_file.h"

namespace {

// Listings of one folder that fail part-way, as on a failing disk: once a listing of that folder
// has given `entries_before_failure` entries (other than "." and ".."), readdir reports EIO.
// These wrappers stand in front of the C library's functions for the whole test program; they
// only act on the folder a test names.
struct FailingListings {
  std::mutex mutex;
  dev_t device = 0;
  ino_t inode = 0;
  bool armed = false;
  int entries_before_failure = 0;
  std::map<DIR*, int> given;  // open listings of the folder: entries given so far
};

FailingListings& failing_listings() {
  static FailingListings listings;
  return listings;
}

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" DIR* fdopendir(int fd) {
  static const auto real = next_definition<DIR* (*)(int)>("fdopendir");
  DIR* dir = real(fd);
  auto& failing = failing_listings();
  std::lock_guard lock(failing.mutex);
  struct stat info {};
  if (dir && failing.armed && ::fstat(fd, &info) == 0 && info.st_dev == failing.device &&
      info.st_ino == failing.inode) {
    failing.given[dir] = 0;
  }
  return dir;
}

extern "C" struct dirent* readdir(DIR* dir) {
  static const auto real = next_definition<struct dirent* (*)(DIR*)>("readdir");
  auto& failing = failing_listings();
  std::lock_guard lock(failing.mutex);
  const auto listing = failing.given.find(dir);
  if (listing == failing.given.end()) return real(dir);
  if (listing->second >= failing.entries_before_failure) {
    errno = EIO;
    return nullptr;
  }
  struct dirent* entry = real(dir);
  if (entry && std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") {
    ++listing->second;
  }
  return entry;
}

extern "C" int closedir(DIR* dir) {
  static const auto real = next_definition<int (*)(DIR*)>("closedir");
  {
    auto& failing = failing_listings();
    std::lock_guard lock(failing.mutex);
    failing.given.erase(dir);
  }
  return real(dir);
}

namespace zarivo {
namespace {

// Makes every listing of `folder` fail after `entries` entries until the guard goes.
class ListingFailure {
 public:
  ListingFailure(const std::filesystem::path& folder, int entries) {
    struct stat info {};
    EXPECT_EQ(::stat(folder.c_str(), &info), 0);
    auto& failing = failing_listings();
    std::lock_guard lock(failing.mutex);
    failing.device = info.st_dev;
    failing.inode = info.st_ino;
    failing.entries_before_failure = entries;
    failing.armed = true;
  }
  ~ListingFailure() {
    auto& failing = failing_listings();
    std::lock_guard lock(failing.mutex);
    failing.armed = false;
    failing.given.clear();
  }
  ListingFailure(const ListingFailure&) = delete;
  ListingFailure& operator=(const ListingFailure&) = delete;
};

using std::chrono::hours;
using std::chrono::system_clock;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::put;

Result<> write_config(const AppConfig& config, const std::filesystem::path& folder) {
  return save_config_file([&]() -> Result<ConfigSave> { return ConfigSave{config, folder}; });
}

class CleanupTest : public testing::PipelineTest {
 protected:
  // A cache file written `age` ago, recorded under `url` when one is given.
  std::filesystem::path cached(const std::string& local_name, system_clock::duration age,
                               const std::string& url = "", const std::string& bytes = "12345") {
    const auto path = data_ / "cache" / local_name;
    put(path, bytes);
    set_age(path, age);
    if (!url.empty()) {
      auto db = state.database.lock();
      EXPECT_TRUE(record_cached_file(**db, url, local_name, "image", bytes.size()));
    }
    return path;
  }
  void set_age(const std::filesystem::path& path, system_clock::duration age, bool link = false) {
    const auto when = now_ - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0), 0);
  }
  size_t rows() {
    auto db = state.database.lock();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2((*db)->connection(), "SELECT count(*) FROM file_cache", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    const auto count = static_cast<size_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    return count;
  }
  Result<CleanupResult> clean() { return cleanup_cache(data_.path(), state.database, now_); }

  system_clock::time_point now_ = system_clock::now();
};

TEST_F(CleanupTest, MissingAndEmptyCacheFolder) {
  std::filesystem::remove_all(data_ / "cache");
  EXPECT_EQ(*clean(), CleanupResult{});
  EXPECT_THAT(output.out(), IsEmpty());
  std::filesystem::create_directory(data_ / "cache");
  EXPECT_EQ(*clean(), CleanupResult{});
  EXPECT_THAT(output.out(), ElementsAre("缓存清理完成: 删除 0 个文件，释放 0 字节"));
}

TEST_F(CleanupTest, KeepsWhatIsUsedOrYoungDeletesTheRest) {
  const auto old4 = cached("20261212/old.png", hours(96), "https://h/old.png");
  const auto young = cached("20261214/young.png", hours(48));
  const auto edge = cached("20261213/edge.png", std::chrono::seconds(259200));
  const auto future = cached("20261213/future.png", -hours(24));
  const auto used = cached("20261206/used.png", hours(240));
  const auto enabled_feed = cached("20261206/feed-a.json", hours(240), "https://h/feeds/a.json");
  const auto disabled_feed = cached("20261206/feed-b.json", hours(240), "https://h/feeds/b.json");
  // The item names its picture with a '/' before the file name and a doubled separator.
  ChannelItem item;
  item.uuid = "u";
  item.local_image_path = (data_ / "cache").string() + "//20261206/used.png";
  ASSERT_TRUE(save_items_file({item}, data_.path()));
  AppConfig config;
  config.sources = {{"a", "/channel/a", "A", true}, {"b", "/channel/b", "B", false}};
  ASSERT_TRUE(write_config(config, data_.path()));
  // A row whose file disappeared for another reason.
  {
    auto db = state.database.lock();
    ASSERT_TRUE(record_cached_file(**db, "https://h/lost.png", "20261201/lost.png", "image", 1));
  }

  auto result = clean();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (CleanupResult{2, 10}));
  EXPECT_FALSE(std::filesystem::exists(old4));
  EXPECT_FALSE(std::filesystem::exists(disabled_feed));
  for (const auto& kept : {young, edge, future, used, enabled_feed}) {
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  }
  EXPECT_THAT(output.out(), Contains("清理缓存文件: " + old4.string()));
  EXPECT_THAT(output.out(), Contains("清理空目录: " + (data_ / "cache/20261212").string()));
  EXPECT_EQ(output.out().back(), "缓存清理完成: 删除 2 个文件，释放 10 字节");
  // Rows of files that are gone are forgotten; the others stay.
  EXPECT_EQ(rows(), 1u);
  auto db = state.database.lock();
  EXPECT_TRUE(lookup_cached_file(**db, "https://h/feeds/a.json", data_.path()));
}

TEST_F(CleanupTest, WithoutItemsOrConfigOnlyTheRulesOfAgeRemain) {
  const auto feed = cached("20261206/feed-a.json", hours(240), "https://h/feeds/a.json");
  const auto picture = cached("20261206/p.png", hours(240));
  auto result = clean();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->files_deleted, 2u);
  EXPECT_FALSE(std::filesystem::exists(feed));
  EXPECT_FALSE(std::filesystem::exists(picture));
}

TEST_F(CleanupTest, OnlyEmptyDateFoldersGo) {
  std::filesystem::create_directories(data_ / "cache/20261201/inner");
  std::filesystem::create_directories(data_ / "cache/20261202");
  ASSERT_TRUE(clean());
  EXPECT_TRUE(std::filesystem::exists(data_ / "cache/20261201/inner"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "cache/20261202"));
}

TEST_F(CleanupTest, DatabaseErrors) {
  const auto old = cached("20261201/old.png", hours(100));
  state.database.lock()->reset();
  // No enabled source: the files go first, then the row phase fails.
  auto late = clean();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "数据库未初始化");
  EXPECT_FALSE(std::filesystem::exists(old));

  const auto old2 = cached("20261201/old2.png", hours(100));
  AppConfig config;
  config.sources = {{"a", "/channel/a", "A", true}};
  ASSERT_TRUE(write_config(config, data_.path()));
  auto early = clean();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "数据库未初始化");
  EXPECT_TRUE(std::filesystem::exists(old2));  // nothing deleted before the failure
}

// The listing of file_cache ends at a failing step with the rows read so far, also when the very
// first step fails: the clean-up still finishes.
TEST_F(CleanupTest, ListingThatFailsEndsWithTheRowsReadSoFar) {
  struct Case {
    const char* name;
    const char* failing_url;  // the key of the row whose step fails
    size_t rows_left;         // of the three, once the clean-up is done
  };
  const Case cases[] = {
      {"first step", "/gone-1.png", 3},
      {"second step", "/kept.png", 2},  // gone-1 was read and is forgotten
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = state.database.lock();
      ASSERT_EQ(
          sqlite3_exec((*db)->connection(), "DELETE FROM file_cache", nullptr, nullptr, nullptr),
          SQLITE_OK);
      ASSERT_TRUE(
          record_cached_file(**db, "https://h/gone-1.png", "20261201/gone-1.png", "image", 1));
    }
    cached("20261201/old.png", hours(100));
    cached("20261214/kept.png", hours(1), "https://h/kept.png");
    {
      auto db = state.database.lock();
      ASSERT_TRUE(
          record_cached_file(**db, "https://h/gone-2.png", "20261201/gone-2.png", "image", 1));
    }
    // In place of the table, a view whose listing fails once at the named row; deletes reach
    // the table through a trigger.
    struct FailOnce {
      std::string url;
      bool failed = false;
    } fail_once{c.failing_url};
    {
      auto db = state.database.lock();
      sqlite3* connection = (*db)->connection();
      ASSERT_EQ(sqlite3_create_function(
                    connection, "fail_once", 1, SQLITE_UTF8, &fail_once,
                    [](sqlite3_context* context, int, sqlite3_value** values) {
                      auto* f = static_cast<FailOnce*>(sqlite3_user_data(context));
                      const auto* url = sqlite3_value_text(values[0]);
                      if (!f->failed && url && f->url == reinterpret_cast<const char*>(url)) {
                        f->failed = true;
                        sqlite3_result_error(context, "disk I/O error", -1);
                        return;
                      }
                      sqlite3_result_int(context, 1);
                    },
                    nullptr, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(connection,
                             "ALTER TABLE file_cache RENAME TO file_cache_rows;"
                             "CREATE TEMP VIEW file_cache AS SELECT url, local_name FROM "
                             "main.file_cache_rows WHERE fail_once(url);"
                             "CREATE TEMP TRIGGER forget INSTEAD OF DELETE ON file_cache BEGIN "
                             "DELETE FROM file_cache_rows WHERE url = OLD.url; END;",
                             nullptr, nullptr, nullptr),
                SQLITE_OK)
          << sqlite3_errmsg(connection);
    }
    output.clear();
    auto result = clean();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->files_deleted, 1u);
    EXPECT_EQ(output.out().back(), "缓存清理完成: 删除 1 个文件，释放 5 字节");
    EXPECT_TRUE(fail_once.failed);
    auto db = state.database.lock();
    sqlite3* connection = (*db)->connection();
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(connection, "SELECT count(*) FROM main.file_cache_rows", -1,
                                 &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(static_cast<size_t>(sqlite3_column_int64(count, 0)), c.rows_left);
    sqlite3_finalize(count);
    ASSERT_EQ(sqlite3_exec(connection,
                           "DROP TRIGGER forget; DROP VIEW file_cache;"
                           "ALTER TABLE main.file_cache_rows RENAME TO file_cache;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
}

// A folder whose listing fails part-way gives the entries read so far; the clean-up goes on with
// the rest of the cache and finishes.
TEST_F(CleanupTest, FolderListingThatFailsPartWayIsPassedOver) {
  const auto make_cache = [&] {
    std::filesystem::remove_all(data_ / "cache");
    std::filesystem::create_directories(data_ / "cache/20261203");
    return std::array{cached("20261201/a.png", hours(100)), cached("20261201/b.png", hours(100)),
                      cached("20261202/c.png", hours(100))};
  };
  const auto survivors = [](const auto& files) {
    return std::count_if(files.begin(), files.end(),
                         [](const auto& file) { return std::filesystem::exists(file); });
  };

  // A date folder that gives one of its two files: that one goes, and so does the other folder's.
  auto files = make_cache();
  Result<CleanupResult> result;
  {
    const ListingFailure failure(data_ / "cache/20261201", 1);
    result = clean();
  }
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->files_deleted, 2u);
  EXPECT_EQ(survivors(std::vector(files.begin(), files.begin() + 2)), 1);
  EXPECT_FALSE(std::filesystem::exists(files[2]));
  EXPECT_EQ(output.out().back(), "缓存清理完成: 删除 2 个文件，释放 10 字节");

  // The cache folder itself gives one date folder, in the walk and in the empty-folder step.
  files = make_cache();
  output.clear();
  {
    const ListingFailure failure(data_ / "cache", 1);
    result = clean();
  }
  ASSERT_TRUE(result) << result.error();
  EXPECT_LE(result->files_deleted, 2u);
  EXPECT_EQ(result->files_deleted + static_cast<uint64_t>(survivors(files)), 3u);
  EXPECT_THAT(output.out().back(), ::testing::StartsWith("缓存清理完成: 删除 "));
}

// Links inside the cache are never followed: what they point at stays, whatever its age.
TEST_F(CleanupTest, SymbolicLinksAreNotFollowed) {
  testing::TempDir outside;
  put(outside / "precious/keep.txt", "data");
  set_age(outside / "precious/keep.txt", hours(1000));
  put(outside / "file.txt", "data");
  set_age(outside / "file.txt", hours(1000));
  std::filesystem::create_directories(data_ / "cache/20261201");
  std::filesystem::create_directory_symlink(outside / "precious",
                                            data_ / "cache/20261201/dir-link");
  std::filesystem::create_symlink(outside / "file.txt", data_ / "cache/20261201/file-link");
  std::filesystem::create_directory_symlink(outside.path(), data_ / "cache/top-link");
  set_age(data_ / "cache/20261201/dir-link", hours(1000), true);
  set_age(data_ / "cache/20261201/file-link", hours(1000), true);
  set_age(data_ / "cache/top-link", hours(1000), true);
  ASSERT_TRUE(clean());
  EXPECT_TRUE(std::filesystem::exists(outside / "precious/keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(outside / "file.txt"));
  EXPECT_TRUE(std::filesystem::exists(outside.path()));
}

TEST_F(CleanupTest, CommandAnswersTheCount) {
  cached("20261201/a.png", hours(100), "", "123");
  cached("20261201/b.png", hours(100), "", "4567");
  auto answer = run(clean_cache(app, state));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "2");
  EXPECT_THAT(output.out(), Contains("手动清理缓存: 2 个文件, 7 字节"));
  app.set_data_dir_failure("no folder");
  EXPECT_EQ(run(clean_cache(app, state)).error(), "no folder");
}

}  // namespace
}  // namespace zarivo
