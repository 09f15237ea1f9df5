// "config.json" and "items.json" on real files in a temporary folder.

#include "common/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/folder_lock.h"
#include "model/config_file.h"
#include "model/items_file.h"
#include "model/vip_token_protection.h"
#include "platform/win32/stand_in.h"
#include "support/folder_entries.h"
#include "support/platform_files.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

using testing::entries_of;

// Reads the whole file in binary, so bytes such as \r or a byte-order mark come back unchanged. A
// file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode and a truncating open: the file holds exactly `text`, with no newline translation.
void put(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

Result<> write_config(const AppConfig& config, const std::filesystem::path& folder) {
  // save_config_file takes a preparation callback that returns the configuration and folder; this
  // one never fails.
  return save_config_file([&]() -> Result<ConfigSave> { return ConfigSave{config, folder}; });
}

class FilesTest : public ::testing::Test {
 protected:
  TempDir data_;
  testing::PlatformFiles platform_files_;
};

// Two keys only. The load cases expect every other field at its default, e.g.
// update_interval_minutes 7 and controller_position "right".
const char* const kIntervals =
    R"({"update_interval_minutes":7,"wallpaper_switch_interval_minutes":0})";

TEST_F(FilesTest, LoadConfigCases) {
  struct Case {
    const char* name;
    std::string contents;  // "<dir>" makes config.json a folder
    std::string error;     // empty: loads
  };
  // Whitespace after the object, including \r\n, loads. Any other character after it, a leading
  // byte-order mark, bytes that are not UTF-8, a missing required field, or a folder in place of
  // the file each fail with the given text.
  const Case cases[] = {
      {"only intervals", kIntervals, ""},
      {"blank lines after", std::string(kIntervals) + "\n\n \r\n", ""},
      {"empty object", "{}", "missing field `update_interval_minutes`"},
      {"character after", std::string(kIntervals) + "\n}", "trailing characters"},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kIntervals), "expected value"},
      {"not UTF-8", "{\"update_interval_minutes\":5,\"x\":\"\xFF\"}", "valid UTF-8"},
      {"a folder", "<dir>", "os error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    if (c.contents == "<dir>") {
      std::filesystem::create_directory(folder / "config.json");
    } else {
      put(folder / "config.json", c.contents);
    }
    auto config = load_config_file(folder.path());
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error();
      EXPECT_EQ(config->update_interval_minutes, 7u);
      EXPECT_EQ(config->controller_position, "right");
    } else {
      ASSERT_FALSE(config);
      EXPECT_THAT(config.error(), HasSubstr(c.error));
    }
    // A load never rewrites the file, whether or not it parsed.
    if (c.contents != "<dir>") {
      EXPECT_EQ(slurp(folder / "config.json"), c.contents);  // never repaired
    }
  }
}

TEST_F(FilesTest, MissingConfigGivesDefaults) {
  // No config.json is not an error: the defaults come back.
  auto config = load_config_file(data_.path());
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, default_app_config());
}

TEST_F(FilesTest, SaveWritesThirteenKeysPrettyWithoutFinalLineBreak) {
  // vip_username, vip_password and main_site_url are read (the password loads as "p") but not
  // written back. The save is pretty-printed with 13 keys, starts with "sources", and ends at '}'
  // with no line break. Only config.json and saves.lock remain; no temporary file is left.
  put(data_ / "config.json",
      R"({"update_interval_minutes":1,"wallpaper_switch_interval_minutes":2,"vip_username":"u","vip_password":"p","main_site_url":"m"})");
  auto config = load_config_file(data_.path());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->vip_password, "p");
  ASSERT_TRUE(write_config(*config, data_.path()));
  const std::string text = slurp(data_ / "config.json");
  EXPECT_THAT(text, StartsWith("{\n  \"sources\": [],\n"));
  EXPECT_EQ(text.back(), '}');
  auto parsed = json::Value::parse(text);
  EXPECT_EQ(parsed.size(), 13u);
  EXPECT_FALSE(parsed.contains("vip_username") || parsed.contains("vip_password") ||
               parsed.contains("main_site_url"));
  EXPECT_EQ(entries_of(data_.path()), (std::vector<std::string>{"config.json", "saves.lock"}));
}

TEST_F(FilesTest, TokenIsStoredProtectedAndReadsBack) {
  AppConfig config;
  config.vip_token = "secret-token-\xE4\xB8\xAD";
  ASSERT_TRUE(write_config(config, data_.path()));
  // The saved text holds no plain token, only a value beginning "dpapi:". Loading gives the
  // original token back, CJK bytes included.
  const std::string text = slurp(data_ / "config.json");
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_THAT(text, HasSubstr("\"vip_token\": \"dpapi:"));
  auto loaded = load_config_file(data_.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->vip_token, config.vip_token);

  // The reply form stays plain.
  EXPECT_THAT(write_app_config(*loaded, JsonStyle::compact),
              HasSubstr("\"vip_token\":\"secret-token-"));

  // An empty token is written as the empty string.
  ASSERT_TRUE(write_config(default_app_config(), data_.path()));
  EXPECT_THAT(slurp(data_ / "config.json"), HasSubstr("\"vip_token\": \"\","));
}

// A plain token from an older file loads as it is. The next save stores it protected, and it still
// loads as the same text.
TEST_F(FilesTest, PlainLegacyTokenLoadsAndIsProtectedAtTheNextSave) {
  put(data_ / "config.json",
      R"({"update_interval_minutes":5,"wallpaper_switch_interval_minutes":3,"vip_token":"plain-legacy"})");
  auto config = load_config_file(data_.path());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->vip_token, "plain-legacy");
  ASSERT_TRUE(write_config(*config, data_.path()));
  EXPECT_EQ(slurp(data_ / "config.json").find("plain-legacy"), std::string::npos);
  EXPECT_EQ(load_config_file(data_.path())->vip_token, "plain-legacy");
}

TEST_F(FilesTest, TokenOfAnotherKeyOrDamagedReadsEmpty) {
  AppConfig config;
  config.vip_token = "tok";
  ASSERT_TRUE(write_config(config, data_.path()));
  const std::string saved = slurp(data_ / "config.json");

  TempDir other_keys;
  // Pointing the key file at another folder and protecting once there creates a different key. The
  // token saved under the first key then loads as empty, and the load itself still succeeds.
  win32::stand_in::set_data_protection_key_file(other_keys / "other.key");
  ASSERT_TRUE(protect_vip_token("create the other key"));
  auto foreign = load_config_file(data_.path());
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->vip_token, "");

  // The fixture's key file is put back. Protected values that are malformed or too short also read
  // as empty, not as an error.
  win32::stand_in::set_data_protection_key_file(platform_files_.folder() / "data-protection.key");
  EXPECT_EQ(unprotect_vip_token("dpapi:not base64!"), "");
  EXPECT_EQ(unprotect_vip_token("dpapi:AAAA"), "");
}

TEST_F(FilesTest, FailedProtectionFailsTheSaveWithoutWritingTheToken) {
  put(data_ / "config.json", kIntervals);
  // The protection call fails with ERROR_ACCESS_DENIED, seen as "os error 5". The save fails,
  // config.json keeps its old text, and no lock or temporary file appears in the folder.
  win32::stand_in::fail_next_call("CryptProtectData", win32::ERROR_ACCESS_DENIED);
  AppConfig config;
  config.vip_token = "must-not-leak";
  auto saved = write_config(config, data_.path());
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), HasSubstr("os error 5"));
  EXPECT_EQ(slurp(data_ / "config.json"), kIntervals);
  EXPECT_EQ(entries_of(data_.path()), std::vector<std::string>{"config.json"});
}

// The save's two texts tell the temporary file's failure from the rename's; neither leaves a
// temporary file behind, and the old "config.json" stays as it was.
TEST_F(FilesTest, SaveFailuresKeepTheOldFile) {
  const auto missing = data_ / "missing";
  // A missing target folder fails at the temporary file, and the save does not create the folder.
  auto saved = write_config(default_app_config(), missing);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "写入临时配置失败: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(missing));

  // While another holder has the folder's lock, the save waits; then it is written.
  put(data_ / "config.json", kIntervals);
  std::future<Result<>> waiting;
  {
    // While this scope holds the folder's lock, the save started on another thread is still
    // waiting after 200 ms and the file is untouched. Leaving the scope releases the lock, and the
    // save then completes with the defaults' pretty text.
    auto held = FolderLock::take(data_.path());
    ASSERT_TRUE(held);
    waiting = std::async(std::launch::async,
                         [&] { return write_config(default_app_config(), data_.path()); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(slurp(data_ / "config.json"), kIntervals);
  }
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(slurp(data_ / "config.json"),
            write_app_config(default_app_config(), JsonStyle::pretty));
  EXPECT_EQ(entries_of(data_.path()), (std::vector<std::string>{"config.json", "saves.lock"}));

  TempDir folder;
  // A folder named config.json that has an entry inside makes the rename fail. The error starts
  // with the rename prefix, and the temporary file is removed.
  std::filesystem::create_directories(folder / "config.json" / "occupied");
  saved = write_config(default_app_config(), folder.path());
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith("重命名配置文件失败: "));
  EXPECT_THAT(saved.error(), HasSubstr("os error"));
  EXPECT_EQ(entries_of(folder.path()), (std::vector<std::string>{"config.json", "saves.lock"}));
}

// Saves from several threads: every one succeeds and the file always holds one whole
// configuration.
TEST_F(FilesTest, OverlappingConfigSavesDoNotInterleave) {
  // Six threads save 40 times each. Thread t writes interval t and a theme of 100 + 500*t
  // characters (t = 3 gives 1600). A file whose theme length does not match its own interval would
  // hold parts of two saves.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      AppConfig config;
      config.update_interval_minutes = static_cast<uint64_t>(t);
      config.theme_mode = std::string(static_cast<size_t>(100 + t * 500), 'x');
      for (int i = 0; i < 40; ++i) {
        if (!write_config(config, data_.path())) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto config = load_config_file(data_.path());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->theme_mode.size(), 100 + config->update_interval_minutes * 500);
}

// The save lock is held from the preparation to the rename: a save started from inside another
// one's preparation prepares only after that one has renamed its file, so it sees that file and
// its own copy, the newer one, is what stays.
TEST_F(FilesTest, ASaveStartedWhileAnotherPreparesWaitsForItsRename) {
  std::future<Result<>> second;
  std::optional<Result<AppConfig>> seen_by_second;
  // The first save's preparation starts the second save asynchronously and must return without
  // waiting for it. The lock is held from preparation to rename, so waiting there would never end.
  // The second save seeing "light" proves it prepared after the first's rename, and "dark",
  // written last, stays.
  auto first = save_config_file([&]() -> Result<ConfigSave> {
    second = std::async(std::launch::async, [&] {
      return save_config_file([&]() -> Result<ConfigSave> {
        seen_by_second = load_config_file(data_.path());
        AppConfig newer;
        newer.theme_mode = "dark";
        return ConfigSave{newer, data_.path()};
      });
    });
    AppConfig older;
    older.theme_mode = "light";
    return ConfigSave{older, data_.path()};
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second.get());
  ASSERT_TRUE(seen_by_second.has_value() && seen_by_second->has_value());
  EXPECT_EQ((*seen_by_second)->theme_mode, "light");
  EXPECT_EQ(load_config_file(data_.path())->theme_mode, "dark");
}

TEST_F(FilesTest, AFailedPreparationIsAnsweredAsItIsAndWritesNothing) {
  put(data_ / "config.json", kIntervals);
  // The preparation's error comes back unchanged. Nothing is written, and not even the lock file
  // is created.
  auto saved = save_config_file([]() -> Result<ConfigSave> { return fail("no data folder"); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "no data folder");
  EXPECT_EQ(slurp(data_ / "config.json"), kIntervals);
  EXPECT_EQ(entries_of(data_.path()), std::vector<std::string>{"config.json"});
}

// ---------------------------------------------------------------- items.json

ChannelItem item(const std::string& uuid) {
  ChannelItem i;
  i.uuid = uuid;
  i.news_title = "标题 " + uuid;
  i.image_url = "https://example.invalid/" + uuid + ".jpg";
  return i;
}

// No items.json gives an empty list. An empty file, a byte-order mark, trailing text or bytes that
// are not UTF-8 each fail, and "[]" loads as an empty list.
TEST_F(FilesTest, ItemsFileCases) {
  auto none = load_items_file(data_.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::pair<std::string, std::string> bad[] = {
      {"", "EOF while parsing a value"},
      {"\xEF\xBB\xBF[]", "expected value"},
      {"[] x", "trailing characters"},
      {"[\"\xFF\"]", "valid UTF-8"},
  };
  for (const auto& [contents, error] : bad) {
    put(data_ / "items.json", contents);
    auto loaded = load_items_file(data_.path());
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error(), HasSubstr(error));
  }
  put(data_ / "items.json", "[]");
  EXPECT_TRUE(load_items_file(data_.path())->empty());
}

// The file holds the list's text exactly, also when a long list is written a part at a time.
TEST_F(FilesTest, ItemsRoundTripOnOneLine) {
  ItemList long_list;
  // 3000 items with contents of 100 to 399 characters make a long text. The test's own comment
  // says such a list is written a part at a time.
  for (int i = 0; i < 3000; ++i) {
    ChannelItem next = item("long-" + std::to_string(i));
    next.news_title = "第" + std::to_string(i) + "条：设计师们把今天的新闻画成了一幅很长很长的画";
    next.news_content.assign(static_cast<size_t>(100 + i % 300), 'x');
    next.designer = "设计师 " + std::to_string(i % 40);
    long_list.push_back(std::move(next));
  }
  // For an empty, a short and the long list, the file equals write_item_list's text exactly, with
  // no line break. It loads back equal, and only items.json and saves.lock remain.
  for (const ItemList& items : {ItemList{}, ItemList{item("a"), item("b")}, long_list}) {
    ASSERT_TRUE(save_items_file(items, data_.path()));
    const std::string text = slurp(data_ / "items.json");
    EXPECT_EQ(text, write_item_list(items));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(*load_items_file(data_.path()), items);
    EXPECT_EQ(entries_of(data_.path()), (std::vector<std::string>{"items.json", "saves.lock"}));
  }
}

TEST_F(FilesTest, ItemsSaveFailures) {
  // A missing folder fails the save and is not created.
  const auto missing = data_ / "missing";
  auto saved = save_items_file({item("a")}, missing);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), HasSubstr("No such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A non-empty folder named items.json makes the rename fail, and no temporary file is left
  // behind.
  std::filesystem::create_directories(data_ / "items.json" / "occupied");
  saved = save_items_file({item("a")}, data_.path());
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), HasSubstr("os error"));
  EXPECT_EQ(entries_of(data_.path()), (std::vector<std::string>{"items.json", "saves.lock"}));
}

// A reader never sees a torn "items.json" while saves run, and overlapping saves all succeed.
TEST_F(FilesTest, ItemsSavesAreWholeAndSerialised) {
  ItemList big;
  for (int i = 0; i < 400; ++i) big.push_back(item(std::to_string(i)));
  // Saved once before the threads start, so the reader always finds a file. Any failed load
  // afterwards counts as a torn read.
  ASSERT_TRUE(save_items_file(big, data_.path()));
  std::atomic<bool> done{false};
  std::atomic<int> save_failures{0}, torn_reads{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      // Writers save 100, 250 and 400 items, so overlapping saves differ in length.
      ItemList list(big.begin(), big.begin() + 100 + t * 150);
      for (int i = 0; i < 30; ++i) {
        if (!save_items_file(list, data_.path())) ++save_failures;
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      if (!load_items_file(data_.path())) ++torn_reads;
    }
  });
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(save_failures.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0);
}

// Two processes (an old and a new version during an update) saving lists of different sizes
// into one folder, round after round, while a third reads: every file read is whole.
TEST_F(FilesTest, TwoProcessesSavingIntoOneFolderNeverLeaveAnUnreadableFile) {
  constexpr int kRounds = 200;
  ItemList items;
  for (int i = 0; i < 600; ++i) {
    ChannelItem next = item("共享-" + std::to_string(i));
    next.news_title = "第" + std::to_string(i) + "条：两个版本同时保存同一个数据目录里的条目列表";
    next.designer = "设计师 " + std::to_string(i % 30);
    items.push_back(std::move(next));
  }
  const auto save_rounds = [&](int writer) {
    // Writer 0 saves 40 items and a 10-character theme. Writer 1 saves 600 items and a theme of 1
    // << 20 = 1048576 characters, so its writes take much longer than writer 0's.
    const ItemList list(items.begin(), items.begin() + (writer == 0 ? 40 : 600));
    AppConfig config;
    config.theme_mode = std::string(writer == 0 ? 10 : 1 << 20, writer == 0 ? 'a' : 'b');
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      if (!save_items_file(list, data_.path())) ++failures;
      if (!write_config(config, data_.path())) ++failures;
    }
    return failures;
  };
  std::vector<pid_t> writers;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends with _exit, skipping the parent's atexit handlers and static destructors. Its
    // status is 0 only if all 400 of its saves succeeded.
    if (pid == 0) ::_exit(save_rounds(writer) == 0 ? 0 : 1);
    writers.push_back(pid);
  }
  int unreadable = 0, reads = 0;
  const auto read_both = [&] {
    ++reads;
    if (!load_items_file(data_.path())) ++unreadable;
    if (!load_config_file(data_.path())) ++unreadable;
  };
  // Reads both files between non-blocking waitpid polls. A reaped child's pid is set to 0, so it
  // is neither waited for nor counted again.
  for (int ended = 0; ended < 2;) {
    read_both();
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
        pid = 0;
        ++ended;
      }
    }
  }
  // One last read after both writers end. The final list is whichever writer renamed last: 40 or
  // 600 items.
  read_both();
  EXPECT_EQ(unreadable, 0) << "of " << reads << " reads of both files";
  const auto list = load_items_file(data_.path());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->size() == 40 || list->size() == 600) << list->size();
  const auto names = entries_of(data_.path());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "items.json", "saves.lock"}));
}

}  // namespace
}  // namespace zarivo
