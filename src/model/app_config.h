#pragma once
// The user's configuration and its subscribed sources, with their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "model/json_reader.h"

namespace zarivo {

struct SourceConfig {
  std::string uuid;
  std::string url;
  std::string name;
  bool is_enabled = false;
  bool operator==(const SourceConfig&) const = default;
};

struct AppConfig {
  std::vector<SourceConfig> sources;
  uint64_t update_interval_minutes = 5;
  uint64_t wallpaper_switch_interval_minutes = 3;
  std::string controller_position = "right";
  std::string theme_mode = "system";
  std::optional<std::pair<double, double>> news_widget_position;
  std::optional<std::string> news_widget_monitor;
  std::string vip_token;
  // Read and carried, never written.
  std::string vip_username;
  std::string vip_password;
  std::string main_site_url;
  bool depth_enabled = false;
  double depth_sensitivity = 0.1;
  std::string switch_strategy = "least_shown";
  bool auto_clean_cache = false;
  bool use_vip_route = false;

  bool operator==(const AppConfig&) const = default;
};

inline AppConfig default_app_config() { return AppConfig{}; }
inline AppConfig clone_app_config(const AppConfig& config) { return config; }

// Reads a configuration from JSON text (the file) or from a parsed value (a command argument).
Result<AppConfig> read_app_config(std::string_view text);
Result<AppConfig> read_app_config_value(const json::Value& value);
Result<SourceConfig> read_source_config(std::string_view text);

enum class JsonStyle { compact, pretty };

// The 13 written keys in declaration order; `vip_token_text` stands in the place of the token
// (the file keeps it protected, the command reply plain).
std::string write_app_config(const AppConfig& config, JsonStyle style);
std::string write_app_config(const AppConfig& config, JsonStyle style,
                             std::string_view vip_token_text);
void write_source_config(const SourceConfig& source, std::string& out);

template <class S>
Result<> read_value(S& s, SourceConfig& out);
template <class S>
Result<> read_value(S& s, AppConfig& out);

}  // namespace zarivo
