#pragma once
// The commands that read or save the application state. They run on the main thread; each
// answers compact JSON text, or an error text. A poisoned lock is an internal fault for them:
// they answer its description instead of using the value behind it.

#include <string>

#include "common/result.h"
#include "model/app_config.h"
#include "model/json_reader.h"
#include "platform/host/app_handle.h"
#include "state/app_state.h"

namespace zarivo {

// The live configuration, with the VIP token in plain text.
Result<std::string> get_config(AppState& state);

// Reads the argument "newConfig" of `save_config`, before the body runs.
Result<AppConfig> app_config_from_arg(const json::Value& args);

// Makes `new_config` live (an empty token keeps the stored one), writes "config.json", lays the
// widgets out and tells the pages "data-updated" / "config-changed". Answers null.
Result<std::string> save_config(AppState& state, host::AppHandle& app, AppConfig new_config);

Result<std::string> get_all_items(AppState& state);

// The item at the current index, or null.
Result<std::string> get_current_item(AppState& state);

// The cursor position as [x, y]; [0, 0] when it cannot be read.
std::string get_cursor_pos();

}  // namespace zarivo
