/*
 * Derives every feed, item, catalogue entry and file path from the fixed content tables and a
 * Timeline, keeping no state: an item's content depends only on its channel and number. take_of
 * picks an item's story and designer, and make_item and make_feed build the records.
 * Timeline::published and feed_etag tie the records to the clock. parse_route inverts the path
 * builders, mapping a requested path back to a channel and number. The model records' own JSON
 * writers turn feeds and the catalogue into text.
 */
#include "demo_service/feeds.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

namespace zarivo::demo {
namespace {

using namespace std::chrono_literals;

// The first items are spaced this far apart before the start: item k is published (12 − k) × 20
// min earlier.
constexpr auto kFirstItemsApart = 20min;
// Each channel's first items are moved earlier by 4 min per channel index, so channels do not
// share times.
constexpr auto kChannelsApart = 4min;
// Through take_of these are stories 3, 2 and 1, each with designer slot equal to its story (9 →
// story 3, slot (3 + 0) % 4 = 3).
constexpr std::array<uint32_t, 3> kPreviewNumbers = {9, 6, 3};  // three stories' first takes

// The story and designer of a channel's item.
struct Take {
  const Story& story;
  const Designer& designer;
};

Take take_of(const Channel& channel, uint32_t number) {
  // For the first items the story is number / 3 and the designer slot rotates with it: number 7 →
  // story 2, slot (2 + 1) % 4 = 3. Each story thus gets three of the four slots.
  if (number < kFirstItems) {
    const uint32_t story = number / 3;
    return {channel.stories[story], designers()[channel.designers[(story + number % 3) % 4]]};
  }
  // Later items cycle through later_stories(), offset by the channel index so channels differ at
  // the same number: with five later stories, number 13 in channel 2 → later 1, story (1 + 2) % 5
  // = 3, designer slot 1.
  const uint32_t later = number - kFirstItems;
  auto stories = later_stories();
  return {stories[(later + channel_index(channel)) % stories.size()],
          designers()[channel.designers[later % 4]]};
}

std::string image_title(const Take& take) {
  return std::string(take.story.image_title) + "（" + std::string(take.designer.style) + "）";
}

std::string vip_prefix(const Channel& channel) { return channel.vip ? "/vip" : ""; }

// For a non-VIP channel "harbour", picture number 4 is "/img/harbour/4.webp" and number 5 is
// "/img/harbour/5.png".
std::string file_path(const Channel& channel, std::string_view folder, uint32_t number) {
  return vip_prefix(channel) + "/" + std::string(folder) + "/" + std::string(channel.id) + "/" +
         std::to_string(number) + (item_format(number) == ImageFormat::webp ? ".webp" : ".png");
}

std::string channel_uuid(const Channel& channel) { return "demo-" + std::string(channel.id); }

// An empty text means absent, so the field is left unset rather than holding "".
std::optional<std::string> optional_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Splits after the leading slash, keeping empty parts: "/a//b" → a, "", b, and a trailing slash
// gives a final empty part. A path without the leading slash gives no parts.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.starts_with('/')) return parts;
  path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// "<n><suffix>" with n written as to_string writes it.
std::optional<uint32_t> numbered(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  uint32_t number = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  // The round trip through to_string refuses leading zeros: "07.webp" parses as 7 but "7" ≠ "07",
  // so each item answers to one name only.
  if (error != std::errc() || end != name.data() + name.size() || name.empty() ||
      std::to_string(number) != name) {
    return std::nullopt;
  }
  return number;
}

// An empty suffix makes the whole name the channel id.
const Channel* channel_named(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return nullptr;
  name.remove_suffix(suffix.size());
  return find_channel(name);
}

}  // namespace

uint32_t Timeline::published(TimePoint now) const {
  // Before the start, or with an interval that is not positive, only the first twelve count.
  // Otherwise, with 180 s and now 7 min after the start, 420 / 180 = 2 gives 14.
  if (now < start || interval.count() <= 0) return kFirstItems;
  return kFirstItems + static_cast<uint32_t>((now - start) / interval);
}

TimePoint Timeline::publish_time(const Channel& channel, uint32_t number) const {
  // Item 12 appears one interval after the start and item 13 two, so at start + 180 s published()
  // gives 13 and item 12's time has just come.
  if (number >= kFirstItems) return start + interval * (number - kFirstItems + 1);
  // Channel index 1, number 11: start − 20 min − 4 min; number 0: start − 240 min − 4 min.
  return start - kFirstItemsApart * (kFirstItems - number) -
         kChannelsApart * static_cast<int>(channel_index(channel));
}

std::string format_publish_time(TimePoint time) {
  // A fixed +8 h offset to match the "+08:00" suffix; fractions of a second are dropped first.
  const auto local = std::chrono::floor<std::chrono::seconds>(time) + 8h;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{local - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d+08:00", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()));
  return text;
}

ImageFormat item_format(uint32_t number) {
  return number % 2 == 0 ? ImageFormat::webp : ImageFormat::png;
}

std::string feed_path(const Channel& channel) {
  return vip_prefix(channel) + "/feeds/" + std::string(channel.id) + ".json";
}

std::string source_path(const Channel& channel) {
  return vip_prefix(channel) + "/channel/" + std::string(channel.id);
}

std::string icon_path(const Channel& channel) {
  return "/icons/" + std::string(channel.id) + ".png";
}

std::string picture_path(const Channel& channel, uint32_t number) {
  return file_path(channel, "img", number);
}

std::string depth_path(const Channel& channel, uint32_t number) {
  return file_path(channel, "depth", number);
}

ChannelItem make_item(const Channel& channel, uint32_t number, const Timeline& timeline) {
  const Take take = take_of(channel, number);
  char uuid[96];
  // Numbers are padded to four digits: channel "harbour", number 7 → "demo-harbour-0007"; wider
  // numbers simply grow.
  std::snprintf(uuid, sizeof uuid, "%s-%04u", channel_uuid(channel).c_str(), number);
  ChannelItem item;
  item.uuid = uuid;
  item.designer = std::string(take.designer.name);
  item.news_title = take.story.news_title;
  item.news_content = take.story.news_content;
  item.news_codes = optional_text(take.story.news_codes);
  item.news_url = "/news/" + std::string(take.story.slug);
  item.publish_time = format_publish_time(timeline.publish_time(channel, number));
  item.image_url = picture_path(channel, number);
  item.depth_url = depth_path(channel, number);
  item.image_title = image_title(take);
  item.image_content = std::string(take.story.scene) + " " + std::string(take.designer.name) +
                       " paints it in " + std::string(take.designer.style_english) + " style.";
  item.aspect_ratio = "16:9";
  return item;  // no icon of its own: the channel's applies
}

ChannelResponse make_feed(const Channel& channel, const Timeline& timeline, TimePoint now) {
  ChannelResponse feed;
  feed.channel = {channel_uuid(channel), std::string(channel.name), std::string(channel.title),
                  std::string(channel.description), icon_path(channel)};
  const uint32_t published = timeline.published(now);
  // With 30 published the feed lists items 29 down to 6; with 12 it lists 11 down to 0.
  const uint32_t oldest = published > kFeedLength ? published - kFeedLength : 0;
  // The test decrements after comparing, so the body sees published − 1 first and oldest last.
  for (uint32_t number = published; number-- > oldest;) {
    feed.items.push_back(make_item(channel, number, timeline));
  }
  return feed;
}

std::string feed_etag(const Channel& channel, const Timeline& timeline, TimePoint now) {
  const auto started =
      std::chrono::duration_cast<std::chrono::seconds>(timeline.start.time_since_epoch());
  // The start in whole seconds and the published count fix the feed's content, so a new item or a
  // new start changes the tag.
  return "\"" + std::string(channel.id) + "-" + std::to_string(started.count()) + "-" +
         std::to_string(timeline.published(now)) + "\"";
}

ThumbFeedResponse make_catalogue() {
  ThumbFeedResponse catalogue;
  // Groups and channels keep table order; a channel whose group matches no group name is left out.
  for (const Group& group : groups()) {
    ThumbGroup entry{std::string(group.name), std::string(group.description), std::nullopt, {}};
    for (const Channel& channel : channels()) {
      if (channel.group != group.name) continue;
      ThumbChannel listed{channel_uuid(channel),
                          std::string(channel.name),
                          std::string(channel.title),
                          std::string(channel.description),
                          icon_path(channel),
                          channel.vip,
                          feed_path(channel),
                          {"16:9"},
                          {}};
      for (uint32_t number : kPreviewNumbers) {
        // Preview paths never take "/vip", so VIP channels' previews are public.
        listed.items.push_back(
            {"/thumbs/" + std::string(channel.id) + "/" + std::to_string(number) + ".webp",
             image_title(take_of(channel, number))});
      }
      // Each source has a single designer, the one in the channel's first slot, listing just that
      // channel.
      ThumbDesigner lead{std::string(designers()[channel.designers[0]].name), {listed}};
      entry.sources.push_back({std::string(channel.source),
                               std::string(channel.description),
                               std::nullopt,
                               icon_path(channel),
                               {lead}});
    }
    catalogue.groups.push_back(std::move(entry));
  }
  return catalogue;
}

std::string write_feed(const ChannelResponse& feed) {
  return "{\"channel\":" + write_channel_info(feed.channel) +
         ",\"items\":" + write_item_list(feed.items) + "}";
}

std::string write_catalogue(const ThumbFeedResponse& catalogue) {
  return "{\"groups\":" + write_thumb_groups(catalogue.groups) + "}";
}

std::optional<Route> parse_route(std::string_view path) {
  const bool vip = path.starts_with("/vip/");
  // Removing four characters keeps the slash: "/vip/feeds/x.json" → "/feeds/x.json".
  if (vip) path.remove_prefix(4);
  const std::vector<std::string_view> parts = segments(path);
  Route route;
  if (parts.size() == 2 && parts[0] == "news" && !vip) {
    route.kind = Route::Kind::news;
    route.story = find_story(parts[1]);
    // An unknown slug names nothing.
    return route.story ? std::optional(route) : std::nullopt;
  }
  if (parts.size() == 2 && (parts[0] == "feeds" || parts[0] == "channel")) {
    route.kind = Route::Kind::feed;
    // "/feeds/<id>.json" needs the suffix; "/channel/<id>" takes the bare id.
    route.channel = channel_named(parts[1], parts[0] == "feeds" ? ".json" : "");
  } else if (parts.size() == 2 && parts[0] == "icons" && !vip) {
    route.kind = Route::Kind::icon;
    route.channel = channel_named(parts[1], ".png");
  } else if (parts.size() == 3 && parts[0] == "thumbs" && !vip) {
    route.kind = Route::Kind::thumb;
    route.channel = find_channel(parts[1]);
    auto number = numbered(parts[2], ".webp");
    if (!number) return std::nullopt;
    route.number = *number;
    route.format = ImageFormat::webp;
  } else if (parts.size() == 3 && (parts[0] == "img" || parts[0] == "depth")) {
    route.kind = parts[0] == "img" ? Route::Kind::picture : Route::Kind::depth;
    route.channel = find_channel(parts[1]);
    auto number = numbered(parts[2], ".webp");
    if (!number) number = numbered(parts[2], ".png");
    // The extension must match item_format: "/img/x/4.png" is refused because item 4 is WebP.
    if (!number || parts[2].ends_with(".png") != (item_format(*number) == ImageFormat::png)) {
      return std::nullopt;
    }
    route.number = *number;
    route.format = item_format(*number);
  } else {
    return std::nullopt;
  }
  // find_channel yields null for an unknown id, which ends the match here.
  if (!route.channel) return std::nullopt;
  const bool public_file = route.kind == Route::Kind::icon || route.kind == Route::Kind::thumb;
  // Icons and previews answer either way; a VIP channel's "/img/x/3.png" outside "/vip" is
  // refused, as is a plain channel's under it.
  if (!public_file && route.channel->vip != vip) return std::nullopt;
  return route;
}

}  // namespace zarivo::demo
