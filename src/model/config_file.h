#pragma once
// "config.json" in the data folder: the user's configuration, pretty JSON, written through
// "config.json.tmp" and a rename, with the VIP token protected for the current user.

#include <filesystem>
#include <mutex>

#include "common/result.h"
#include "model/app_config.h"

namespace zarivo {

// The defaults when the file does not exist (or cannot be reached); the system's or the JSON
// reader's text when it cannot be read or does not read as a configuration.
Result<AppConfig> load_config_file(const std::filesystem::path& folder);

// Saves into an existing folder. Errors: "写入临时配置失败: {}" and "重命名配置文件失败: {}"
// with the system's text, or the protection's text when the token cannot be protected.
//
// Saves are serialised by one process-wide lock. A caller that saves a copy of the live
// configuration takes that lock first and copies under it, so the file always ends up with the
// newest copy: `auto saving = lock_config_saves(); copy = ...; save_config_file(copy, folder,
// saving);`
std::unique_lock<std::mutex> lock_config_saves();
Result<> save_config_file(const AppConfig& config, const std::filesystem::path& folder,
                          const std::unique_lock<std::mutex>& saving);
Result<> save_config_file(const AppConfig& config, const std::filesystem::path& folder);

}  // namespace zarivo
