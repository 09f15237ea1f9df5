// libFuzzer target: the discover catalogue as the service sends it.

#include "model/catalogue.h"
#include "record_fuzz.h"

namespace zarivo::fuzz {
namespace {

struct Catalogue {
  static Result<ThumbFeedResponse> read_text(std::string_view text) {
    return read_thumb_feed_response(text);
  }
  static Result<ThumbFeedResponse> read_value(const json::Value& value) {
    return read_parsed<ThumbFeedResponse>(value);
  }
  // The reply of the catalogue command: the groups as one array.
  static std::vector<std::string> write(const ThumbFeedResponse& catalogue) {
    return {write_thumb_groups(catalogue.groups)};
  }
  static Result<std::vector<ThumbGroup>> read_back(std::string_view text) {
    return read_written<std::vector<ThumbGroup>>(text);
  }
  static const std::vector<ThumbGroup>& as_written(const ThumbFeedResponse& catalogue) {
    return catalogue.groups;
  }
};

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zarivo::fuzz::check_document<zarivo::fuzz::Catalogue>(data, size);
}
