/*
 * Reads and writes the discover catalogue and the about page's tab list as JSON. Layout tables
 * drive reading: one per struct, each listing its fields in order with whether it is needed.
 * Nested vectors are read through the element types' readers, so the feed reaches down through
 * groups, sources, designers and channels to items. Writing is done by hand. It nests the same way
 * from a group down to a channel's items and always writes every key: null for an absent optional
 * text, and an array even when it is empty. The list writers build the outer array themselves,
 * adding commas between appended objects.
 */
#include "model/catalogue.h"

#include "model/json_writer.h"
#include "model/record_reader.h"

namespace zarivo {
namespace {

// Both fields may be missing.
template <class S>
constexpr RecordLayout<S, ThumbItem, 2> kThumbItemLayout{
    "struct ThumbItem",
    {{
        field<S, &ThumbItem::thumb_url>("thumb_url", Need::optional),
        field<S, &ThumbItem::title>("title", Need::optional),
    }}};

// Only uuid and name are needed in both forms; title and description are needed only in the array
// form, where fields come by position up to them.
template <class S>
constexpr RecordLayout<S, ThumbChannel, 9> kThumbChannelLayout{
    "struct ThumbChannel",
    {{
        field<S, &ThumbChannel::uuid>("uuid", Need::object_and_array),
        field<S, &ThumbChannel::name>("name", Need::object_and_array),
        field<S, &ThumbChannel::title>("title", Need::array_only),
        field<S, &ThumbChannel::description>("description", Need::array_only),
        field<S, &ThumbChannel::favicon>("favicon", Need::optional),
        field<S, &ThumbChannel::is_vip>("is_vip", Need::optional),
        field<S, &ThumbChannel::feed_url>("feed_url", Need::optional),
        field<S, &ThumbChannel::aspect_ratios>("aspect_ratios", Need::optional),
        field<S, &ThumbChannel::items>("items", Need::optional),
    }}};

// A designer without "channels" is accepted.
template <class S>
constexpr RecordLayout<S, ThumbDesigner, 2> kThumbDesignerLayout{
    "struct ThumbDesigner",
    {{
        field<S, &ThumbDesigner::name>("name", Need::object_and_array),
        field<S, &ThumbDesigner::channels>("channels", Need::optional),
    }}};

// Only the name is needed; every other field of a source may be missing.
template <class S>
constexpr RecordLayout<S, ThumbSource, 5> kThumbSourceLayout{
    "struct ThumbSource",
    {{
        field<S, &ThumbSource::name>("name", Need::object_and_array),
        field<S, &ThumbSource::description>("description", Need::optional),
        field<S, &ThumbSource::link>("link", Need::optional),
        field<S, &ThumbSource::favicon>("favicon", Need::optional),
        field<S, &ThumbSource::designers>("designers", Need::optional),
    }}};

template <class S>
constexpr RecordLayout<S, ThumbGroup, 4> kThumbGroupLayout{
    "struct ThumbGroup",
    {{
        field<S, &ThumbGroup::name>("name", Need::object_and_array),
        field<S, &ThumbGroup::description>("description", Need::optional),
        field<S, &ThumbGroup::link>("link", Need::optional),
        field<S, &ThumbGroup::sources>("sources", Need::optional),
    }}};

// The document's only field, and it may be missing.
template <class S>
constexpr RecordLayout<S, ThumbFeedResponse, 1> kThumbFeedResponseLayout{
    "struct ThumbFeedResponse",
    {{
        field<S, &ThumbFeedResponse::groups>("groups", Need::optional),
    }}};

// Both fields are needed in both forms.
template <class S>
constexpr RecordLayout<S, AboutTab, 2> kAboutTabLayout{
    "struct AboutTab",
    {{
        field<S, &AboutTab::title>("title", Need::object_and_array),
        field<S, &AboutTab::file>("file", Need::object_and_array),
    }}};

}  // namespace

// Each macro defines read_value for its type; the readers of the enclosing structs use them for
// their vectors' elements.
ZARIVO_RECORD_READER(ThumbItem, kThumbItemLayout)
ZARIVO_RECORD_READER(ThumbChannel, kThumbChannelLayout)
ZARIVO_RECORD_READER(ThumbDesigner, kThumbDesignerLayout)
ZARIVO_RECORD_READER(ThumbSource, kThumbSourceLayout)
ZARIVO_RECORD_READER(ThumbGroup, kThumbGroupLayout)
ZARIVO_RECORD_READER(ThumbFeedResponse, kThumbFeedResponseLayout)
ZARIVO_RECORD_READER(AboutTab, kAboutTabLayout)

Result<ThumbFeedResponse> read_thumb_feed_response(std::string_view bytes) {
  // The feed's bytes are read as text, as a whole document.
  json::TextSource source(bytes);
  return read_document<ThumbFeedResponse>(source);
}

Result<AboutTab> read_about_tab(std::string_view text) {
  json::TextSource source(text);
  return read_document<AboutTab>(source);
}

// The manifest is read as a top-level array of tabs.
Result<std::vector<AboutTab>> read_about_manifest(std::string_view text) {
  json::TextSource source(text);
  return read_document<std::vector<AboutTab>>(source);
}

namespace {

// Writes every channel key. Absent optional texts become null, and aspect_ratios and items are
// written as arrays even when empty.
void write_channel(json::Writer& w, const ThumbChannel& channel) {
  w.begin_object();
  w.key("uuid").str(channel.uuid);
  w.key("name").str(channel.name);
  w.key("title").optional_str(channel.title);
  w.key("description").optional_str(channel.description);
  w.key("favicon").optional_str(channel.favicon);
  w.key("is_vip").boolean(channel.is_vip);
  w.key("feed_url").str(channel.feed_url);
  w.key("aspect_ratios").begin_array();
  for (const auto& ratio : channel.aspect_ratios) w.str(ratio);
  w.end_array();
  w.key("items").begin_array();
  for (const auto& item : channel.items) {
    // Each item is written with both keys as strings.
    w.begin_object().key("thumb_url").str(item.thumb_url).key("title").str(item.title).end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

// Appends to `out`, nesting sources, designers and channels in the order the vectors hold them.
void write_thumb_group(const ThumbGroup& group, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  w.key("name").str(group.name);
  w.key("description").optional_str(group.description);
  w.key("link").optional_str(group.link);
  w.key("sources").begin_array();
  for (const auto& source : group.sources) {
    w.begin_object();
    w.key("name").str(source.name);
    w.key("description").optional_str(source.description);
    w.key("link").optional_str(source.link);
    w.key("favicon").optional_str(source.favicon);
    w.key("designers").begin_array();
    for (const auto& designer : source.designers) {
      // Each designer is one object with its name and its channels array.
      w.begin_object().key("name").str(designer.name).key("channels").begin_array();
      for (const auto& channel : designer.channels) write_channel(w, channel);
      w.end_array().end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Example: two groups give "[{...},{...}]", and an empty vector gives "[]".
std::string write_thumb_groups(const std::vector<ThumbGroup>& groups) {
  std::string out = "[";
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_thumb_group(groups[i], out);
  }
  out.push_back(']');
  return out;
}

// A temporary writer is enough, because the writer appends straight into `out`.
void write_about_tab(const AboutTab& tab, std::string& out) {
  json::Writer(out)
      .begin_object()
      .key("title")
      .str(tab.title)
      .key("file")
      .str(tab.file)
      .end_object();
}

// Built like the group list: "[", the tabs separated by commas, then "]".
std::string write_about_manifest(const std::vector<AboutTab>& tabs) {
  std::string out = "[";
  for (size_t i = 0; i < tabs.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_about_tab(tabs[i], out);
  }
  out.push_back(']');
  return out;
}

}  // namespace zarivo
