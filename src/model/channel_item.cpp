/*
 * Reads and writes picture items and the item list as JSON. The layout table drives reading,
 * listing the sixteen fields in the order the array form takes them. Writing is spelled out key by
 * key in the same order. Both list writers build the outer array themselves and append one compact
 * object per item. dedupe_items_by_uuid compacts a list in place, keeping order.
 */
#include "model/channel_item.h"

#include <unordered_set>

#include "model/json_writer.h"
#include "model/record_reader.h"

namespace zarivo {
namespace {

// Only news_title, news_content, news_url, image_url, image_title and image_content are needed in
// both forms.
template <class S>
constexpr RecordLayout<S, ChannelItem, 16> kChannelItemLayout{
    "struct ChannelItem",
    {{
        field<S, &ChannelItem::uuid>("uuid", Need::optional),
        field<S, &ChannelItem::designer>("designer", Need::optional),
        field<S, &ChannelItem::news_title>("news_title", Need::object_and_array),
        field<S, &ChannelItem::news_content>("news_content", Need::object_and_array),
        field<S, &ChannelItem::news_codes>("news_codes", Need::optional),
        field<S, &ChannelItem::news_url>("news_url", Need::object_and_array),
        // Optional in both forms, but an array that ends before it is reported there (the
        // array must reach `image_content` anyway).
        field<S, &ChannelItem::publish_time>("publish_time", Need::array_only),
        field<S, &ChannelItem::image_url>("image_url", Need::object_and_array),
        field<S, &ChannelItem::depth_url>("depth_url", Need::optional),
        field<S, &ChannelItem::image_title>("image_title", Need::object_and_array),
        field<S, &ChannelItem::image_content>("image_content", Need::object_and_array),
        field<S, &ChannelItem::aspect_ratio>("aspect_ratio", Need::optional),
        field<S, &ChannelItem::favicon>("favicon", Need::optional),
        field<S, &ChannelItem::local_image_path>("local_image_path", Need::optional),
        field<S, &ChannelItem::local_depth_path>("local_depth_path", Need::optional),
        field<S, &ChannelItem::local_favicon_path>("local_favicon_path", Need::optional),
    }}};

}  // namespace

// Defines read_value for ChannelItem from the layout; read_item_list reaches it for each element.
ZARIVO_RECORD_READER(ChannelItem, kChannelItemLayout)

Result<ItemList> read_item_list(std::string_view text) {
  // The list must be a whole document; only white space may follow the array.
  json::TextSource source(text);
  return read_document<ItemList>(source);
}

Result<ChannelItem> read_channel_item(std::string_view text) {
  json::TextSource source(text);
  return read_document<ChannelItem>(source);
}

// Absent optional texts are written as null, so every one of the sixteen keys is always present.
void write_channel_item(const ChannelItem& item, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  w.key("uuid").optional_str(item.uuid);
  w.key("designer").optional_str(item.designer);
  w.key("news_title").str(item.news_title);
  w.key("news_content").str(item.news_content);
  w.key("news_codes").optional_str(item.news_codes);
  w.key("news_url").str(item.news_url);
  w.key("publish_time").optional_str(item.publish_time);
  w.key("image_url").str(item.image_url);
  w.key("depth_url").optional_str(item.depth_url);
  w.key("image_title").str(item.image_title);
  w.key("image_content").str(item.image_content);
  w.key("aspect_ratio").optional_str(item.aspect_ratio);
  w.key("favicon").optional_str(item.favicon);
  w.key("local_image_path").optional_str(item.local_image_path);
  w.key("local_depth_path").optional_str(item.local_depth_path);
  w.key("local_favicon_path").optional_str(item.local_favicon_path);
  w.end_object();
}

std::string write_item_list(const ItemList& items) {
  std::string out;
  // Reserves 512 bytes per item plus two brackets as an estimate; longer items simply grow the
  // string.
  out.reserve(items.size() * 512 + 2);
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_channel_item(items[i], out);
  }
  out.push_back(']');
  return out;
}

// A null pointer gives the text "null"; otherwise the item's object.
std::string write_optional_item(const ChannelItem* item) {
  if (item == nullptr) return "null";
  std::string out;
  write_channel_item(*item, out);
  return out;
}

// Stable compaction: uuids [a, none, a, b, none] leave [a, none, b, none].
void dedupe_items_by_uuid(ItemList& items) {
  std::unordered_set<std::string> seen;
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // insert fails for a uuid already seen, and that later item is skipped. Items without a uuid
    // never enter the set and are always kept.
    if (items[i].uuid && !seen.insert(*items[i].uuid).second) continue;
    // Moves an item only once an earlier one has been dropped, so a list with no duplicates is
    // left untouched.
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  // Drops the moved-from tail.
  items.resize(kept);
}

}  // namespace zarivo
