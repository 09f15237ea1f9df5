#pragma once
// The service's discover catalogue (groups of sources, their designers and channels) and the
// about page's tab list.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarivo {

struct ThumbItem {
  std::string thumb_url;
  std::string title;
  bool operator==(const ThumbItem&) const = default;
};

struct ThumbChannel {
  std::string uuid;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> favicon;
  bool is_vip = false;
  std::string feed_url;
  std::vector<std::string> aspect_ratios;
  std::vector<ThumbItem> items;
  bool operator==(const ThumbChannel&) const = default;
};

struct ThumbDesigner {
  std::string name;
  std::vector<ThumbChannel> channels;
  bool operator==(const ThumbDesigner&) const = default;
};

struct ThumbSource {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> link;
  std::optional<std::string> favicon;
  std::vector<ThumbDesigner> designers;
  bool operator==(const ThumbSource&) const = default;
};

struct ThumbGroup {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> link;
  std::vector<ThumbSource> sources;
  bool operator==(const ThumbGroup&) const = default;
};

struct ThumbFeedResponse {
  std::vector<ThumbGroup> groups;
  bool operator==(const ThumbFeedResponse&) const = default;
};

struct AboutTab {
  std::string title;
  std::string file;
  bool operator==(const AboutTab&) const = default;
};

// The catalogue document as the service sends it (bytes checked for UTF-8 inside strings).
Result<ThumbFeedResponse> read_thumb_feed_response(std::string_view bytes);
inline Result<ThumbFeedResponse> read_thumb_feed_response(std::span<const unsigned char> bytes) {
  return read_thumb_feed_response(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Appends the group as one compact object with everything beneath it.
void write_thumb_group(const ThumbGroup& group, std::string& out);
// The reply of the catalogue command: the groups as one array.
std::string write_thumb_groups(const std::vector<ThumbGroup>& groups);

Result<AboutTab> read_about_tab(std::string_view text);
// A JSON array of tabs; extra keys in the tab objects are ignored.
Result<std::vector<AboutTab>> read_about_manifest(std::string_view text);
void write_about_tab(const AboutTab& tab, std::string& out);
std::string write_about_manifest(const std::vector<AboutTab>& tabs);

template <class S>
Result<> read_value(S& s, ThumbItem& out);
template <class S>
Result<> read_value(S& s, ThumbChannel& out);
template <class S>
Result<> read_value(S& s, ThumbDesigner& out);
template <class S>
Result<> read_value(S& s, ThumbSource& out);
template <class S>
Result<> read_value(S& s, ThumbGroup& out);
template <class S>
Result<> read_value(S& s, ThumbFeedResponse& out);
template <class S>
Result<> read_value(S& s, AboutTab& out);

}  // namespace zarivo
