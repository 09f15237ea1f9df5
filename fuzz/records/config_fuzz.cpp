// libFuzzer target: "config.json", and the same record as the argument of the save command.

#include "model/app_config.h"
#include "record_fuzz.h"

namespace zarivo::fuzz {
namespace {

struct Config {
  static Result<AppConfig> read_text(std::string_view text) { return read_app_config(text); }
  static Result<AppConfig> read_value(const json::Value& value) {
    return read_app_config_value(value);
  }
  // The file's pretty form and the reply's compact one.
  static std::vector<std::string> write(const AppConfig& config) {
    return {write_app_config(config, JsonStyle::pretty),
            write_app_config(config, JsonStyle::compact)};
  }
  static Result<AppConfig> read_back(std::string_view text) { return read_app_config(text); }
  // Three fields are read and carried but never written.
  static AppConfig as_written(const AppConfig& config) {
    AppConfig written = config;
    written.vip_username.clear();
    written.vip_password.clear();
    written.main_site_url.clear();
    return written;
  }
};

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zarivo::fuzz::check_document<zarivo::fuzz::Config>(data, size);
}
