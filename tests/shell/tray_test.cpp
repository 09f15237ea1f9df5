// The tray: its menu, its icon and its handlers, on the headless backend.

#include "shell/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "cache_db/cache_db.h"
#include "depth/image_decode.h"
#include "shell_fixture.h"
#include "support/capture_output.h"

namespace zarivo {
namespace {

using host::MouseButton;
using host::MouseButtonState;
using host::TrayIconEvent;
using host::TrayIconEventKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The loop checks each of the four entries in order: its id, its label, that it is enabled and
// that it has no accelerator.
TEST(TrayMenuTest, IdsAndLabelsInOrder) {
  const auto menu = shell::tray_menu();
  ASSERT_EQ(menu.size(), 4u);
  // The byte-escaped labels here and the literal labels below must match, which fails if the
  // source file's text is not read as UTF-8.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"next",
       "\xE2\x8F\xAD\xEF\xB8\x8F \xE4\xB8\x8B\xE4\xB8\x80\xE5\xBC\xA0\xE5\xA3\x81\xE7\xBA\xB8"},
      {"refresh", "\xF0\x9F\x94\x84 \xE5\x88\xB7\xE6\x96\xB0\xE6\x95\xB0\xE6\x8D\xAE"},
      {"settings", "\xE2\x9A\x99\xEF\xB8\x8F \xE8\xAE\xBE\xE7\xBD\xAE"},
      {"quit", "\xE2\x9D\x8C \xE9\x80\x80\xE5\x87\xBA"},
  };
  for (size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].id, expected[i].first);
    EXPECT_EQ(menu[i].label, expected[i].second) << menu[i].id;
    EXPECT_TRUE(menu[i].enabled);
    EXPECT_EQ(menu[i].accelerator, std::nullopt);
  }
  // The same texts as written in the source, to the character.
  EXPECT_EQ(menu[0].label, "⏭️ 下一张壁纸");
  EXPECT_EQ(menu[1].label, "🔄 刷新数据");
  EXPECT_EQ(menu[2].label, "⚙️ 设置");
  EXPECT_EQ(menu[3].label, "❌ 退出");
}

TEST(TrayIconTest, AnRgbaPngOf512By512) {
  const auto png = shell::tray_icon_png();
  // A PNG starts with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type, so
  // its 13 data bytes begin at offset 16; 8 + 4 + 4 + 13 + 4 (CRC) = 33 bytes are needed before
  // the reads below.
  ASSERT_GT(png.size(), 33u);
  // IHDR: width, height, bit depth 8, colour type 6 (RGBA).
  EXPECT_EQ(png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19], 512);
  EXPECT_EQ(png[20] << 24 | png[21] << 16 | png[22] << 8 | png[23], 512);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
  auto image = image::decode_png(png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 512u);
  EXPECT_EQ(image->height, 512u);
  // Transparent corners, an opaque middle.
  EXPECT_EQ(image->pixels[3], 0);
  // Index 3 is the alpha of pixel (0, 0); (256 * 512 + 256) * 4 + 3 = 525315 is the alpha of pixel
  // (256, 256), the centre.
  EXPECT_EQ(image->pixels[(256 * 512 + 256) * 4 + 3], 255);
}

class TrayTest : public testing::ShellTest {
 protected:
  // The window exists before SetUp, so create_tray runs with a "main" window already present.
  TrayTest() { main_ = app_.create_window("main", {{460, 165}, {1000, 750}, false}); }
  void SetUp() override {
    ASSERT_TRUE(shell::create_tray(app_));
    ASSERT_EQ(app_.tray_icons().size(), 1u);
    // Clearing the log here leaves only the calls made by the handlers under test.
    app_.log().clear();
  }
  std::vector<std::string> main_requests() { return app_.log().calls("main"); }

  std::shared_ptr<host::HeadlessWindow> main_;
};

TEST_F(TrayTest, TheRegisteredIcon) {
  const auto icon = app_.tray_icons().front();
  EXPECT_EQ(icon.icon_width, 512u);
  EXPECT_EQ(icon.icon_height, 512u);
  EXPECT_EQ(icon.icon_rgba.size(), 512u * 512u * 4u);
  EXPECT_EQ(icon.menu.size(), 4u);
  EXPECT_TRUE(icon.on_menu_event);
  EXPECT_TRUE(icon.on_icon_event);
}

TEST_F(TrayTest, IconEvents) {
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  // Only a left-button click, pressed or released, shows and focuses the main window; every other
  // button or event kind leaves it untouched.
  const std::vector<Case> cases = {
      {{TrayIconEventKind::click, MouseButton::left, MouseButtonState::down, "tray", {}}, true},
      {{TrayIconEventKind::click, MouseButton::left, MouseButtonState::up, "tray", {}}, true},
      {{TrayIconEventKind::click, MouseButton::right, MouseButtonState::up, "tray", {}}, false},
      {{TrayIconEventKind::click, MouseButton::middle, MouseButtonState::up, "tray", {}}, false},
      {{TrayIconEventKind::double_click, MouseButton::left, MouseButtonState::up, "tray", {}},
       false},
      {{TrayIconEventKind::enter, MouseButton::left, MouseButtonState::up, "tray", {}}, false},
      {{TrayIconEventKind::move, MouseButton::left, MouseButtonState::up, "tray", {}}, false},
      {{TrayIconEventKind::leave, MouseButton::left, MouseButtonState::up, "tray", {}}, false},
  };
  for (const auto& c : cases) {
    app_.log().clear();
    app_.deliver_tray_icon_event(c.event);
    // The handlers' work is queued for the main thread, so nothing reaches the window until these
    // tasks run.
    app_.run_main_thread_tasks();
    if (c.shows) {
      EXPECT_THAT(main_requests(), ElementsAre("show()", "set_focus()"));
    } else {
      EXPECT_THAT(main_requests(), IsEmpty());
    }
  }
  // A failed show: the focus is still asked for.
  app_.log().clear();
  main_->set_failure("show", "refused");
  // The default event counts as a showing click, as the expected calls below confirm.
  app_.deliver_tray_icon_event({});
  app_.run_main_thread_tasks();
  EXPECT_THAT(main_requests(), ElementsAre("show() -> error: refused", "set_focus()"));
}

TEST_F(TrayTest, MenuIdsAreComparedExactly) {
  // Ids differing in case, with a trailing space, empty or unknown are ignored: no window call and
  // no exit code.
  for (const std::string id : {"Settings", "SETTINGS", "settings ", "Quit", "", "exit", "next "}) {
    app_.deliver_tray_menu_event(id);
  }
  app_.run_main_thread_tasks();
  EXPECT_THAT(main_requests(), IsEmpty());
  EXPECT_EQ(app_.exit_code(), std::nullopt);

  app_.deliver_tray_menu_event("settings");
  app_.run_main_thread_tasks();
  EXPECT_THAT(main_requests(), ElementsAre("show()", "set_focus()"));
  EXPECT_TRUE(main_->visible());

  app_.deliver_tray_menu_event("quit");
  app_.run_main_thread_tasks();
  // "quit" ends the app with exit code 0.
  EXPECT_EQ(app_.exit_code(), 0);
}

// An app with no "main" window gets no logged calls at all from showing it or from the settings
// entry.
TEST_F(TrayTest, WithoutMainNothingIsShown) {
  host::HeadlessApp bare(data_folder());
  shell::show_main_window(bare);
  shell::on_tray_menu_event(bare, "settings");
  EXPECT_THAT(bare.log().entries(), IsEmpty());
}

TEST_F(TrayTest, NextSwitchesWithoutCountingADisplay) {
  // Anything written to the output streams is captured here and not checked.
  testing::CaptureOutput quiet;
  std::filesystem::create_directories(data_folder());
  auto db = open_cache_db(data_folder());
  ASSERT_TRUE(db) << db.error();
  auto database = std::make_shared<CacheDb>(std::move(*db));
  *state_->database.lock() = database;
  *state_->item_list.lock() = testing::news_items();
  // With the sequential strategy the switch is expected to land on index 1.
  state_->config.lock()->switch_strategy = "sequential";

  app_.deliver_tray_menu_event("next");
  app_.run_main_thread_tasks();
  // The switch finishes on a runtime worker, so the index and the emitted event are polled for
  // instead of being read at once.
  ASSERT_TRUE(testing::wait_for([&] { return *state_->current_index.lock() == 1; }));
  ASSERT_TRUE(testing::wait_for([&] { return !app_.events().empty(); }));
  // Exactly one event goes out: "data-updated", whose payload is the JSON string "refresh".
  EXPECT_THAT(app_.events(), ElementsAre(host::EmittedEvent{"data-updated", "\"refresh\""}));
  // The switch is not counted as a display.
  sqlite3_stmt* statement = nullptr;
  // display_stats must still have no rows after the switch.
  ASSERT_EQ(sqlite3_prepare_v2(database->connection(), "SELECT COUNT(*) FROM display_stats", -1,
                               &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(statement, 0), 0);
  sqlite3_finalize(statement);
}

TEST_F(TrayTest, FailuresGoToStandardError) {
  testing::CaptureOutput captured;
  *state_->item_list.lock() = testing::news_items();  // least_shown needs the missing database
  // Without a database the switch fails, and its message reaches standard error behind the prefix
  // "Error switching wallpaper: ".
  app_.deliver_tray_menu_event("next");
  app_.run_main_thread_tasks();
  ASSERT_TRUE(testing::wait_for([&] { return !captured.err().empty(); }));
  EXPECT_THAT(captured.err(), ElementsAre("Error switching wallpaper: 数据库未初始化"));

  // A refresh whose data folder cannot be resolved.
  captured.clear();
  state_->config.lock()->sources = {{"c1", "/channel/c1", "每日新闻画报", true}};
  // Making the data folder lookup fail makes the refresh fail, with one enabled source configured.
  app_.set_data_dir_failure("no roaming folder");
  app_.deliver_tray_menu_event("refresh");
  app_.run_main_thread_tasks();
  ASSERT_TRUE(testing::wait_for([&] { return !captured.err().empty(); }));
  EXPECT_THAT(captured.err().front(), ::testing::StartsWith("Error refreshing items: "));
  // The tray stays usable.
  app_.deliver_tray_menu_event("settings");
  app_.run_main_thread_tasks();
  EXPECT_TRUE(main_->visible());
}

}  // namespace
}  // namespace zarivo
