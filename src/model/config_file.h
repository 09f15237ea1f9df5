#pragma once
// "config.json" in the data folder: the user's configuration, pretty JSON, written whole through a
// temporary file and a rename, with the VIP token protected for the current user.

#include <filesystem>
#include <functional>

#include "common/result.h"
#include "model/app_config.h"

namespace zarivo {

// The defaults when the file does not exist (or cannot be reached); the system's or the JSON
// reader's text when it cannot be read or does not read as a configuration.
Result<AppConfig> load_config_file(const std::filesystem::path& folder);

// One save: the configuration and the existing folder that receives it.
struct ConfigSave {
  AppConfig config;
  std::filesystem::path folder;
};

// The one way to write "config.json": whole, through a temporary file of its own beside it and a
// rename (replace_in_folder_by_steps, folder_lock.h), with the token protected. `prepare` makes
// the save while a save lock of this process is held, and that lock stays held until the rename;
// a caller that copies the live configuration inside `prepare` therefore never has an older copy
// renamed over a newer one. The write itself also holds the data folder's lock (folder_lock.h), so
// saves of other processes into the folder take turns with it. A failure of `prepare` is returned
// as it is, and nothing is written. Errors of the save: "写入临时配置失败: {}" (the folder's lock,
// or making, writing or flushing the temporary file) and "重命名配置文件失败: {}" (the rename; the
// temporary file is removed and "config.json" is unchanged) with the system's text, or the
// protection's text when the token cannot be protected.
Result<> save_config_file(const std::function<Result<ConfigSave>()>& prepare);

}  // namespace zarivo
