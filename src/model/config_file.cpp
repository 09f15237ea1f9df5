#include "model/config_file.h"

#include <sys/stat.h>

#include "common/files.h"
#include "common/text.h"
#include "model/vip_token_protection.h"

namespace zarivo {

namespace {

std::mutex& config_save_mutex() {
  static std::mutex mutex;
  return mutex;
}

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

std::unique_lock<std::mutex> lock_config_saves() {
  return std::unique_lock<std::mutex>(config_save_mutex());
}

Result<> save_config_file(const AppConfig& config, const std::filesystem::path& folder,
                          const std::unique_lock<std::mutex>& /*saving*/) {
  auto token = protect_vip_token(config.vip_token);
  if (!token) return fail("保护 VIP token 失败: " + token.error());
  const std::string text = write_app_config(config, JsonStyle::pretty, *token);
  const auto temporary = folder / "config.json.tmp";
  if (auto written = files::write_file(temporary, text); !written) {
    return fail("写入临时配置失败: " + written.error());
  }
  if (auto renamed = files::rename_file(temporary, folder / "config.json"); !renamed) {
    return fail("重命名配置文件失败: " + renamed.error());
  }
  return {};
}

Result<> save_config_file(const AppConfig& config, const std::filesystem::path& folder) {
  const auto saving = lock_config_saves();
  return save_config_file(config, folder, saving);
}

}  // namespace zarivo
