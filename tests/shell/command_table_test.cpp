// The command table on the headless backend: names, argument readers, inline and task bodies and
// their replies.

#include "shell/command_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "model/config_file.h"
#include "shell_fixture.h"
#include "support/capture_output.h"

namespace zarivo {
namespace {

using host::RecordingResponder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Reply = RecordingResponder::Reply;

// Uses ShellTest's app_, state_, tooltip_, news_tooltip_, runtime_ and data folder as they stand,
// and its call() and reply() helpers to dispatch a command and read its reply.
class CommandTableTest : public testing::ShellTest {};

// Ten inline and fourteen task commands make the twenty-four. ElementsAre also checks order, so
// reordering the table within either kind fails this test.
TEST_F(CommandTableTest, TheTwentyFourCommandsAndWhereTheyRun) {
  std::vector<std::string> inline_names, task_names;
  for (const auto& command : shell::command_table()) {
    (command.runs == shell::Runs::inline_body ? inline_names : task_names)
        .emplace_back(command.name);
  }
  EXPECT_THAT(inline_names,
              ElementsAre("greet", "get_config", "save_config", "get_current_item", "get_all_items",
                          "get_cursor_pos", "set_tooltip_state", "set_news_tooltip_state",
                          "set_news_title_height", "compute_depth_mesh"));
  EXPECT_THAT(task_names,
              ElementsAre("next_info", "set_wallpaper", "fetch_discover_channels", "preview_source",
                          "get_channel_info", "vip_login", "validate_vip_auth", "vip_logout",
                          "set_current_index", "refresh_items", "clean_cache", "get_about_manifest",
                          "get_about_content", "save_news_widget_position"));
}

// Lookup is exact: no case folding, no trimming, no prefix match. A name with an embedded NUL,
// "greet\0" of length 6, is not "greet" either.
TEST_F(CommandTableTest, NamesThatAreNoCommand) {
  // Capital letters, blanks, camel case, prefixes and neighbours of a real name's length.
  const std::vector<std::string> names = {"Greet",
                                          "greet ",
                                          " greet",
                                          "getConfig",
                                          "GET_CONFIG",
                                          "get_confi",
                                          "get_config_",
                                          "save_news_widget_positio",
                                          "save_news_widget_positions",
                                          "set_tooltip_stat",
                                          "",
                                          "hello",
                                          "next-info",
                                          std::string("greet\0", 6)};
  for (const auto& name : names) {
    // The payload carries isOpen true, so a name wrongly matched to set_tooltip_state would open
    // the tooltip, which the check after the loop would catch.
    auto responder = call(name, R"({"name":"x","isOpen":true})");
    // Unknown names get their reply synchronously, before the call returns.
    ASSERT_TRUE(responder->reply()) << name;  // answered at once, by the handler
    EXPECT_EQ(*responder->reply(), (Reply{false, host::command_not_found_text(name)})) << name;
    // dispatch_command reports false for an unknown name, while handle-level calls answer with
    // command_not_found_text.
    EXPECT_FALSE(shell::dispatch_command(app_, {"main", name, "{}", responder})) << name;
  }
  // Confirms that no near-miss name reached the tooltip body.
  EXPECT_FALSE(tooltip_->tooltip_open->load());
}

// Every table name dispatches. The parked app's io_context never runs, so task bodies stay queued
// and touch neither disk nor network, while inline bodies answer at once.
TEST_F(CommandTableTest, EveryNameOfTheTableIsFound) {
  // On an executor that nobody runs, so that no body reaches the disk or the network.
  asio::io_context idle;
  // The parked app manages no state, so inline bodies fail on the missing state or argument
  // instead of doing work; the check only needs that they replied.
  host::HeadlessApp parked(data_folder());
  parked.set_executor(idle.get_executor());
  for (const auto& command : shell::command_table()) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(
        shell::dispatch_command(parked, {"main", std::string(command.name), "{}", responder}))
        << command.name;
    // Inline commands have answered (here: the missing state or argument); tasks have not run.
    EXPECT_EQ(responder->reply().has_value(), command.runs == shell::Runs::inline_body)
        << command.name;
  }
}

// One refused call: the command name, its JSON payload and the exact error text of the not-ok
// reply.
struct ArgumentCase {
  std::string command;
  std::string args;
  std::string error;
};

// The readers' refusals, one type after another; the body never runs.
TEST_F(CommandTableTest, ArgumentsOfTheWrongTypeOrRange) {
  // A missing key gives "missing required key"; a present key of the wrong kind gives "invalid
  // type" or "invalid value". Keys are checked in table order, so the first failing key, even a
  // missing one, is named. A payload that is not an object, including text that is not JSON, is
  // treated as holding no key at all.
  const std::vector<ArgumentCase> cases = {
      // text
      {"greet", "{}", "command greet missing required key name"},
      {"greet", R"({"name":5})",
       "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
      {"greet", R"({"name":null})",
       "invalid args `name` for command `greet`: invalid type: null, expected a string"},
      {"preview_source", R"({"url":["/channel/a"]})",
       "invalid args `url` for command `preview_source`: invalid type: sequence, expected a "
       "string"},
      {"get_about_content", R"({"filename":{}})",
       "invalid args `filename` for command `get_about_content`: invalid type: map, expected a "
       "string"},
      {"vip_login", R"({"phone":"13800000000"})",
       "command vip_login missing required key clientId"},
      {"vip_login", R"({"clientId":"3100012345"})", "command vip_login missing required key phone"},
      // bool
      {"set_tooltip_state", R"({"isOpen":"true"})",
       "invalid args `isOpen` for command `set_tooltip_state`: invalid type: string \"true\", "
       "expected a boolean"},
      {"set_news_tooltip_state", R"({"isOpen":1})",
       "invalid args `isOpen` for command `set_news_tooltip_state`: invalid type: integer `1`, "
       "expected a boolean"},
      {"refresh_items", "{}", "command refresh_items missing required key forceRebuild"},
      {"next_info", R"({"autoSwitch":"no"})",
       "invalid args `autoSwitch` for command `next_info`: invalid type: string \"no\", expected "
       "a boolean"},
      // unsigned 64-bit
      {"set_news_title_height", R"({"height":-5})",
       "invalid args `height` for command `set_news_title_height`: invalid value: integer `-5`, "
       "expected u64"},
      {"set_news_title_height", R"({"height":12.5})",
       "invalid args `height` for command `set_news_title_height`: invalid type: floating point "
       "`12.5`, expected u64"},
      {"set_news_title_height", R"({"height":"60"})",
       "invalid args `height` for command `set_news_title_height`: invalid type: string \"60\", "
       "expected u64"},
      {"set_current_index", "{}", "command set_current_index missing required key index"},
      {"set_current_index", R"({"index":1.0})",
       "invalid args `index` for command `set_current_index`: invalid type: floating point `1.0`, "
       "expected u64"},
      // unsigned 32-bit
      {"compute_depth_mesh",
       R"({"depthPath":"/d.png","meshResolution":1024.5,"meshDepth":1,"expandRadius":0,"smoothIterations":0})",
       "invalid args `meshResolution` for command `compute_depth_mesh`: invalid type: floating "
       "point `1024.5`, expected u32"},
      {"compute_depth_mesh",
       R"({"depthPath":"/d.png","meshResolution":4294967296,"meshDepth":1,"expandRadius":0,"smoothIterations":0})",
       "invalid args `meshResolution` for command `compute_depth_mesh`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"compute_depth_mesh",
       R"({"depthPath":"/d.png","meshResolution":64,"meshDepth":1,"expandRadius":-1,"smoothIterations":0})",
       "invalid args `expandRadius` for command `compute_depth_mesh`: invalid value: integer "
       "`-1`, expected u32"},
      {"compute_depth_mesh",
       R"({"depthPath":"/d.png","meshResolution":64,"meshDepth":1,"expandRadius":2})",
       "command compute_depth_mesh missing required key smoothIterations"},
      // 32-bit float
      {"compute_depth_mesh",
       R"({"depthPath":"/d.png","meshResolution":64,"meshDepth":"0.5","expandRadius":2,"smoothIterations":1})",
       "invalid args `meshDepth` for command `compute_depth_mesh`: invalid type: string \"0.5\", "
       "expected f32"},
      // the keys are read in the table's order: the first failing one is named
      {"compute_depth_mesh", R"({"meshResolution":-1,"meshDepth":"x"})",
       "command compute_depth_mesh missing required key depthPath"},
      // configuration
      {"save_config", "{}", "command save_config missing required key newConfig"},
      {"save_config", R"({"newConfig":{"wallpaper_switch_interval_minutes":3}})",
       "invalid args `newConfig` for command `save_config`: missing field "
       "`update_interval_minutes`"},
      {"save_config", R"({"newConfig":"text"})",
       "invalid args `newConfig` for command `save_config`: invalid type: string \"text\", "
       "expected struct AppConfig"},
      {"save_config",
       R"({"newConfig":{"update_interval_minutes":-1,"wallpaper_switch_interval_minutes":3}})",
       "invalid args `newConfig` for command `save_config`: invalid value: integer `-1`, expected "
       "u64"},
      // a payload that is not an object holds no key
      {"greet", "[\"name\"]", "command greet missing required key name"},
      {"greet", "not json", "command greet missing required key name"},
  };
  // Snapshot of the configuration, so the checks after the loop can prove that no refused
  // save_config changed it.
  const AppConfig before = *state_->config.lock();
  for (const auto& c : cases) {
    EXPECT_EQ(reply(c.command, c.args), (Reply{false, c.error})) << c.command << " " << c.args;
  }
  // None of the refused calls reached a body: tooltips stay closed, the title height stays 0, no
  // config file is written, and no layout or event happens.
  EXPECT_FALSE(tooltip_->tooltip_open->load());
  EXPECT_FALSE(news_tooltip_->news_tooltip_open->load());
  EXPECT_EQ(news_tooltip_->news_title_height->load(), 0u);
  EXPECT_EQ(*state_->config.lock(), before);
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "config.json"));
  EXPECT_EQ(app_.layout_count(), 0);
  EXPECT_THAT(app_.events(), IsEmpty());
}

// The u64 reader takes 0 and 18446744073709551615 (UINT64_MAX), and the stored height follows each
// call exactly.
TEST_F(CommandTableTest, NumbersThatTheReadersTake) {
  // 0 is stored like any height; the largest u64 too.
  EXPECT_EQ(reply("set_news_title_height", R"({"height":0})"), (Reply{true, "null"}));
  EXPECT_EQ(news_tooltip_->news_title_height->load(), 0u);
  EXPECT_EQ(reply("set_news_title_height", R"({"height":18446744073709551615})"),
            (Reply{true, "null"}));
  EXPECT_EQ(news_tooltip_->news_title_height->load(), UINT64_MAX);
  EXPECT_EQ(reply("set_news_title_height", R"({"height":96})"), (Reply{true, "null"}));
  EXPECT_EQ(news_tooltip_->news_title_height->load(), 96u);

  // u32 up to 4294967295 and an integer meshDepth get past the readers to the body, which then
  // fails on the missing file.
  testing::CaptureOutput quiet;
  const std::string missing = (data_.path() / "missing.png").string();
  // Each payload passes the readers: u32 4294967295 in meshResolution and expandRadius, an integer
  // meshDepth, 1e300 (read as an f32 infinity) and -0.25. So any failure must come from the body
  // opening the missing depth file.
  for (const std::string& numbers : {std::string(R"("meshResolution":4294967295,"meshDepth":1)"),
                                     std::string(R"("meshResolution":64,"meshDepth":1e300)"),
                                     std::string(R"("meshResolution":64,"meshDepth":-0.25)")}) {
    auto result =
        reply("compute_depth_mesh", R"({"depthPath":")" + missing + R"(",)" + numbers +
                                        R"(,"expandRadius":4294967295,"smoothIterations":0})");
    EXPECT_FALSE(result.ok);
    // Reader errors all start with "invalid args", so their absence shows the failure came after
    // argument reading.
    EXPECT_THAT(result.value, ::testing::Not(HasSubstr("invalid args"))) << numbers;
  }
}

// Inline commands have replied by the time call() returns, without any runtime turn.
TEST_F(CommandTableTest, InlineBodiesAnswerBeforeTheHandlerReturns) {
  auto greet = call("greet", R"({"name":"林晓岚"})");
  ASSERT_TRUE(greet->reply());
  // The name is placed between the greeting and the exclamation mark; an empty name leaves the
  // rest of the text unchanged.
  EXPECT_EQ(*greet->reply(), (Reply{true, "\"你好，林晓岚！欢迎使用 zarivo。\""}));
  EXPECT_EQ(reply("greet", R"({"name":""})"), (Reply{true, "\"你好，！欢迎使用 zarivo。\""}));

  auto open = call("set_tooltip_state", R"({"isOpen":true})");
  ASSERT_TRUE(open->reply());
  EXPECT_TRUE(tooltip_->tooltip_open->load());
  EXPECT_EQ(reply("set_news_tooltip_state", R"({"isOpen":true})"), (Reply{true, "null"}));
  EXPECT_TRUE(news_tooltip_->news_tooltip_open->load());
  EXPECT_EQ(reply("set_news_tooltip_state", R"({"isOpen":false})"), (Reply{true, "null"}));
  EXPECT_FALSE(news_tooltip_->news_tooltip_open->load());

  *state_->item_list.lock() = testing::news_items();
  *state_->current_index.lock() = 3;
  // With current_index 3, get_current_item answers with the item whose uuid is "item-3".
  auto current = call("get_current_item");
  ASSERT_TRUE(current->reply());
  EXPECT_THAT(current->reply()->value, HasSubstr(R"("uuid":"item-3")"));
  // get_all_items answers with exactly the serialization write_item_list gives for the list.
  EXPECT_EQ(reply("get_all_items").value, write_item_list(testing::news_items()));
  const AppConfig config = *state_->config.lock();
  // get_config answers with the compact JSON form of the current configuration.
  EXPECT_EQ(reply("get_config").value, write_app_config(config, JsonStyle::compact));
  // The headless backend reports the cursor at [0,0].
  EXPECT_EQ(reply("get_cursor_pos"), (Reply{true, "[0,0]"}));
}

// The object form lists only three fields and is accepted. The save updates the shared state,
// writes the config file, lays out once and emits one "data-updated" event with "config-changed".
TEST_F(CommandTableTest, SaveConfigThroughTheTable) {
  auto saved = reply(
      "save_config",
      R"({"newConfig":{"update_interval_minutes":15,"wallpaper_switch_interval_minutes":0,"controller_position":"left"}})");
  EXPECT_EQ(saved, (Reply{true, "null"}));
  EXPECT_EQ(state_->config.lock()->controller_position, "left");
  auto file = load_config_file(data_folder());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->update_interval_minutes, 15u);
  EXPECT_EQ(app_.layout_count(), 1);
  EXPECT_THAT(app_.events(), ElementsAre(host::EmittedEvent{"data-updated", "\"config-changed\""}));

  // The array form: the 16 values in declaration order.
  EXPECT_EQ(
      reply(
          "save_config",
          R"({"newConfig":[[],7,2,"top","dark",null,null,"","","","",true,0.5,"random",false,false]})"),
      (Reply{true, "null"}));
  // In the array form, position 14 is switch_strategy and position 4 is controller_position.
  EXPECT_EQ(state_->config.lock()->switch_strategy, "random");
  EXPECT_EQ(state_->config.lock()->controller_position, "top");
}

// Task commands run on the runtime. reply() returns once the task has answered, so state checks
// after it see the task's effects.
TEST_F(CommandTableTest, TaskBodiesReplyFromTheRuntime) {
  testing::CaptureOutput captured;
  // Without items: next_info answers null and changes nothing.
  EXPECT_EQ(reply("next_info", R"({"autoSwitch":false})"), (Reply{true, "null"}));
  // Without a current item set_wallpaper succeeds and only prints.
  EXPECT_EQ(reply("set_wallpaper"), (Reply{true, "null"}));
  // The capture holds exactly this one line, so set_wallpaper printed nothing else.
  EXPECT_THAT(captured.out(), ElementsAre("Error: No current item found to set wallpaper"));

  *state_->item_list.lock() = testing::news_items();
  // 12 is refused and 11 accepted; the refusal leaves current_index at 0.
  EXPECT_EQ(reply("set_current_index", R"({"index":12})"), (Reply{false, "Index out of bounds"}));
  EXPECT_EQ(*state_->current_index.lock(), 0u);
  // The item has no cached picture yet: the index moves, the wallpaper step only prints.
  EXPECT_EQ(reply("set_current_index", R"({"index":11})"), (Reply{true, "null"}));
  EXPECT_EQ(*state_->current_index.lock(), 11u);
  // Only the successful set_current_index emits, once, with "refresh"; the refused one emits
  // nothing.
  EXPECT_THAT(app_.events(), ElementsAre(host::EmittedEvent{"data-updated", "\"refresh\""}));

  // The sequential strategy wraps to the first item.
  state_->config.lock()->switch_strategy = "sequential";
  auto next = reply("next_info", R"({"autoSwitch":false})");
  EXPECT_TRUE(next.ok);
  EXPECT_THAT(next.value, HasSubstr(R"("uuid":"item-0")"));
  EXPECT_EQ(*state_->current_index.lock(), 0u);

  // A validation without a stored token makes no request.
  EXPECT_EQ(reply("validate_vip_auth"), (Reply{true, "false"}));
}

// Each of two concurrent refreshes settles its own responder exactly once. settle_calls() would
// show a reply delivered twice or to the wrong call.
TEST_F(CommandTableTest, TwoRefreshesEachGetTheirOwnReply) {
  testing::CaptureOutput quiet;
  // Without sources both rebuild an empty list; each call is answered once.
  auto first = call("refresh_items", R"({"forceRebuild":false})");
  auto second = call("refresh_items", R"({"forceRebuild":true})");
  // Without sources, both the forced and the unforced rebuild answer with an empty list.
  EXPECT_EQ(first->wait(), (Reply{true, "[]"}));
  EXPECT_EQ(second->wait(), (Reply{true, "[]"}));
  EXPECT_EQ(first->settle_calls(), 1);
  EXPECT_EQ(second->settle_calls(), 1);
}

// Task commands read their arguments only when they run. On the parked app the call is dispatched
// but neither read nor answered; on the running app the same empty payload gives the missing-key
// reply and changes nothing.
TEST_F(CommandTableTest, ATaskReadsItsArgumentsWhenItRuns) {
  *state_->item_list.lock() = testing::news_items();
  *state_->current_index.lock() = 4;
  // Nothing is read or answered before the task runs ...
  asio::io_context idle;
  host::HeadlessApp parked(data_folder());
  parked.set_executor(idle.get_executor());
  // The parked app manages state_, so the missing reply below cannot come from a missing-state
  // answer.
  parked.managed_state().manage(state_);
  auto responder = std::make_shared<RecordingResponder>();
  EXPECT_TRUE(shell::dispatch_command(parked, {"main", "set_current_index", "{}", responder}));
  EXPECT_FALSE(responder->reply());

  // ... and when it runs, the missing index is its reply; nothing changed.
  EXPECT_EQ(reply("set_current_index", "{}"),
            (Reply{false, "command set_current_index missing required key index"}));
  // The refused task left the index as it was set before, and emitted no event.
  EXPECT_EQ(*state_->current_index.lock(), 4u);
  EXPECT_THAT(app_.events(), IsEmpty());
}

// The bare app has a runtime but no managed state. get_config, called through handle_command
// directly, answers with a not-ok reply naming AppState.
TEST_F(CommandTableTest, MissingManagedStateIsAnsweredNotCrashed) {
  host::HeadlessApp bare(data_folder());
  bare.set_runtime(&runtime_);
  auto responder = std::make_shared<RecordingResponder>();
  shell::handle_command(bare, {"main", "get_config", "{}", responder});
  ASSERT_TRUE(responder->reply());
  EXPECT_FALSE(responder->reply()->ok);
  EXPECT_THAT(responder->reply()->value, HasSubstr("AppState"));
}

}  // namespace
}  // namespace zarivo
