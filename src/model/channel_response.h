#pragma once
// A channel's feed document: the channel's description and its picture items.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "model/channel_item.h"

namespace zarivo {

struct ChannelInfo {
  std::string uuid;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> favicon;

  bool operator==(const ChannelInfo&) const = default;
};

struct ChannelResponse {
  ChannelInfo channel;
  ItemList items;
  bool operator==(const ChannelResponse&) const = default;
};

// Reads a whole feed document. Strings are checked for valid UTF-8 as they are read, so the same
// entry serves text and the raw bytes of an HTTP body.
Result<ChannelResponse> read_channel_response(std::string_view text);
inline Result<ChannelResponse> read_channel_response(std::span<const unsigned char> bytes) {
  return read_channel_response(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The channel as a compact object with all five keys, null for absent optional texts.
std::string write_channel_info(const ChannelInfo& channel);

template <class S>
Result<> read_value(S& s, ChannelInfo& out);
template <class S>
Result<> read_value(S& s, ChannelResponse& out);

}  // namespace zarivo
