/*
 * Command bodies over AppState. Reads copy the guarded value under its lock and build the JSON
 * text after the lock is released. save_config hands the new configuration to save_config_file,
 * which runs the callback under the save lock, then lays the widgets out again and notifies the
 * pages.
 */
#include "state/state_commands.h"

#include "common/files.h"
#include "common/output.h"
#include "model/config_file.h"
#include "platform/win32/win32.h"

namespace zarivo {

Result<std::string> get_config(AppState& state) {
  auto copy = copy_live_config(state);
  if (!copy) return fail(copy.error());
  return write_app_config(*copy, JsonStyle::compact);
}

Result<AppConfig> app_config_from_arg(const json::Value& args) {
  if (!args.is_object() || !args.contains("newConfig")) {
    return fail(host::missing_argument_text("save_config", "newConfig"));
  }
  auto config = read_app_config_value(args["newConfig"]);
  if (!config) return fail(host::invalid_args_text("newConfig", "save_config", config.error()));
  return config;
}

Result<std::string> save_config(AppState& state, host::AppHandle& app, AppConfig new_config) {
  // The new configuration goes live and is copied under the save lock, so the file ends up with
  // the newest copy even when a login or logout saves at the same time.
  auto saved = save_config_file([&]() -> Result<ConfigSave> {
    {
      auto config = state.config.lock();
      if (config.poisoned()) return fail(std::string(kPoisonedLockText));
      // An empty token is read as "unchanged", so a configuration sent without a token keeps the
      // stored one rather than clearing it.
      if (new_config.vip_token.empty()) new_config.vip_token = config->vip_token;
      *config = clone_app_config(new_config);
    }
    // The live copy is already replaced at this point, so a failure to find or create the folder
    // leaves the new configuration live but not written.
    auto folder = app.app_data_dir();
    if (!folder) return fail(folder.error());
    if (auto made = files::create_folder_if_missing(*folder); !made) return fail(made.error());
    return ConfigSave{std::move(new_config), std::move(*folder)};
  });
  if (!saved) return fail(saved.error());

  app.layout_widgets();
  // A failed event is only logged; the configuration is saved by now, so the command still answers
  // null.
  if (auto emitted = app.emit("data-updated", "\"config-changed\""); !emitted) {
    output::out("Failed to emit data-updated after config save: " + emitted.error());
  }
  return std::string("null");
}

Result<std::string> get_all_items(AppState& state) {
  ItemList copy;
  {
    auto items = state.item_list.lock();
    if (items.poisoned()) return fail(std::string(kPoisonedLockText));
    // The list is copied so that serializing it happens after the lock is released.
    copy = *items;
  }
  return write_item_list(copy);
}

Result<std::string> get_current_item(AppState& state) {
  auto current = copy_current_item(state);
  if (!current) return fail(current.error());
  return write_optional_item(*current ? &**current : nullptr);
}

std::string get_cursor_pos() {
  win32::POINT point{0, 0};
  if (!win32::GetCursorPos(&point)) point = {0, 0};
  std::string reply = "[";
  reply += std::to_string(point.x);
  reply += ',';
  reply += std::to_string(point.y);
  reply += ']';
  return reply;
}

}  // namespace zarivo
