/*
 * Describes how ChannelInfo and ChannelResponse map onto JSON keys, so the record reader can read
 * a channel's feed document. It also writes a ChannelInfo back out as one compact object. The
 * layouts are templates over the source type S, so one description serves whichever pull reader
 * instantiates them.
 */
#include "model/channel_response.h"

#include "model/json_writer.h"
#include "model/record_reader.h"

namespace zarivo {
namespace {

// The five entries follow ChannelInfo's members in order, and the count 5 in the template argument
// matches the list's length.
template <class S>
constexpr RecordLayout<S, ChannelInfo, 5> kChannelInfoLayout{
    "struct ChannelInfo",
    {{
        field<S, &ChannelInfo::uuid>("uuid", Need::object_and_array),
        field<S, &ChannelInfo::name>("name", Need::object_and_array),
        field<S, &ChannelInfo::title>("title", Need::array_only),
        field<S, &ChannelInfo::description>("description", Need::array_only),
        field<S, &ChannelInfo::favicon>("favicon", Need::optional),
    }}};

template <class S>
constexpr RecordLayout<S, ChannelResponse, 2> kChannelResponseLayout{
    "struct ChannelResponse",
    {{
        field<S, &ChannelResponse::channel>("channel", Need::object_and_array),
        field<S, &ChannelResponse::items>("items", Need::object_and_array),
    }}};

}  // namespace

ZARIVO_RECORD_READER(ChannelInfo, kChannelInfoLayout)

ZARIVO_RECORD_READER(ChannelResponse, kChannelResponseLayout)

Result<ChannelResponse> read_channel_response(std::string_view text) {
  json::TextSource source(text);
  return read_document<ChannelResponse>(source);
}

// Keys are written in the same order that the layout lists them.
std::string write_channel_info(const ChannelInfo& channel) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("uuid").str(channel.uuid);
  w.key("name").str(channel.name);
  w.key("title").optional_str(channel.title);
  w.key("description").optional_str(channel.description);
  w.key("favicon").optional_str(channel.favicon);
  w.end_object();
  return out;
}

}  // namespace zarivo
