#pragma once
// The demo's feeds and catalogue as the program's own records, and the paths of its files.
//
// Every channel starts with twelve items (four stories, three designers each) published before
// the service started, and gains one item every `interval` after the start. A feed lists the
// newest `kFeedLength` items, newest first. Paths:
//   feeds        "/feeds/<id>.json" and the source form "/channel/<id>"
//   pictures     "/img/<id>/<n>.webp|png", depth maps "/depth/<id>/<n>.webp|png"
//   VIP channels the same under "/vip" ("/vip/feeds/<id>.json", "/vip/img/...")
//   previews     "/thumbs/<id>/<n>.webp" (public, also for VIP channels), icons "/icons/<id>.png"
//   news pages   "/news/<slug>"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "demo_service/content.h"
#include "model/catalogue.h"
#include "model/channel_response.h"

namespace zarivo::demo {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr uint32_t kFirstItems = 12;
inline constexpr uint32_t kFeedLength = 24;

struct Timeline {
  TimePoint start;
  std::chrono::seconds interval{180};

  // Items each channel has published by `now` (at least kFirstItems).
  uint32_t published(TimePoint now) const;
  TimePoint publish_time(const Channel& channel, uint32_t number) const;
};

// "2025-06-01T08:30:00+08:00": the service's local time, so texts sort as times do.
std::string format_publish_time(TimePoint time);

enum class ImageFormat { webp, png };
// Items alternate between the two formats; the depth map has its picture's format.
ImageFormat item_format(uint32_t number);

std::string feed_path(const Channel& channel);
std::string source_path(const Channel& channel);
std::string icon_path(const Channel& channel);
std::string picture_path(const Channel& channel, uint32_t number);
std::string depth_path(const Channel& channel, uint32_t number);

ChannelItem make_item(const Channel& channel, uint32_t number, const Timeline& timeline);
ChannelResponse make_feed(const Channel& channel, const Timeline& timeline, TimePoint now);
// Changes exactly when the feed's content does, also across restarts.
std::string feed_etag(const Channel& channel, const Timeline& timeline, TimePoint now);
ThumbFeedResponse make_catalogue();

// The documents' JSON, written with the records' own writers.
std::string write_feed(const ChannelResponse& feed);
std::string write_catalogue(const ThumbFeedResponse& catalogue);

// What a path names, when it names anything of the above.
struct Route {
  enum class Kind { feed, picture, depth, thumb, icon, news };
  Kind kind = Kind::feed;
  const Channel* channel = nullptr;  // every kind but news
  uint32_t number = 0;               // picture, depth, thumb
  ImageFormat format = ImageFormat::png;
  const Story* story = nullptr;  // news
};
// A VIP channel's feed and files answer only under "/vip", the others only outside it.
std::optional<Route> parse_route(std::string_view path);

}  // namespace zarivo::demo
