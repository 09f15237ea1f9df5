// The state commands against the headless host, a temporary data folder and the win32 stand-in.

#include "state/state_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/files.h"
#include "model/config_file.h"
#include "platform/host/headless_app.h"
#include "platform/win32/stand_in.h"
#include "support/capture_output.h"
#include "support/platform_files.h"
#include "support/poison.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class StateCommandsTest : public ::testing::Test {
 protected:
  // Builds the newConfig object with both interval fields always set and any extra members spliced
  // in as raw JSON text, e.g. `"theme_mode":"dark"` gives
  // {"update_interval_minutes":9,"wallpaper_switch_interval_minutes":4,"theme_mode":"dark"}.
  json::Value new_config(const std::string& members = "") {
    return json::Value::parse(
        R"({"update_interval_minutes":9,"wallpaper_switch_interval_minutes":4)" +
        (members.empty() ? "" : "," + members) + "}");
  }
  // Goes the way a command call does: the object is wrapped under newConfig and parsed by
  // app_config_from_arg, so a parse error returns before save_config runs.
  Result<std::string> save(const json::Value& config) {
    auto arg = app_config_from_arg(json::Value{{"newConfig", config}});
    if (!arg) return fail(arg.error());
    return save_config(state_, app_, *arg);
  }
  // Copies the live config out under its lock; the lock is released again before the caller
  // compares fields.
  AppConfig live() { return *state_.config.lock(); }

  // data_ is declared before app_, so it is built first and app_ can take its folder path from it.
  testing::PlatformFiles platform_files_;
  testing::TempDir data_;
  AppState state_;
  host::HeadlessApp app_{data_.path() / "com.zarivo.app"};
};

// The reply must match the compact writing of the live config, with the token unencrypted, and
// hold 13 top-level members.
TEST_F(StateCommandsTest, GetConfigIsCompactWithThePlainToken) {
  state_.config.lock()->vip_token = "tok";
  auto reply = get_config(state_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, write_app_config(live(), JsonStyle::compact));
  EXPECT_THAT(*reply, HasSubstr(R"("vip_token":"tok")"));
  EXPECT_EQ(json::Value::parse(*reply).size(), 13u);
}

// The layout hook runs during the save and records two facts at that moment, proving the order:
// config.json already written, config lock already released.
TEST_F(StateCommandsTest, SaveMakesLiveWritesLaysOutAndNotifies) {
  bool lock_free_during_layout = false;
  bool file_written_before_layout = false;
  app_.set_layout_hook([&] {
    lock_free_during_layout = state_.config.try_lock().has_value();
    file_written_before_layout = std::filesystem::exists(data_ / "com.zarivo.app/config.json");
  });
  // vip_username is sent to show a field that goes live in memory but is left out of the file.
  auto reply = save(new_config(R"("theme_mode":"dark","vip_username":"u")"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "null");
  EXPECT_EQ(live().update_interval_minutes, 9u);
  EXPECT_EQ(live().vip_username, "u");                            // carried in memory ...
  auto file = load_config_file(data_.path() / "com.zarivo.app");  // the folder was created
  ASSERT_TRUE(file);
  EXPECT_EQ(file->theme_mode, "dark");
  EXPECT_EQ(file->vip_username, "");  // ... never written
  EXPECT_EQ(app_.layout_count(), 1);
  EXPECT_TRUE(lock_free_during_layout);
  EXPECT_TRUE(file_written_before_layout);
  // Exactly one event follows a successful save: data-updated with the JSON string
  // "config-changed" as its payload.
  EXPECT_THAT(app_.events(), ElementsAre(host::EmittedEvent{"data-updated", "\"config-changed\""}));
}

// An empty or absent vip_token keeps the stored token; only a non-empty one replaces it, both in
// memory and in the file.
TEST_F(StateCommandsTest, TokenRules) {
  state_.config.lock()->vip_token = "stored";
  ASSERT_TRUE(save(new_config(R"("vip_token":"")")));
  EXPECT_EQ(live().vip_token, "stored");  // an empty token keeps the login
  ASSERT_TRUE(save(new_config()));
  EXPECT_EQ(live().vip_token, "stored");
  ASSERT_TRUE(save(new_config(R"("vip_token":"other")")));
  EXPECT_EQ(live().vip_token, "other");
  EXPECT_EQ(load_config_file(data_.path() / "com.zarivo.app")->vip_token, "other");
}

// Unlike vip_token, these fields are taken as sent: leaving them out of a later save resets them
// to empty.
TEST_F(StateCommandsTest, MissingUnreadFieldsAreCleared) {
  ASSERT_TRUE(save(new_config(R"("vip_username":"u","vip_password":"p","main_site_url":"m")")));
  ASSERT_TRUE(save(new_config()));
  EXPECT_EQ(live().vip_username, "");
  EXPECT_EQ(live().vip_password, "");
  EXPECT_EQ(live().main_site_url, "");
}

// Every malformed argument fails inside app_config_from_arg with the text the command answers, so
// save_config never runs, the live config equals `before` and the data folder is still absent.
TEST_F(StateCommandsTest, BadArgumentsChangeNothing) {
  const AppConfig before = live();
  auto missing_interval = app_config_from_arg(
      json::Value{{"newConfig", json::Value::parse(R"({"wallpaper_switch_interval_minutes":1})")}});
  ASSERT_FALSE(missing_interval);
  EXPECT_EQ(missing_interval.error(),
            "invalid args `newConfig` for command `save_config`: missing field "
            "`update_interval_minutes`");
  auto no_argument = app_config_from_arg(json::Value::object());
  ASSERT_FALSE(no_argument);
  EXPECT_EQ(no_argument.error(), "command save_config missing required key newConfig");
  auto wrong_type = app_config_from_arg(json::Value{{"newConfig", "text"}});
  ASSERT_FALSE(wrong_type);
  EXPECT_THAT(wrong_type.error(), HasSubstr("expected struct AppConfig"));
  EXPECT_EQ(live(), before);
  EXPECT_FALSE(std::filesystem::exists(data_ / "com.zarivo.app"));
}

// When the temporary file cannot be made, save_config answers the OS error, yet the new config is
// already live (interval 9); no layout and no event follow.
TEST_F(StateCommandsTest, FailedWriteLeavesTheNewConfigLiveWithoutLayoutOrEvent) {
  // A file where the data folder should be: no temporary file can be made in it.
  ASSERT_TRUE(files::replace_file(data_ / "com.zarivo.app", "not a folder"));
  auto reply = save(new_config());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "写入临时配置失败: Not a directory (os error 20)");
  EXPECT_EQ(live().update_interval_minutes, 9u);
  EXPECT_EQ(app_.layout_count(), 0);
  EXPECT_TRUE(app_.events().empty());

  // A failure to find the data folder is answered with the host's message unchanged.
  app_.set_data_dir_failure("no data folder");
  reply = save(new_config());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "no data folder");
}

// A failed emit does not fail the save: the reply is still "null" and the failure is printed as
// one line on standard output.
TEST_F(StateCommandsTest, FailedEventIsOnlyPrinted) {
  testing::CaptureOutput output;
  app_.set_emit_failure("window gone");
  auto reply = save(new_config());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "null");
  EXPECT_THAT(output.out(),
              ElementsAre("Failed to emit data-updated after config save: window gone"));
}

// The current item is item_list[current_index]: index 1 in {a, b} gives b, and "null" comes back
// when the list is empty or the index is past its end.
TEST_F(StateCommandsTest, ItemsAndTheCurrentItem) {
  EXPECT_EQ(*get_all_items(state_), "[]");
  EXPECT_EQ(*get_current_item(state_), "null");
  ChannelItem a, b;
  a.uuid = "a";
  b.uuid = "b";
  *state_.item_list.lock() = {a, b};
  *state_.current_index.lock() = 1;
  EXPECT_EQ(*get_all_items(state_), write_item_list({a, b}));
  EXPECT_EQ(*get_current_item(state_), write_optional_item(&b));
  *state_.item_list.lock() = {a};  // a shorter list leaves the index past the end
  EXPECT_EQ(*get_current_item(state_), "null");
}

TEST_F(StateCommandsTest, CursorPosition) {
  win32::stand_in::set_cursor_pos(-120, 845);
  EXPECT_EQ(get_cursor_pos(), "[-120,845]");
  win32::stand_in::set_cursor_unavailable();
  EXPECT_EQ(get_cursor_pos(), "[0,0]");
}

// After item_list's lock is poisoned both item commands fail with kPoisonedLockText, while
// get_config, which takes only the config lock, still answers.
TEST_F(StateCommandsTest, PoisonedLocksAreAnInternalFault) {
  testing::poison(state_.item_list);
  auto reply = get_current_item(state_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kPoisonedLockText);
  EXPECT_FALSE(get_all_items(state_));
  EXPECT_TRUE(get_config(state_));  // the other locks are unaffected
}

}  // namespace
}  // namespace zarivo
