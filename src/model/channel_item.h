#pragma once
// A picture item as feeds give it, with the local paths of its cached files, and the item list
// that "items.json" holds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarivo {

struct ChannelItem {
  std::optional<std::string> uuid;
  std::optional<std::string> designer;
  std::string news_title;
  std::string news_content;
  std::optional<std::string> news_codes;
  std::string news_url;
  std::optional<std::string> publish_time;
  std::string image_url;
  std::optional<std::string> depth_url;
  std::string image_title;
  std::string image_content;
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> favicon;
  std::optional<std::string> local_image_path;
  std::optional<std::string> local_depth_path;
  std::optional<std::string> local_favicon_path;

  bool operator==(const ChannelItem&) const = default;
};

using ItemList = std::vector<ChannelItem>;

// Reads a JSON array of items (a whole document: only white space may follow it).
Result<ItemList> read_item_list(std::string_view text);
// Reads one item as a whole document.
Result<ChannelItem> read_channel_item(std::string_view text);

// Appends the item's compact JSON object: all sixteen keys in declaration order, null for an
// absent optional text.
void write_channel_item(const ChannelItem& item, std::string& out);
std::string write_item_list(const ItemList& items);
// One optional item: its object, or null.
std::string write_optional_item(const ChannelItem* item);

inline ChannelItem clone_channel_item(const ChannelItem& item) { return item; }

// Keeps the first item of each uuid (in list order) and every item without one.
void dedupe_items_by_uuid(ItemList& items);

template <class S>
Result<> read_value(S& s, ChannelItem& out);

}  // namespace zarivo
