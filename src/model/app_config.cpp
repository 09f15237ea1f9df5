/*
 * Reads and writes the configuration and its sources as JSON. Reading is driven by the
 * RecordLayout tables, instantiated once for each source type S. Those are the text source for the
 * file and the value source for an already parsed argument. ZARIVO_RECORD_READER turns each table
 * into the read_value the header declares. Writing does not use the tables. It is spelled out key
 * by key with json::Writer, so a field added to a struct must be added both to its layout and to
 * its writer. The writer leaves out three read fields.
 */
#include "model/app_config.h"

#include "model/json_writer.h"
#include "model/record_reader.h"

namespace zarivo {
namespace {

// Entries stand in declaration order, as the array form takes fields by position; all four fields
// are needed in either form.
template <class S>
constexpr RecordLayout<S, SourceConfig, 4> kSourceConfigLayout{
    "struct SourceConfig",
    {{
        field<S, &SourceConfig::uuid>("uuid", Need::object_and_array),
        field<S, &SourceConfig::url>("url", Need::object_and_array),
        field<S, &SourceConfig::name>("name", Need::object_and_array),
        field<S, &SourceConfig::is_enabled>("is_enabled", Need::object_and_array),
    }}};

// The template's count must match the 16 entries. Only the two intervals are needed in both forms;
// "sources" is needed only in the array form, and the rest may be missing.
template <class S>
constexpr RecordLayout<S, AppConfig, 16> kAppConfigLayout{
    "struct AppConfig",
    {{
        field<S, &AppConfig::sources>("sources", Need::array_only),
        field<S, &AppConfig::update_interval_minutes>("update_interval_minutes",
                                                      Need::object_and_array),
        field<S, &AppConfig::wallpaper_switch_interval_minutes>("wallpaper_switch_interval_minutes",
                                                                Need::object_and_array),
        field<S, &AppConfig::controller_position>("controller_position", Need::optional),
        field<S, &AppConfig::theme_mode>("theme_mode", Need::optional),
        field<S, &AppConfig::news_widget_position>("news_widget_position", Need::optional),
        field<S, &AppConfig::news_widget_monitor>("news_widget_monitor", Need::optional),
        field<S, &AppConfig::vip_token>("vip_token", Need::optional),
        field<S, &AppConfig::vip_username>("vip_username", Need::optional),
        field<S, &AppConfig::vip_password>("vip_password", Need::optional),
        field<S, &AppConfig::main_site_url>("main_site_url", Need::optional),
        field<S, &AppConfig::depth_enabled>("depth_enabled", Need::optional),
        field<S, &AppConfig::depth_sensitivity>("depth_sensitivity", Need::optional),
        field<S, &AppConfig::switch_strategy>("switch_strategy", Need::optional),
        field<S, &AppConfig::auto_clean_cache>("auto_clean_cache", Need::optional),
        field<S, &AppConfig::use_vip_route>("use_vip_route", Need::optional),
    }}};

}  // namespace

// Each macro defines read_value for its type from the layout above; AppConfig's reader uses
// SourceConfig's for the elements of "sources".
ZARIVO_RECORD_READER(SourceConfig, kSourceConfigLayout)

ZARIVO_RECORD_READER(AppConfig, kAppConfigLayout)

Result<AppConfig> read_app_config(std::string_view text) {
  // Text is parsed while read, as a whole document.
  json::TextSource source(text);
  return read_document<AppConfig>(source);
}

// Reads from a value already parsed, with the same layout as the text.
Result<AppConfig> read_app_config_value(const json::Value& value) {
  json::ValueSource source(value);
  return read_document<AppConfig>(source);
}

Result<SourceConfig> read_source_config(std::string_view text) {
  json::TextSource source(text);
  return read_document<SourceConfig>(source);
}

namespace {

// Shared by the standalone writer and the "sources" array, so a source looks the same in both.
void write_source(json::Writer& w, const SourceConfig& source) {
  w.begin_object();
  w.key("uuid").str(source.uuid);
  w.key("url").str(source.url);
  w.key("name").str(source.name);
  w.key("is_enabled").boolean(source.is_enabled);
  w.end_object();
}

}  // namespace

// Appends one compact object to `out`.
void write_source_config(const SourceConfig& source, std::string& out) {
  json::Writer w(out);
  write_source(w, source);
}

// The stored token is written as it is.
std::string write_app_config(const AppConfig& config, JsonStyle style) {
  return write_app_config(config, style, config.vip_token);
}

// vip_username, vip_password and main_site_url are never written, so they do not survive a write
// followed by a read.
std::string write_app_config(const AppConfig& config, JsonStyle style,
                             std::string_view vip_token_text) {
  std::string out;
  // The writer is given true for the pretty style and false for the compact one.
  json::Writer w(out, style == JsonStyle::pretty);
  w.begin_object();
  w.key("sources").begin_array();
  for (const auto& source : config.sources) write_source(w, source);
  w.end_array();
  w.key("update_interval_minutes").uint(config.update_interval_minutes);
  w.key("wallpaper_switch_interval_minutes").uint(config.wallpaper_switch_interval_minutes);
  w.key("controller_position").str(config.controller_position);
  w.key("theme_mode").str(config.theme_mode);
  // The position is written as a two-number array [first, second], or null when unset.
  w.key("news_widget_position");
  if (config.news_widget_position) {
    w.begin_array()
        .real(config.news_widget_position->first)
        .real(config.news_widget_position->second)
        .end_array();
  } else {
    w.null();
  }
  // An absent monitor name is written as null.
  w.key("news_widget_monitor").optional_str(config.news_widget_monitor);
  // The caller's text replaces the token itself in the output.
  w.key("vip_token").str(vip_token_text);
  w.key("depth_enabled").boolean(config.depth_enabled);
  w.key("depth_sensitivity").real(config.depth_sensitivity);
  w.key("switch_strategy").str(config.switch_strategy);
  w.key("auto_clean_cache").boolean(config.auto_clean_cache);
  w.key("use_vip_route").boolean(config.use_vip_route);
  w.end_object();
  return out;
}

}  // namespace zarivo
