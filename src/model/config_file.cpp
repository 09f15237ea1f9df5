/*
 * Loads and saves "config.json" in a data folder. Loading falls back to the defaults when stat
 * fails, checks the bytes for UTF-8 before parsing, and unprotects the stored VIP token. Saving
 * writes the configuration with a protected token through a step-by-step replace in the folder.
 */
#include "model/config_file.h"

#include <sys/stat.h>

#include <mutex>

#include "common/files.h"
#include "common/folder_lock.h"
#include "common/text.h"
#include "model/vip_token_protection.h"

namespace zarivo {

namespace {

// Any stat failure, whether the file is missing or unreachable, counts as no file.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Result<AppConfig> load_config_file(const std::filesystem::path& folder) {
  const auto path = folder / "config.json";
  if (!metadata_readable(path)) return default_app_config();
  auto text = files::read_file(path);
  if (!text) return fail(text.error());
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  auto config = read_app_config(*text);
  if (!config) return config;
  config->vip_token = unprotect_vip_token(config->vip_token);
  return config;
}

Result<> save_config_file(const std::function<Result<ConfigSave>()>& prepare) {
  // Function-local, so every save in this process shares it; it is held across `prepare` and the
  // replace.
  static std::mutex saves;
  const std::lock_guard saving(saves);
  auto save = prepare();
  if (!save) return fail(std::move(save.error()));
  auto token = protect_vip_token(save->config.vip_token);
  if (!token) return fail("保护 VIP token 失败: " + token.error());
  const std::string text = write_app_config(save->config, JsonStyle::pretty, *token);
  auto replaced = replace_in_folder_by_steps(
      save->folder, "config.json", [&text](int fd) { return files::write_all(fd, text); });
  if (!replaced) {
    const bool renaming = replaced.error().step == files::ReplaceStep::rename;
    return fail((renaming ? "重命名配置文件失败: " : "写入临时配置失败: ") + replaced.error().text);
  }
  return {};
}

}  // namespace zarivo
