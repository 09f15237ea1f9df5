// libFuzzer target: a feed document as the service sends it (the cached copy and preview bodies).

#include "model/channel_response.h"
#include "record_fuzz.h"

namespace zarivo::fuzz {
namespace {

struct Feed {
  static Result<ChannelResponse> read_text(std::string_view text) {
    return read_channel_response(text);
  }
  static Result<ChannelResponse> read_value(const json::Value& value) {
    return read_parsed<ChannelResponse>(value);
  }
  // The program writes the channel and the items, never the document; put together they read as
  // the document again.
  static std::vector<std::string> write(const ChannelResponse& feed) {
    return {R"({"channel":)" + write_channel_info(feed.channel) + R"(,"items":)" +
            write_item_list(feed.items) + "}"};
  }
  static Result<ChannelResponse> read_back(std::string_view text) {
    return read_channel_response(text);
  }
  static const ChannelResponse& as_written(const ChannelResponse& feed) { return feed; }
};

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zarivo::fuzz::check_document<zarivo::fuzz::Feed>(data, size);
}
