// The demo service over real HTTP on 127.0.0.1, read with the program's own record readers, image
// decoder and service client.

#include "demo_service/demo_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>

#include "demo_service/demo_fixture.h"
#include "depth/image_decode.h"
#include "fetcher/service.h"
#include "model/catalogue.h"
#include "model/channel_response.h"

namespace zarivo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests that talk to the fixture's demo service with the program's own readers, decoder and
// service client.
class DemoHttpTest : public testing::DemoServiceTest {
 protected:
  void SetUp() override {
    DemoServiceTest::SetUp();
    // The program's service endpoints are pointed at the demo before every test, so the client
    // calls below reach it.
    use_service_endpoints();
  }

  // Reads the catalogue and resolves its addresses against the CDN endpoint. On a read failure it
  // records the error and returns an empty catalogue, so callers see no groups.
  ThumbFeedResponse catalogue() {
    auto read = read_thumb_feed_response(get("/feeds/thumb.json").body);
    EXPECT_TRUE(read) << read.error();
    if (!read) return {};
    resolve_service_urls(read->groups, service->cdn_endpoint());
    return *read;
  }

  // Flattens groups, sources and designers into one list of channels, in catalogue order.
  std::vector<ThumbChannel> catalogue_channels() {
    std::vector<ThumbChannel> found;
    for (const auto& group : catalogue().groups) {
      for (const auto& source : group.sources) {
        for (const auto& designer : source.designers) {
          found.insert(found.end(), designer.channels.begin(), designer.channels.end());
        }
      }
    }
    return found;
  }

  // A feed as the program fetches it: the bearer rule, retries and the record reader.
  ChannelResponse fetch_feed(const std::string& url, const std::string& token) {
    FetchOptions options;
    // The first retry wait is cut to 1 ms, so a retried request does not slow the test.
    options.retry.first_wait = 1ms;
    auto feed = run(fetch_json_with_retry(url, token, options));
    EXPECT_TRUE(feed) << url << ": " << feed.error();
    if (!feed) return {};
    resolve_service_urls(*feed, service->cdn_endpoint());
    return *feed;
  }

  // Decoded whole, then cut down to at most `max_side` pixels a side for the checks.
  image::DecodedImage decode(const http::HttpResponse& response, uint32_t max_side = 480) {
    // The span only views the body's bytes, so it is valid only while response lives.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(response.body.data()),
                                   response.body.size());
    // The signature is read from at most kSignatureLength leading bytes. The min keeps first()
    // from asking a short body for more bytes than it has.
    auto format = image::format_from_signature(
        bytes.first(std::min<size_t>(bytes.size(), image::kSignatureLength)));
    // The result is nested: the outer value holds the error, and the inner one is empty for an
    // unknown format. Both must be set.
    EXPECT_TRUE(format && *format) << response.url;
    if (!format || !*format) return {};
    image::DecodeOptions options;
    // max_side limits the decoded pixels only. source_width still reports the full size, which is
    // why 1920 is checked with a 480 limit.
    options.max_side = max_side;
    auto decoded = image::decode(bytes, **format, options);
    EXPECT_TRUE(decoded) << response.url << ": " << decoded.error();
    return decoded ? std::move(*decoded) : image::DecodedImage{};
  }
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives the number of
// code points. For example, "中a" is 4 bytes and 2 code points.
size_t code_points(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST_F(DemoHttpTest, TheCatalogueListsGroupsOfChannelsOneOfThemVip) {
  const ThumbFeedResponse listed = catalogue();
  EXPECT_GE(listed.groups.size(), 3u);
  const auto channels = catalogue_channels();
  EXPECT_GE(channels.size(), 5u);
  std::set<std::string> uuids, feeds;
  int vip = 0;
  for (const auto& channel : channels) {
    uuids.insert(channel.uuid);
    feeds.insert(channel.feed_url);
    // is_vip adds 0 or 1, so vip counts the VIP channels.
    vip += channel.is_vip;
    EXPECT_THAT(channel.aspect_ratios, ::testing::Contains("16:9")) << channel.uuid;
    // A channel is VIP exactly when its feed address contains "/vip/".
    EXPECT_EQ(channel.feed_url.find("/vip/") != std::string::npos, channel.is_vip);
    EXPECT_THAT(channel.feed_url, StartsWith(service->cdn_endpoint()));
    ASSERT_GE(channel.items.size(), 3u);
    for (const auto& preview : channel.items) {
      const auto thumb = get(preview.thumb_url);
      EXPECT_EQ(thumb.status, 200) << preview.thumb_url;  // previews are public, VIP ones too
      // Thumbnails are 480 wide, within max_side, so none is cut down.
      EXPECT_EQ(decode(thumb).source_width, 480u);
      EXPECT_FALSE(preview.title.empty());
    }
    ASSERT_TRUE(channel.favicon);
    EXPECT_EQ(decode(get(*channel.favicon)).source_width, 64u);
  }
  // The sets drop duplicates, so equal sizes mean every uuid and every feed address is unique.
  EXPECT_EQ(uuids.size(), channels.size());
  EXPECT_EQ(feeds.size(), channels.size());
  EXPECT_EQ(vip, 1);
}

TEST_F(DemoHttpTest, EveryChannelsFeedReadsWithRealisticStoriesAndDesigners) {
  const std::string token = login_token();
  std::set<std::string> designers;
  for (const auto& channel : catalogue_channels()) {
    // Only VIP channels get the token.
    const ChannelResponse feed = fetch_feed(channel.feed_url, channel.is_vip ? token : "");
    EXPECT_EQ(feed.channel.uuid, channel.uuid);
    EXPECT_EQ(feed.channel.favicon, channel.favicon);
    ASSERT_EQ(feed.items.size(), 12u) << channel.uuid;

    std::map<std::string, std::set<std::string>> designers_by_story;
    std::set<std::string> uuids;
    for (size_t i = 0; i < feed.items.size(); ++i) {
      const ChannelItem& item = feed.items[i];
      if (i > 0) {
        // publish_time values are compared as strings. This orders them because they share one
        // layout and offset, e.g. "2025-06-01T08:03:00+08:00".
        EXPECT_GT(*feed.items[i - 1].publish_time, *item.publish_time);  // newest first
      }
      designers_by_story[item.news_url].insert(*item.designer);
      designers.insert(*item.designer);
      uuids.insert(*item.uuid);
      EXPECT_GE(code_points(item.news_title), 30u) << item.news_title;
      EXPECT_LE(code_points(item.news_title), 60u) << item.news_title;
      EXPECT_GE(code_points(item.news_content), 80u);
      EXPECT_GE(item.image_content.size(), 80u);  // the English text about the picture
      EXPECT_THAT(item.image_url, StartsWith(service->cdn_endpoint()));
      EXPECT_EQ(item.image_url.find("/vip/") != std::string::npos, channel.is_vip);
      ASSERT_TRUE(item.depth_url);
      EXPECT_EQ(item.aspect_ratio, "16:9");
      EXPECT_FALSE(item.favicon);  // the channel's icon applies
    }
    EXPECT_EQ(uuids.size(), 12u);
    // The 12 items are 4 stories with 3 designers each (4 × 3 = 12).
    EXPECT_EQ(designers_by_story.size(), 4u);
    for (const auto& [story, drawn_by] : designers_by_story)
      EXPECT_EQ(drawn_by.size(), 3u) << story;

    // A subscription names the channel by its source address; the refresh turns it back into the
    // feed, and the source address itself answers the same document.
    const std::string feed_path = channel.feed_url.substr(service->cdn_endpoint().size());
    // For example, "/vip/feeds/vip-market.json" becomes "/vip/channel/vip-market".
    const std::string source_url = testing::source_address(feed_path);
    EXPECT_THAT(source_url, StartsWith(channel.is_vip ? "/vip/channel/" : "/channel/"));
    // to_feeds_url plus ".json" must give back the exact feed path.
    EXPECT_EQ(to_feeds_url(source_url) + ".json", feed_path);
    http::Headers bearer;
    if (channel.is_vip) bearer = {{"Authorization", "Bearer " + token}};
    // The bearer header is sent only for VIP channels. Public channels are reached without it.
    EXPECT_EQ(get(source_url, bearer).body, get(feed_path, bearer).body);
  }
  // At least 12 distinct designers across all channels.
  EXPECT_GE(designers.size(), 12u);
}

TEST_F(DemoHttpTest, PicturesAndDepthMapsDecodeAt1920x1080) {
  const std::string token = login_token();
  const http::Headers bearer = {{"Authorization", "Bearer " + token}};
  std::set<std::string> pictures;
  // Indexed by the bool webp: [0] counts PNG and [1] counts WebP.
  int formats[2] = {0, 0};
  const auto channels = catalogue_channels();
  for (size_t c = 0; c < channels.size(); ++c) {
    const ThumbChannel& channel = channels[c];
    const ChannelResponse feed = fetch_feed(channel.feed_url, channel.is_vip ? token : "");
    ASSERT_GE(feed.items.size(), 2u);
    // c % 2 picks item 0 or item 1 by channel. With items alternating formats, both formats come
    // up across the channels.
    const ChannelItem& item = feed.items[c % 2];  // items alternate between WebP and PNG
    // The bearer header goes with every request, public pictures included.
    const auto picture = get(item.image_url, bearer);
    ASSERT_EQ(picture.status, 200) << item.image_url;
    const bool webp = item.image_url.ends_with(".webp");
    ++formats[webp];
    EXPECT_EQ(picture.header("Content-Type"), webp ? "image/webp" : "image/png");
    // insert().second is false when the same body was already seen.
    EXPECT_TRUE(pictures.insert(picture.body).second) << "the same picture twice";
    const image::DecodedImage shown = decode(picture);
    EXPECT_EQ(shown.source_width, 1920u);
    EXPECT_EQ(shown.source_height, 1080u);

    const auto depth_file = get(*item.depth_url, bearer);
    ASSERT_EQ(depth_file.status, 200) << *item.depth_url;
    // A depth map comes in the same format as its picture.
    EXPECT_EQ(depth_file.header("Content-Type"), picture.header("Content-Type"));
    const image::DecodedImage depth_map = decode(depth_file);
    EXPECT_EQ(depth_map.source_width, 1920u);
    EXPECT_EQ(depth_map.source_height, 1080u);
    const image::RgbaImage& depth = depth_map.image;
    ASSERT_GT(depth.height, 0u);
    // Grey, far at the top (sky) and near at the bottom (the ground in front).
    auto row_mean = [&](uint32_t y) {
      double sum = 0;
      for (uint32_t x = 0; x < depth.width; ++x) {
        // Pixels are RGBA, 4 bytes each, row after row. The size_t product keeps width × y from
        // overflowing 32 bits.
        const uint8_t* p = &depth.pixels[4 * (size_t{depth.width} * y + x)];
        // A grey pixel: its channels may differ by at most 2 in total.
        EXPECT_LE(std::abs(p[0] - p[1]) + std::abs(p[1] - p[2]), 2);
        sum += p[0];
      }
      return sum / depth.width;
    };
    // The top row must average below 40 and the bottom row above 220, so far is dark and near is
    // bright.
    EXPECT_LT(row_mean(0), 40);
    EXPECT_GT(row_mean(depth.height - 1), 220);
  }
  EXPECT_GT(formats[0], 0);
  EXPECT_GT(formats[1], 0);
}

TEST_F(DemoHttpTest, FeedsAnswer304UntilTheClockBringsANewItem) {
  const std::string path = "/feeds/finance-daily.json";
  const auto first = get(path);
  ASSERT_EQ(first.status, 200);
  const std::string etag(first.header("ETag").value_or(""));
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(get(path, {{"If-None-Match", etag}}).status, 304);
  // The channel's source address answers 304 to the same ETag, so both forms share one tag.
  EXPECT_EQ(get("/channel/finance-daily", {{"If-None-Match", etag}}).status, 304);

  // At 179 s the feed is still unchanged, and item 12's picture answers 404.
  advance(kInterval - 1s);
  EXPECT_EQ(get(path, {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(get("/img/finance-daily/12.webp").status, 404);  // not published yet

  // At exactly kInterval (180 s) the new item appears, published at kStart plus 180 s, i.e.
  // 08:03:00.
  advance(1s);
  const auto changed = get(path, {{"If-None-Match", etag}});
  ASSERT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("ETag").value_or(etag), etag);
  const auto before = read_channel_response(first.body);
  const auto after = read_channel_response(changed.body);
  ASSERT_TRUE(before && after);
  ASSERT_EQ(after->items.size(), 13u);
  const ChannelItem& fresh = after->items.front();
  EXPECT_EQ(fresh.uuid, "demo-finance-daily-0012");
  EXPECT_EQ(fresh.publish_time, "2025-06-01T08:03:00+08:00");
  EXPECT_GT(*fresh.publish_time, *before->items.front().publish_time);
  // The older items follow the new one unchanged and in the same order.
  EXPECT_EQ(std::vector(after->items.begin() + 1, after->items.end()), before->items);
  EXPECT_EQ(get(fresh.image_url).status, 200);

  // Every channel gains one; a feed keeps its newest 24 items.
  EXPECT_EQ(read_channel_response(get("/feeds/nature-earth.json").body)->items.size(), 13u);
  // One interval has passed, giving 13 items, and 30 more would make 43. Only the newest 24 are
  // kept.
  advance(kInterval * 30);
  EXPECT_EQ(read_channel_response(get(path).body)->items.size(), 24u);

  const auto catalogue = get("/feeds/thumb.json");
  const std::string catalogue_tag(catalogue.header("ETag").value_or(""));
  ASSERT_FALSE(catalogue_tag.empty());
  // The catalogue also answers 304 to its own ETag.
  EXPECT_EQ(get("/feeds/thumb.json", {{"If-None-Match", catalogue_tag}}).status, 304);
}

TEST_F(DemoHttpTest, TheDemoAccountLogsInAndItsTokenOpensVipContent) {
  // The account is the one the settings lines name.
  std::map<std::string, std::string> settings;
  for (const std::string& line : service->settings_lines()) {
    // Each settings line is split at its first '='.
    settings[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  EXPECT_EQ(settings["ZARIVO_DEMO_CLIENT_ID"], service->account().client_id);
  EXPECT_EQ(settings["ZARIVO_DEMO_PHONE"], service->account().phone);
  EXPECT_THAT(service->account().client_id, ::testing::MatchesRegex("[1-9][0-9]{7}"));
  EXPECT_THAT(service->account().phone, ::testing::MatchesRegex("1[3-9][0-9]{9}"));

  const std::string vip_feed = "/vip/feeds/vip-market.json";
  // Without a token, the VIP feed, image and verify address all answer 401.
  EXPECT_EQ(get(vip_feed).status, 401);
  EXPECT_EQ(get("/vip/img/vip-market/0.webp").status, 401);
  EXPECT_EQ(get("/vip/verify.json?_=1").status, 401);

  const std::string token = login_token();
  EXPECT_GE(token.size(), 32u);
  const http::Headers bearer = {{"Authorization", "Bearer " + token}};
  EXPECT_EQ(get("/vip/verify.json?_=1748736000000", bearer).status, 200);
  EXPECT_EQ(get(vip_feed, bearer).status, 200);
  EXPECT_EQ(get("/vip/img/vip-market/0.webp", bearer).status, 200);
  EXPECT_EQ(get("/vip/channel/vip-market", bearer).status, 200);
  // The direct endpoint accepts the same token as the CDN one.
  EXPECT_EQ(get(service->direct_endpoint() + vip_feed, bearer).status, 200);
  // An altered token is refused with 401.
  EXPECT_EQ(get("/vip/verify.json", {{"Authorization", "Bearer not-" + token}}).status, 401);

  // A wrong phone number still gets an answer, but its body says "ok":false.
  auto wrong = run(client.post(service->cdn_endpoint() + "/admin/api/user/login",
                               {{"Content-Type", "application/json"}},
                               R"({"client_id":")" + service->account().client_id +
                                   R"(","device":"windows_client","phone":"13000000000"})"));
  ASSERT_TRUE(wrong);
  EXPECT_THAT(wrong->body, HasSubstr("\"ok\":false"));
}

TEST_F(DemoHttpTest, PathsOutsideTheirPlaceAnswer404) {
  const std::string token = login_token();
  const http::Headers bearer = {{"Authorization", "Bearer " + token}};
  // Content asked for outside its own tree, or items, channels and files that do not exist, answer
  // 404 even with a valid token.
  for (const char* path :
       {"/feeds/vip-market.json", "/vip/feeds/finance-daily.json", "/img/finance-daily/3.webp",
        "/img/finance-daily/03.png", "/img/vip-market/0.webp", "/feeds/nowhere.json",
        "/news/nowhere", "/vip/icons/vip-market.png", "/thumbs/city-life/99.webp"}) {
    EXPECT_EQ(get(path, bearer).status, 404) << path;
  }
}

TEST_F(DemoHttpTest, TheSiteServesTheAboutPagesAndNewsPages) {
  const std::string about = service->site_url() + "/client/desktop/about";
  auto tabs = read_about_manifest(get(about + "/about.json").body);
  ASSERT_TRUE(tabs) << tabs.error();
  ASSERT_GE(tabs->size(), 2u);
  // The about manifest lists two or three tabs, and the first one is about.md.
  ASSERT_LE(tabs->size(), 3u);
  EXPECT_EQ(tabs->front().file, "about.md");
  for (const AboutTab& tab : *tabs) {
    const auto page = get(about + "/" + tab.file);
    EXPECT_EQ(page.status, 200) << tab.file;
    EXPECT_THAT(page.header("Content-Type").value_or(""), StartsWith("text/markdown"));
    EXPECT_THAT(page.body, StartsWith("# "));
  }
  // The about page contains the site's own address.
  EXPECT_THAT(get(about + "/about.md").body, HasSubstr(service->site_url()));

  // The update manifest lies on the update site, over HTTPS only (demo_update_test.cpp).
  EXPECT_EQ(get(service->site_url() + "/client/desktop/update.json").status, 404);

  const ChannelResponse feed = fetch_feed(service->cdn_endpoint() + "/feeds/city-life.json", "");
  ASSERT_FALSE(feed.items.empty());
  const auto news = get(feed.items[0].news_url);
  EXPECT_EQ(news.status, 200);
  // The news page of an item carries its title as the page heading.
  EXPECT_THAT(news.body, HasSubstr("<h1>" + feed.items[0].news_title + "</h1>"));
}

}  // namespace
}  // namespace zarivo
