// The demo's records: the catalogue and feeds through the program's writers and readers, the
// timeline of new items, and the paths the service answers.

#include "demo_service/feeds.h"

#include <gtest/gtest.h>

#include <set>

namespace zarivo::demo {
namespace {

using namespace std::chrono_literals;

// 1748736000 s after the epoch is 2025-06-01 00:00 UTC, and a new item follows every 180 s.
const Timeline kTimeline{TimePoint(std::chrono::sys_seconds(1748736000s)), 180s};  // 08:00 +08:00

// A write then a read must give back an equal value, both for the catalogue and for every
// channel's feed at the start.
TEST(DemoFeeds, CatalogueAndFeedsReadBackAsWritten) {
  const ThumbFeedResponse catalogue = make_catalogue();
  auto read = read_thumb_feed_response(write_catalogue(catalogue));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, catalogue);
  for (const Channel& channel : channels()) {
    const ChannelResponse feed = make_feed(channel, kTimeline, kTimeline.start);
    auto back = read_channel_response(write_feed(feed));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, feed);
  }
}

TEST(DemoFeeds, NewItemsFollowTheClockAndFeedsKeepTheNewest) {
  struct Case {
    std::chrono::seconds after;
    uint32_t published;
  };
  // At or before the start, even an hour before, twelve items are published, and one more comes
  // with each full 180 s. So 179 s gives 12, 180 s gives 13, and 3600 s (20 steps) gives 32.
  for (const Case& c : {Case{-3600s, 12}, Case{0s, 12}, Case{179s, 12}, Case{180s, 13},
                        Case{181s, 13}, Case{3600s, 32}}) {
    EXPECT_EQ(kTimeline.published(kTimeline.start + c.after), c.published) << c.after.count();
  }
  const Channel& channel = channels()[1];
  const auto feed = make_feed(channel, kTimeline, kTimeline.start + 3600s);
  // At start+3600 s, items 0 to 31 exist. The feed keeps the newest kFeedLength of them, newest
  // first, from 0031 down to 0008.
  ASSERT_EQ(feed.items.size(), kFeedLength);
  EXPECT_EQ(feed.items.front().uuid, "demo-city-life-0031");
  EXPECT_EQ(feed.items.back().uuid, "demo-city-life-0008");
  // Item n from 12 onward appears at start + (n−11)·180 s, so item 31 appears at 20·180 s = 3600
  // s, which is 09:00.
  EXPECT_EQ(feed.items.front().publish_time, "2025-06-01T09:00:00+08:00");
  // The first twelve were published before the start, twenty minutes apart.
  EXPECT_EQ(make_item(channel, 11, kTimeline).publish_time, "2025-06-01T07:36:00+08:00");
  // Item 11 is 24 minutes before the start, and eleven steps of 20 minutes back from 07:36 give
  // 03:56 for item 0.
  EXPECT_EQ(make_item(channel, 0, kTimeline).publish_time, "2025-06-01T03:56:00+08:00");
  // Items after the first twelve take up the later stories, shared across channels.
  std::set<std::string> drawn_by;
  // Items 12 to 17 of each channel are scanned, and the designer of each one that links the first
  // later story is collected. At least three distinct designers show that the story is shared
  // across channels.
  for (const Channel& each : channels()) {
    for (uint32_t number = kFirstItems; number < kFirstItems + 6; ++number) {
      const ChannelItem item = make_item(each, number, kTimeline);
      if (item.news_url == "/news/" + std::string(later_stories()[0].slug)) {
        drawn_by.insert(*item.designer);
      }
    }
  }
  EXPECT_GE(drawn_by.size(), 3u);
}

TEST(DemoFeeds, EntityTagsChangeWithTheContentAndTheStart) {
  const Channel& channel = channels()[0];
  const auto tag = feed_etag(channel, kTimeline, kTimeline.start);
  // The tag holds within one 180 s step and changes at the next item. It also changes with the
  // channel, and when the start moves 60 s even at the same item count.
  EXPECT_EQ(feed_etag(channel, kTimeline, kTimeline.start + 179s), tag);
  EXPECT_NE(feed_etag(channel, kTimeline, kTimeline.start + 180s), tag);
  EXPECT_NE(feed_etag(channels()[1], kTimeline, kTimeline.start), tag);
  Timeline restarted = kTimeline;
  restarted.start += 60s;
  EXPECT_NE(feed_etag(channel, restarted, restarted.start), tag);
}

TEST(DemoFeeds, Routes) {
  struct Case {
    const char* path;
    std::optional<Route::Kind> kind;
    const char* channel = "";
    uint32_t number = 0;
  };
  using K = Route::Kind;
  // Each case gives the path, the kind it should route to (nullopt when refused), and the channel
  // id and number the route should carry. These default to "" and 0.
  const Case cases[] = {
      {"/feeds/finance-daily.json", K::feed, "finance-daily"},
      {"/channel/finance-daily", K::feed, "finance-daily"},
      {"/vip/feeds/vip-market.json", K::feed, "vip-market"},
      {"/vip/channel/vip-market", K::feed, "vip-market"},
      {"/img/city-life/4.webp", K::picture, "city-life", 4},
      {"/depth/city-life/13.png", K::depth, "city-life", 13},
      {"/vip/img/vip-market/1.png", K::picture, "vip-market", 1},
      {"/thumbs/vip-market/9.webp", K::thumb, "vip-market", 9},
      {"/icons/nature-earth.png", K::icon, "nature-earth"},
      {"/news/quantum-chip", K::news},
      // A VIP channel only under /vip, the others only outside it; files in their own format.
      {"/feeds/vip-market.json", std::nullopt},
      {"/vip/feeds/finance-daily.json", std::nullopt},
      {"/vip/img/city-life/4.webp", std::nullopt},
      {"/img/vip-market/0.webp", std::nullopt},
      {"/img/city-life/4.png", std::nullopt},
      {"/img/city-life/04.webp", std::nullopt},
      {"/img/city-life/+4.webp", std::nullopt},
      {"/img/city-life/4.webp/", std::nullopt},
      {"/vip/icons/vip-market.png", std::nullopt},
      {"/vip/news/quantum-chip", std::nullopt},
      {"/feeds/thumb.json", std::nullopt},
      {"/feeds/finance-daily", std::nullopt},
      {"/img/nowhere/4.webp", std::nullopt},
      {"/news/nowhere", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto route = parse_route(c.path);
    // A refused path must give no route, and an accepted one must give a route.
    ASSERT_EQ(route.has_value(), c.kind.has_value()) << c.path;
    if (!route) continue;
    EXPECT_EQ(route->kind, *c.kind) << c.path;
    // A news route carries a story rather than a channel, so only the slug is checked.
    if (*c.kind == K::news) {
      EXPECT_EQ(route->story->slug, "quantum-chip");
      continue;
    }
    EXPECT_EQ(route->channel->id, c.channel) << c.path;
    EXPECT_EQ(route->number, c.number) << c.path;
  }
  // Every item's own addresses route back to it.
  for (const Channel& channel : channels()) {
    // The image, depth and news addresses of item 5 must all parse for every channel.
    const ChannelItem item = make_item(channel, 5, kTimeline);
    for (const std::string& path : {item.image_url, *item.depth_url, item.news_url}) {
      EXPECT_TRUE(parse_route(path)) << path;
    }
    // These compare pointers, so the route must name the very Channel object from channels().
    EXPECT_EQ(parse_route(feed_path(channel))->channel, &channel);
    EXPECT_EQ(parse_route(source_path(channel))->channel, &channel);
  }
}

}  // namespace
}  // namespace zarivo::demo
