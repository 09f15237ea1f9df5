// What start-up takes from the data folder, and what it keeps of a file that does not load.

#include "state/saved_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/files.h"
#include "model/config_file.h"
#include "model/items_file.h"
#include "platform/host/headless_app.h"
#include "state/state_commands.h"
#include "support/capture_output.h"
#include "support/platform_files.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class SavedFilesTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return data_.path() / "com.zarivo.app"; }
  void SetUp() override { ASSERT_TRUE(files::create_folder_if_missing(folder())); }

  // The files set aside in the folder, by the name they were kept as.
  std::vector<std::filesystem::path> kept(const std::string& name) const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
      if (entry.path().filename().string().starts_with(name + ".unreadable-"))
        found.push_back(entry.path());
    return found;
  }

  AppConfig subscribed() const {
    AppConfig config;
    config.theme_mode = "dark";
    config.update_interval_minutes = 17;
    config.vip_token = "vip-令牌";
    for (const char* name : {"国际新闻频道：每日精选全球头条", "财经", "科技前沿", "体育"}) {
      SourceConfig source;
      source.name = name;
      source.url = std::string("https://service.example/channels/") + name;
      source.uuid = std::string("uuid-") + name;
      source.is_enabled = true;
      config.sources.push_back(source);
    }
    return config;
  }

  testing::PlatformFiles platform_files_;
  testing::TempDir data_;
};

// A config.json cut in half (the subscribed sources, the intervals, the theme and the protected
// token in it) is found beside the defaults after the next start and a save.
TEST_F(SavedFilesTest, AConfigCutInHalfIsKeptBesideTheDefaultsSavedAfterIt) {
  ASSERT_TRUE(save_config_file([&]() -> Result<ConfigSave> {
    return ConfigSave{subscribed(), folder()};
  }));
  const std::string whole = *files::read_file(folder() / "config.json");
  const std::string half = whole.substr(0, whole.size() / 2);
  ASSERT_TRUE(files::replace_file(folder() / "config.json", half));

  testing::CaptureOutput output;
  SavedFiles started = load_saved_files(folder());
  EXPECT_EQ(started.config, default_app_config());
  const auto aside = kept("config.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*files::read_file(aside[0]), half);
  ASSERT_EQ(output.err().size(), 1u);
  EXPECT_THAT(output.err()[0], StartsWith("config.json 无法读取（"));
  EXPECT_NE(output.err()[0].find("已保留为 " + aside[0].string()), std::string::npos)
      << output.err()[0];

  // The program saves its defaults, as it does on its own within the first minute.
  AppState state;
  *state.config.lock() = started.config;
  host::HeadlessApp app(folder());
  ASSERT_TRUE(save_config(state, app, default_app_config()));
  EXPECT_EQ(*load_config_file(folder()), default_app_config());
  ASSERT_EQ(kept("config.json"), aside);
  EXPECT_EQ(*files::read_file(aside[0]), half);
}

TEST_F(SavedFilesTest, FilesThatLoadOrAreMissingAreTakenAsTheyAre) {
  testing::CaptureOutput output;
  SavedFiles none = load_saved_files(folder());
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.config, default_app_config());

  ChannelItem item;
  item.uuid = "a";
  item.news_title = "国际油价连续三日下跌，市场担忧全球经济放缓";
  ASSERT_TRUE(save_items_file({item}, folder()));
  ASSERT_TRUE(save_config_file([&]() -> Result<ConfigSave> {
    return ConfigSave{subscribed(), folder()};
  }));
  SavedFiles both = load_saved_files(folder());
  EXPECT_EQ(both.items, ItemList{item});
  EXPECT_EQ(both.config, subscribed());
  EXPECT_TRUE(output.err().empty());
  EXPECT_TRUE(kept("config.json").empty() && kept("items.json").empty());
}

// Each kind of file that does not load is kept; a refresh's save then starts a new items.json.
TEST_F(SavedFilesTest, AnItemsFileThatDoesNotLoadIsKeptToo) {
  const std::string broken[] = {"", "[{\"uuid\":\"a\"", "\xEF\xBB\xBF[]", "[] trailing"};
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(files::replace_file(folder() / "items.json", text));
    testing::CaptureOutput output;
    SavedFiles started = load_saved_files(folder());
    EXPECT_TRUE(started.items.empty());
    EXPECT_FALSE(std::filesystem::exists(folder() / "items.json"));
    ASSERT_EQ(output.err().size(), 1u);
    EXPECT_THAT(output.err()[0], StartsWith("items.json 无法读取（"));
  }
  const auto aside = kept("items.json");
  ASSERT_EQ(aside.size(), std::size(broken));
  std::vector<std::string> texts;
  for (const auto& file : aside) texts.push_back(*files::read_file(file));
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> expected(std::begin(broken), std::end(broken));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts, expected);
}

}  // namespace
}  // namespace zarivo
