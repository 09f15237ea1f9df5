// libFuzzer target: the about manifest as the maker's site sends it and "about.json" keeps it.

#include "model/catalogue.h"
#include "record_fuzz.h"

namespace zarivo::fuzz {
namespace {

struct AboutManifest {
  static Result<std::vector<AboutTab>> read_text(std::string_view text) {
    return read_about_manifest(text);
  }
  static Result<std::vector<AboutTab>> read_value(const json::Value& value) {
    return read_parsed<std::vector<AboutTab>>(value);
  }
  // The reply of the manifest command.
  static std::vector<std::string> write(const std::vector<AboutTab>& tabs) {
    return {write_about_manifest(tabs)};
  }
  static Result<std::vector<AboutTab>> read_back(std::string_view text) {
    return read_about_manifest(text);
  }
  static const std::vector<AboutTab>& as_written(const std::vector<AboutTab>& tabs) { return tabs; }
};

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zarivo::fuzz::check_document<zarivo::fuzz::AboutManifest>(data, size);
}
