// The wallpaper switch against the Win32 stand-in: the exact calls of a switch and of each failure,
// the style values of every mode, and the printed steps.

#include "wallpaper/wallpaper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/stand_in_fixture.h"
#include "support/capture_output.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace stand_in = win32::stand_in;

// take_call_log empties the log, so each call returns only the calls made since the previous one.
std::vector<std::string> call_texts() {
  std::vector<std::string> texts;
  for (const auto& call : stand_in::take_call_log()) texts.push_back(call.text());
  return texts;
}

// A REG_SZ value under HKEY_CURRENT_USER\Control Panel\Desktop, or "<absent>".
std::string desktop_value(const char16_t* name) {
  // Returns <no key> when the key does not open, and <absent> when the value is missing or not
  // REG_SZ.
  win32::HKEY key = nullptr;
  if (win32::RegOpenKeyExW(win32::HKEY_CURRENT_USER, u"Control Panel\\Desktop", 0, win32::KEY_READ,
                           &key) != 0) {
    return "<no key>";
  }
  // size is in bytes and, on success, counts the data read, NUL included.
  std::string data(512, '\0');
  win32::DWORD type = 0;
  win32::DWORD size = static_cast<win32::DWORD>(data.size());
  const auto status = win32::RegQueryValueExW(key, name, nullptr, &type,
                                              reinterpret_cast<win32::BYTE*>(data.data()), &size);
  win32::RegCloseKey(key);
  if (status != 0 || type != win32::REG_SZ) return "<absent>";
  std::u16string units;
  // Each pair of bytes is one little-endian UTF-16 unit. Reading stops at the first NUL unit or
  // the end of the data.
  for (size_t i = 0; i + 1 < size; i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                            static_cast<unsigned char>(data[i + 1]) << 8);
    if (unit == u'\0') break;
    units += unit;
  }
  return text::to_utf8(units);
}

class WallpaperTest : public win32::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    // A non-ASCII name with a space, so the exact call texts show the path arriving whole.
    picture_ = (folder_ / "新闻 1.jpg").string();
    std::ofstream(picture_) << "picture";
  }

  void set_items(ItemList items, uint64_t index = 0) {
    *state_.item_list.lock() = std::move(items);
    *state_.current_index.lock() = index;
  }
  ChannelItem item(std::optional<std::string> local_path) {
    ChannelItem item;
    item.uuid = "u1";
    item.image_title = "标题";
    item.local_image_path = std::move(local_path);
    return item;
  }

  // The calls of a successful switch to `path`, the opened key being handle `key`.
  static std::vector<std::string> switch_calls(const std::string& path, const std::string& key) {
    const std::string set =
        "SystemParametersInfoW(action=0x14, param=0, value=\"" + path + "\", flags=0x3)";
    return {
        set,
        R"(RegCreateKeyExW(hkey=HKEY_CURRENT_USER, subkey="Control Panel\Desktop", reserved=0, class=null, options=0x0, access=0xf003f, security=null, result=ptr, disposition=null))",
        "RegSetValueExW(hkey=" + key +
            ", name=\"TileWallpaper\", reserved=0, type=1, data=ptr, size=4)",
        "RegSetValueExW(hkey=" + key +
            ", name=\"WallpaperStyle\", reserved=0, type=1, data=ptr, size=6)",
        "SystemParametersInfoW(action=0x73, param=260, value=ptr, flags=0x0)",
        set,
        "RegCloseKey(hkey=" + key + ")"};
  }

  testing::TempDir folder_;
  std::string picture_;
  AppState state_;
};

TEST_F(WallpaperTest, SwitchMakesExactlyTheseCallsAndLeavesFillStyle) {
  // Index 1 picks the second item, so the first item's path must reach no call.
  set_items({item("/elsewhere/other.jpg"), item(picture_)}, 1);
  testing::CaptureOutput output;
  ASSERT_TRUE(set_wallpaper(state_));

  EXPECT_THAT(call_texts(), ElementsAreArray(switch_calls(picture_, "0x100")));
  EXPECT_THAT(output.out(), ElementsAre("Attempting to set wallpaper for item: 标题",
                                        "Found local image path: " + picture_,
                                        "Successfully set wallpaper from path",
                                        "Successfully set wallpaper mode"));
  // A switch leaves Fill: style 10 with no tiling.
  EXPECT_EQ(desktop_value(u"WallpaperStyle"), "10");
  EXPECT_EQ(desktop_value(u"TileWallpaper"), "0");
  EXPECT_EQ(desktop_value(u"Wallpaper"), picture_);
  EXPECT_EQ(get_current_wallpaper(), picture_);
  // The command returns the text null on success.
  EXPECT_EQ(set_wallpaper_command(state_), "null");
}

TEST_F(WallpaperTest, EachWindowsFailure) {
  struct Case {
    const char* name;
    stand_in::FailurePlan plan;
    bool fails;    // set_wallpaper's own result
    size_t calls;  // the first calls of a successful switch that are made
    std::string last_line;
  };
  const std::string denied = "Access is denied. (os error 5)";
  const std::string mode_failed = "Failed to set wallpaper mode: " + denied;
  // The call of `function` (counted from the switch's start, among those with `arguments`).
  auto plan = [](const char* function, size_t call = 1, std::vector<std::string> arguments = {}) {
    return stand_in::FailurePlan{function, win32::ERROR_ACCESS_DENIED, call, 1,
                                 std::move(arguments)};
  };
  // Only a failure of the first SystemParametersInfoW call makes set_wallpaper fail. Every later
  // failure is printed as a mode failure, and the result is still ok.
  const Case cases[] = {
      {"wallpaper call", plan("SystemParametersInfoW"), true, 1,
       "Failed to set wallpaper: " + denied},
      {"key creation", plan("RegCreateKeyExW"), false, 2, mode_failed},
      {"tile value", plan("RegSetValueExW"), false, 3, mode_failed},
      {"style value", plan("RegSetValueExW", 1, {R"(name="WallpaperStyle")"}), false, 4,
       mode_failed},
      {"reading the wallpaper back", plan("SystemParametersInfoW", 2), false, 5, mode_failed},
      {"setting it again with its style", plan("SystemParametersInfoW", 3), false, 6, mode_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    set_items({item(picture_)});
    testing::CaptureOutput output;
    stand_in::fail_calls(c.plan);
    const auto result = set_wallpaper(state_);
    if (c.fails) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), denied);
    } else {
      EXPECT_TRUE(result);
    }
    const auto lines = output.out();
    // Three lines on failure: attempting, found path, and the failure. There are four otherwise,
    // ending with the mode failure.
    ASSERT_EQ(lines.size(), c.fails ? 3u : 4u);
    EXPECT_EQ(lines.back(), c.last_line);
    // The calls up to the failing one; an opened key is closed all the same.
    auto expected = switch_calls(picture_, "0x100");
    const std::string close = expected.back();
    // For the tile value case, calls = 3 keeps set, create and tile, then the close is appended.
    // The key creation case ends at its failed create with no close, since no key was opened.
    expected.resize(c.calls);
    if (c.calls > 2) expected.push_back(close);
    EXPECT_THAT(call_texts(), ElementsAreArray(expected));
  }
}

TEST_F(WallpaperTest, NothingToShowSucceedsWithoutCalls) {
  struct Case {
    const char* name;
    ItemList items;
    uint64_t index;
    std::vector<std::string> lines;
  };
  // Each case succeeds with no call: there is no current item, or the item has no local path.
  const Case cases[] = {
      {"empty list", {}, 0, {"Error: No current item found to set wallpaper"}},
      {"index past the end",
       {item(picture_)},
       1,
       {"Error: No current item found to set wallpaper"}},
      {"not downloaded yet",
       {item(std::nullopt)},
       0,
       {"Attempting to set wallpaper for item: 标题", "Error: No local image path for item"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_items(c.items, c.index);
    testing::CaptureOutput output;
    EXPECT_TRUE(set_wallpaper(state_));
    EXPECT_THAT(output.out(), ElementsAreArray(c.lines));
    EXPECT_THAT(call_texts(), ElementsAre());
  }
}

TEST_F(WallpaperTest, MissingPictureFails) {
  const std::string gone = (folder_ / "gone.jpg").string();
  set_items({item(gone)});
  testing::CaptureOutput output;
  const auto result = set_wallpaper(state_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File not found: " + gone);
  // The command reports the same error.
  EXPECT_EQ(set_wallpaper_command(state_).error(), "File not found: " + gone);
  // The third printed line names the missing path, and no call is made.
  EXPECT_THAT(output.out()[2], "Error: File does not exist at path: " + gone);
  EXPECT_THAT(call_texts(), ElementsAre());
}

TEST_F(WallpaperTest, EveryModeWritesItsTwoValues) {
  struct Case {
    WallpaperMode mode;
    const char* style;
    const char* tile;
  };
  // Tile is the only mode with TileWallpaper 1, and Center shares style 0 with it.
  const Case cases[] = {{WallpaperMode::Center, "0", "0"},  {WallpaperMode::Fill, "10", "0"},
                        {WallpaperMode::Fit, "6", "0"},     {WallpaperMode::Span, "22", "0"},
                        {WallpaperMode::Stretch, "2", "0"}, {WallpaperMode::Tile, "0", "1"}};
  // The picture is set once, so each style change must leave get_current_wallpaper at the same
  // path.
  ASSERT_TRUE(set_wallpaper_from_path(picture_));
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    ASSERT_TRUE(set_wallpaper_style(c.mode));
    EXPECT_EQ(desktop_value(u"WallpaperStyle"), c.style);
    EXPECT_EQ(desktop_value(u"TileWallpaper"), c.tile);
    EXPECT_EQ(get_current_wallpaper(), picture_);
  }
}

TEST_F(WallpaperTest, StoredWallpaperThatIsNotUtf16FailsTheReadAndTheStyle) {
  // A profile whose stored wallpaper is a lone high surrogate.
  std::filesystem::create_directories(registry_path().parent_path());
  std::ofstream(registry_path()) << R"({"format": "zarivo-win32-registry", "version": 1,
    "HKEY_CURRENT_USER": {"values": [], "keys": [{"name": "Control Panel", "values": [], "keys": [
      {"name": "Desktop", "keys": [], "values": [
        {"name": "Wallpaper", "type": "REG_SZ", "hex": "00d80000"}]}]}]}})";
  // The profile file is written before restart(), so the stored Wallpaper value is the one read
  // back.
  restart();
  const auto read = get_current_wallpaper();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid utf-16: lone surrogate found");

  // Clearing the log drops the read above, so the calls checked are those of set_wallpaper_style
  // alone.
  stand_in::clear_call_log();
  const auto styled = set_wallpaper_style(WallpaperMode::Fill);
  ASSERT_FALSE(styled);
  EXPECT_EQ(styled.error(), read.error());
  const auto calls = call_texts();
  // Five calls: the key creation, the two value writes, the failed read back, and the close. The
  // wallpaper is not set again.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3], "SystemParametersInfoW(action=0x73, param=260, value=ptr, flags=0x0)");
  EXPECT_EQ(calls[4], "RegCloseKey(hkey=0x100)");
}

TEST_F(WallpaperTest, RegistryStringIsNulTerminatedUtf16) {
  win32::HKEY key = nullptr;
  ASSERT_EQ(win32::RegCreateKeyExW(win32::HKEY_CURRENT_USER, u"Control Panel\\Desktop", 0, nullptr,
                                   0, win32::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  stand_in::clear_call_log();
  // 桌面 is 2 UTF-16 units plus NUL, 3 units, hence size 6.
  ASSERT_TRUE(set_registry_string(key, "Wallpaper", "桌面"));
  EXPECT_THAT(
      call_texts(),
      ElementsAre(
          R"(RegSetValueExW(hkey=0x100, name="Wallpaper", reserved=0, type=1, data=ptr, size=6))"));
  EXPECT_EQ(desktop_value(u"Wallpaper"), "桌面");

  stand_in::fail_next_call("RegSetValueExW", win32::ERROR_CANTWRITE);
  const auto failed = set_registry_string(key, "Wallpaper", "x");
  ASSERT_FALSE(failed);
  // A failed write returns the system message for its error code.
  EXPECT_EQ(failed.error(), win32::system_error_message(win32::ERROR_CANTWRITE));
  win32::RegCloseKey(key);
}

}  // namespace
}  // namespace zarivo
