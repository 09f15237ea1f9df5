// The channel commands against the fake picture service: the catalogue with its retries, feed
// previews and channel descriptions, and moving the current index.

#include "fetcher/channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fetcher/service.h"
#include "fetcher/service_fixture.h"
#include "model/catalogue.h"
#include "model/channel_response.h"
#include "platform/host/headless_app.h"
#include "platform/win32/stand_in.h"
#include "runtime/eventually.h"
#include "support/capture_output.h"
#include "support/platform_files.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using picture_service::Answer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Path of the channel catalogue on the picture endpoints.
constexpr const char* kCatalogue = "/feeds/thumb.json";

// A catalogue group with every kind of address, site-relative where `base` is empty.
ThumbGroup catalogue_group(const std::string& base) {
  ThumbChannel channel;
  channel.uuid = "c1";
  channel.name = "每日新闻";
  channel.favicon = base + "/icons/c1.png";
  channel.feed_url = base + "/channel/c1";
  channel.aspect_ratios = {"16:9"};
  channel.items = {{base + "/thumbs/1.webp", "一"}, {"https://elsewhere/2.webp", "二"}};
  ThumbSource source;
  source.name = "来源";
  source.link = "/about/source";  // links are not addresses the client resolves
  source.favicon = base + "/icons/s.png";
  source.designers = {{"设计师", {channel}}};
  ThumbGroup group;
  group.name = "新闻";
  group.link = "/group";
  group.sources = {source};
  return group;
}

ChannelItem feed_item(int i, const std::string& base) {
  ChannelItem item;
  item.uuid = "i" + std::to_string(i);
  item.news_title = "新闻 " + std::to_string(i);
  item.news_url = base + "/news/" + std::to_string(i);
  item.image_url = base + "/img/" + std::to_string(i) + ".webp";
  item.image_title = "图 " + std::to_string(i);
  return item;
}

ChannelInfo feed_channel(const std::string& base) {
  return ChannelInfo{"c1", "daily", "每日", std::nullopt, base + "/icons/c1.png"};
}

// A feed reply is an object holding the channel and its items; the default empty base leaves every
// address site-relative.
std::string feed_document(int items, const std::string& base = "") {
  ItemList list;
  for (int i = 0; i < items; ++i) list.push_back(feed_item(i, base));
  return R"({"channel":)" + write_channel_info(feed_channel(base)) + R"(,"items":)" +
         write_item_list(list) + "}";
}

class ChannelsTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    use_service_endpoints();
  }

  // A 2 ms first retry wait keeps failing cases quick; the catalogue test that checks the real
  // waits uses the default options.
  static FetchOptions fast() {
    FetchOptions options;
    options.retry.first_wait = std::chrono::milliseconds(2);
    options.request_timeout = testing::kPatience;
    return options;
  }
  // Relative addresses in replies are expected to be resolved against the cdn listener's base.
  std::string base() const { return service->base_url(Listener::cdn); }

  testing::PlatformFiles platform_files_;
  testing::TempDir data_;
  AppState state_;
  host::HeadlessApp app_{data_.path()};
};

TEST_F(ChannelsTest, CatalogueRetriesWithTheRealWaitsAndResolvesAddresses) {
  // A token is set, yet the catalogue request must carry none.
  state_.config.lock()->vip_token = "tok";
  // Two 503 answers come first, then the document below is served.
  service->set_script(kCatalogue, {Answer(503), Answer(503)});
  service->set_document(kCatalogue,
                        R"({"groups":)" + write_thumb_groups({catalogue_group("")}) + "}");
  testing::CaptureOutput output;
  const auto reply = run(fetch_discover_channels(state_));
  ASSERT_TRUE(reply) << reply.error();
  // The reply is the same catalogue with its relative addresses resolved against the cdn base.
  EXPECT_EQ(*reply, write_thumb_groups({catalogue_group(base())}));
  EXPECT_THAT(
      output.out(),
      ElementsAre(
          "请求失败 (尝试 1/2): thumb feed 返回非 200: 503 Service Unavailable，500ms 后重试",
          "请求失败 (尝试 2/2): thumb feed 返回非 200: 503 Service Unavailable，1000ms 后重试"));
  const auto requests = service->requests_to(kCatalogue);
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), std::nullopt);  // never, token or not
    EXPECT_EQ(request.header("User-Agent"), std::string(http::kUserAgent));
  }
  // With the default options, the waits between attempts are at least 500 ms and then 1000 ms.
  EXPECT_GE(requests[1].received - requests[0].received, std::chrono::milliseconds(500));
  EXPECT_GE(requests[2].received - requests[1].received, std::chrono::milliseconds(1000));
}

TEST_F(ChannelsTest, CatalogueFailures) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string error;
  };
  // Three attempts in all: each failing case makes three requests, prints a line for the first two
  // only, and returns the last error.
  const Case cases[] = {
      {"404 three times",
       {Answer(404), Answer(404), Answer(404)},
       "thumb feed 返回非 200: 404 Not Found"},
      {"not a catalogue",
       {Answer(200, "[1]"), Answer(200, "[1]"), Answer(200, "<html>")},
       "解析 thumb feed 失败: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_requests();
    service->set_script(kCatalogue, c.answers);
    testing::CaptureOutput output;
    const auto reply = run(fetch_discover_channels(state_, fast()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(output.out().size(), 2u);
    EXPECT_EQ(service->requests_to(kCatalogue).size(), 3u);
  }

  // With no reachable endpoint, the error starts with the fetch failure text.
  set_service_endpoints({"http://127.0.0.1:1", "http://127.0.0.1:1", ""});
  testing::CaptureOutput output;
  const auto reply = run(fetch_discover_channels(state_, fast()));
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), StartsWith("获取 thumb feed 失败: "));
}

TEST_F(ChannelsTest, CatalogueWithoutGroupsAndOnTheDirectRoute) {
  // A catalogue without groups answers an empty array.
  service->set_document(kCatalogue, "{}");
  EXPECT_EQ(run(fetch_discover_channels(state_, fast())), "[]");
  // The VIP route sends the request to the direct listener instead of the cdn one.
  state_.config.lock()->use_vip_route = true;
  EXPECT_EQ(run(fetch_discover_channels(state_, fast())), "[]");
  const auto requests = service->requests_to(kCatalogue);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].listener, Listener::cdn);
  EXPECT_EQ(requests[1].listener, Listener::direct);
}

TEST_F(ChannelsTest, PreviewAnswersTheFirstThreeItemsResolved) {
  state_.config.lock()->vip_token = "tok";
  service->set_document("/feeds/ten", feed_document(10));
  service->set_document("/feeds/two", feed_document(2));

  // Of ten items only the first three come back, with their addresses resolved.
  auto reply = run(preview_source(state_, "/feeds/ten", fast()));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply,
            write_item_list({feed_item(0, base()), feed_item(1, base()), feed_item(2, base())}));
  // An absolute address is requested unchanged, and a foreign host gets no token.
  reply = run(preview_source(state_, service->url(Listener::other, "/feeds/two"), fast()));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, write_item_list({feed_item(0, base()), feed_item(1, base())}));

  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].listener, Listener::cdn);
  EXPECT_EQ(requests[0].path, "/feeds/ten");
  // The token is sent as a Bearer header only to the service's own cdn listener.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[1].listener, Listener::other);
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
}

// A feed cannot make the page or the wallpaper open a local file of its choosing.
TEST_F(ChannelsTest, PreviewDropsLocalPathsFromTheFeed) {
  ChannelItem served = feed_item(0, "");
  // The served item carries local paths; the reply below equals the item without them.
  served.local_image_path = "/etc/passwd";
  served.local_favicon_path = "C:\\Windows\\win.ini";
  service->set_document("/feeds/p", R"({"channel":)" + write_channel_info(feed_channel("")) +
                                        R"(,"items":)" + write_item_list({served}) + "}");
  auto reply = run(preview_source(state_, "/feeds/p", fast()));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, write_item_list({feed_item(0, base())}));
}

TEST_F(ChannelsTest, ChannelInfoOfAFeedWithoutItems) {
  service->set_document("/feeds/empty", feed_document(0));
  // The channel description is answered even when the feed has no items.
  EXPECT_EQ(run(get_channel_info(state_, "/feeds/empty", fast())),
            write_channel_info(feed_channel(base())));
  EXPECT_EQ(run(preview_source(state_, "/feeds/empty", fast())), "[]");
}

TEST_F(ChannelsTest, FeedFailuresAreTheFetchTexts) {
  testing::CaptureOutput output;
  // This path is served nothing; the three attempts end in the VIP authentication text.
  const auto refused = run(preview_source(state_, "/vip/feeds/x", fast()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "VIP 频道认证失败，请检查 Token 是否有效");
  EXPECT_EQ(service->requests_to("/vip/feeds/x").size(), 3u);

  service->set_document("/feeds/bad", R"({"channel":{"name":"no uuid"},"items":[]})");
  const auto bad = run(get_channel_info(state_, "/feeds/bad", fast()));
  ASSERT_FALSE(bad);
  // A feed whose channel has no uuid fails to parse, and the error names the full request URL.
  EXPECT_THAT(bad.error(), StartsWith("解析响应失败 (" + url("/feeds/bad") + "): "));
}

TEST_F(ChannelsTest, SetCurrentIndex) {
  ItemList items = {feed_item(0, ""), feed_item(1, ""), feed_item(2, "")};
  items[2].local_image_path = (data_ / "gone.jpg").string();
  *state_.item_list.lock() = items;
  testing::CaptureOutput output;

  // 3 is past the end of three items: the call fails and the index stays at 0.
  auto reply = set_current_index(app_, state_, 3);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Index out of bounds");
  EXPECT_EQ(*state_.current_index.lock(), 0u);

  // Not downloaded yet: the desktop stays, the pages hear of it.
  EXPECT_EQ(set_current_index(app_, state_, 1), "null");
  EXPECT_EQ(*state_.current_index.lock(), 1u);
  EXPECT_THAT(app_.events(), ElementsAre(host::EmittedEvent{"data-updated", "\"refresh\""}));

  // A cached picture gone from disk: the index moves, nobody is told.
  reply = set_current_index(app_, state_, 2);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "File not found: " + *items[2].local_image_path);
  EXPECT_EQ(*state_.current_index.lock(), 2u);
  EXPECT_EQ(app_.events().size(), 1u);
  EXPECT_THAT(win32::stand_in::call_log(), IsEmpty());

  // A failing emit is only printed; the command still succeeds.
  app_.set_emit_failure("closed");
  EXPECT_EQ(set_current_index(app_, state_, 0), "null");
  EXPECT_EQ(output.out().back(), "Failed to emit data-updated: closed");

  *state_.item_list.lock() = {};
  // With an empty list, every index is out of bounds.
  EXPECT_EQ(set_current_index(app_, state_, 0).error(), "Index out of bounds");
}

}  // namespace
}  // namespace zarivo
