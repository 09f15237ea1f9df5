// The service rules: endpoints and base, bearer rule, address operations, retries and the feed
// fetch, against the fake picture service on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fetcher/service.h"
#include "fetcher/service_fixture.h"
#include "fetcher/url.h"
#include "runtime/eventually.h"
#include "support/capture_output.h"

namespace zarivo {
namespace {

using picture_service::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A channel document with one item whose favicon, news and image addresses all start with '/', so
// the resolve test can see the base put in front of them; the channel uuid "c" is what the fetch
// tests check on arrival.
constexpr const char* kFeed =
    R"({"channel":{"uuid":"c","name":"n","favicon":"/icons/c.png"},"items":[{"uuid":"i1","news_title":"t","news_content":"c","news_url":"/news/1","image_url":"/img/a.webp","image_title":"it","image_content":"ic"}]})";

class ServiceRulesTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Runs after the base SetUp because the service, and so its listener addresses, only exists
    // once that has started.
    use_service_endpoints();
  }
  // Shortens the first retry wait to 5 ms; the retry test shows the waits then doubling, 5 ms and
  // then 10 ms.
  FetchOptions fast() {
    FetchOptions options;
    options.retry.first_wait = std::chrono::milliseconds(5);
    options.request_timeout = testing::kPatience;
    return options;
  }
};

// Only the first "/channel/" segment becomes "/feeds/" ("a/channel/b/channel/c" keeps the second),
// and trailing slashes go even when nothing is replaced. A VIP address needs "vip" as a whole path
// segment, so "/vipchannel/" and a "vip." host do not count.
TEST(AddressRules, FeedsUrlsAndVipUrls) {
  const std::pair<const char*, const char*> feeds[] = {
      {"https://h/channel/abc/", "https://h/feeds/abc"},
      {"https://h/vip/channel/abc", "https://h/vip/feeds/abc"},
      {"/channel/abc", "/feeds/abc"},
      {"https://h/other/x//", "https://h/other/x"},
      {"https://h/a/channel/b/channel/c", "https://h/a/feeds/b/channel/c"},
  };
  for (const auto& [in, out] : feeds) EXPECT_EQ(to_feeds_url(in), out) << in;
  EXPECT_TRUE(is_vip_url("https://h/vip/channel/x"));
  EXPECT_FALSE(is_vip_url("https://h/vipchannel/x"));
  EXPECT_FALSE(is_vip_url("https://vip.h/x"));
}

TEST(AddressRules, OriginsAndPathSegments) {
  // Scheme and host are lowercased, a missing port is filled in from the scheme (443 for https, 80
  // for http), IPv6 brackets are kept, and path, query and fragment are dropped; relative, plain
  // text and empty input give an error.
  const std::pair<const char*, url::Origin> origins[] = {
      {"HTTPS://Cdn.Example.com/feeds/a.json", {"https", "cdn.example.com", "443"}},
      {"http://127.0.0.1:8080", {"http", "127.0.0.1", "8080"}},
      {"http://[::1]/x?y#z", {"http", "[::1]", "80"}},
  };
  for (const auto& [address, origin] : origins) {
    auto parsed = url::origin_of(address);
    ASSERT_TRUE(parsed) << address << ": " << parsed.error();
    EXPECT_EQ(*parsed, origin) << address;
  }
  for (const char* bad : {"not a url", "/feeds/a.json", ""}) {
    EXPECT_FALSE(url::origin_of(bad)) << bad;
  }
  // Each UTF-8 byte, the space, '/' and '?' are percent-escaped, while letters, digits and "-_.~"
  // pass through unchanged.
  EXPECT_EQ(url::path_segment("关于 我们/v1?.md"),
            "%E5%85%B3%E4%BA%8E%20%E6%88%91%E4%BB%AC%2Fv1%3F.md");
  EXPECT_EQ(url::path_segment("about-us_v1.2~x.md"), "about-us_v1.2~x.md");
  // Only the view is escaped, never what follows it.
  const std::string_view file = "关于我们.md";
  EXPECT_EQ(url::path_segment(file.substr(0, 0)), "");
  EXPECT_EQ(url::path_segment(file.substr(6, 0)), "");
  // Each of these characters is three UTF-8 bytes, so the first three bytes are exactly "关" and
  // give three escapes; the empty views at 0 and 6 must give "".
  EXPECT_EQ(url::path_segment(file.substr(0, 3)), "%E5%85%B3");
}

TEST(AddressRules, ResolveOnlyRootRelativeValues) {
  auto document = read_channel_response(kFeed);
  ASSERT_TRUE(document);
  document->items[0].favicon = "img/rel.png";
  document->items[0].local_image_path = "/local/never-touched.png";
  // Only values starting with '/' gain the base, so "img/rel.png" stays relative. local_image_path
  // is left alone even though it starts with '/', and the unset depth_url stays empty.
  resolve_service_urls(*document, "https://base");
  EXPECT_EQ(document->channel.favicon, "https://base/icons/c.png");
  const ChannelItem& item = document->items[0];
  EXPECT_EQ(item.image_url, "https://base/img/a.webp");
  EXPECT_EQ(item.news_url, "https://base/news/1");
  EXPECT_EQ(item.depth_url, std::nullopt);
  EXPECT_EQ(item.favicon, "img/rel.png");
  EXPECT_EQ(item.local_image_path, "/local/never-touched.png");

  auto catalogue = read_thumb_feed_response(
      R"({"groups":[{"name":"g","link":"/g","sources":[{"name":"s","link":"/s","favicon":"/f.png","designers":[{"name":"d","channels":[{"uuid":"u","name":"c","feed_url":"/feeds/u","favicon":"","items":[{"thumb_url":"/t.jpg"},{"thumb_url":"https://x/t.jpg"}]}]}]}]}]})");
  ASSERT_TRUE(catalogue);
  // Group and source links stay root-relative while the favicons, feed_url and thumb_url gain the
  // base; an empty favicon stays empty and an absolute thumb is unchanged.
  resolve_service_urls(catalogue->groups, "https://base");
  const ThumbSource& source = catalogue->groups[0].sources[0];
  EXPECT_EQ(catalogue->groups[0].link, "/g");
  EXPECT_EQ(source.link, "/s");
  EXPECT_EQ(source.favicon, "https://base/f.png");
  const ThumbChannel& channel = source.designers[0].channels[0];
  EXPECT_EQ(channel.feed_url, "https://base/feeds/u");
  EXPECT_EQ(channel.favicon, "");
  EXPECT_EQ(channel.items[0].thumb_url, "https://base/t.jpg");
  EXPECT_EQ(channel.items[1].thumb_url, "https://x/t.jpg");
}

// The wait for attempt n is 500 ms doubled n-1 times, e.g. attempt 3 gives 500·2·2 = 2000. A huge
// attempt number must still give a positive wait, so the doubling saturates rather than
// overflowing.
TEST(RetryRule, WaitsDoubleAndSaturate) {
  EXPECT_EQ(retry_wait(kFetchRetries, 1).count(), 500);
  EXPECT_EQ(retry_wait(kFetchRetries, 2).count(), 1000);
  EXPECT_EQ(retry_wait(kDownloadRetries, 3).count(), 2000);
  EXPECT_EQ(kFetchRetries.limit, 2u);
  EXPECT_EQ(kDownloadRetries.limit, 3u);
  EXPECT_GT(retry_wait(kFetchRetries, 4000000000u).count(), 0);
}

// With the default config the base is the cdn listener, and with use_vip_route it is the direct
// one. A bearer header needs a non-empty token and an address on one of the two service endpoints,
// whatever its path.
TEST_F(ServiceRulesTest, BaseAndBearerRule) {
  AppConfig config;
  EXPECT_EQ(service_base_url(config), service->base_url(Listener::cdn));
  config.use_vip_route = true;
  EXPECT_EQ(service_base_url(config), service->base_url(Listener::direct));
  EXPECT_THAT(bearer_headers(url("/vip/feeds/x.json"), "tok"),
              ElementsAre(std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));
  EXPECT_FALSE(bearer_headers(url("/x", Listener::direct), "tok").empty());
  EXPECT_TRUE(bearer_headers(url("/x", Listener::other), "tok").empty());
  EXPECT_TRUE(bearer_headers(url("/x"), "").empty());
  // Same host, but not the listener's origin, since https implies port 443.
  EXPECT_TRUE(bearer_headers("https://127.0.0.1/x", "tok").empty());  // another port
  EXPECT_TRUE(bearer_headers("not a url", "tok").empty());
}

TEST_F(ServiceRulesTest, RetriesUntilTheDocumentArrives) {
  testing::CaptureOutput output;
  service->set_document("/feeds/a.json", kFeed);
  // Two scripted 503s come before the document, so with a retry limit of 2 the third attempt
  // succeeds, and each failure logs its attempt out of 2 and the doubled wait.
  service->set_script("/feeds/a.json", {Answer(503), Answer(503)});
  const std::string address = url("/feeds/a.json");
  auto document = run(fetch_json_with_retry(address, "", fast()));
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(document->channel.uuid, "c");
  EXPECT_THAT(output.out(),
              ElementsAre("请求失败 (尝试 1/2): 请求返回非 200 状态: 503 Service Unavailable (" +
                              address + ")，5ms 后重试",
                          "请求失败 (尝试 2/2): 请求返回非 200 状态: 503 Service Unavailable (" +
                              address + ")，10ms 后重试"));
}

// Without fast() the default waits apply, so two retries take at least 500 + 1000 ms.
TEST_F(ServiceRulesTest, RealRetryWaits) {
  testing::CaptureOutput output;
  service->set_document("/feeds/a.json", kFeed);
  service->set_script("/feeds/a.json", {Answer(503), Answer(503)});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(fetch_json_with_retry(url("/feeds/a.json"), "")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  ASSERT_EQ(output.out().size(), 2u);
  EXPECT_THAT(output.out()[0], HasSubstr("(尝试 1/2)"));
  EXPECT_THAT(output.out()[0], ::testing::EndsWith("，500ms 后重试"));
  EXPECT_THAT(output.out()[1], ::testing::EndsWith("，1000ms 后重试"));
}

TEST_F(ServiceRulesTest, FailureTexts) {
  testing::CaptureOutput output;
  service->set_document("/html.json", "<html>portal</html>", "", "text/html");
  service->set_document("/vip/feeds/v.json", kFeed);
  service->set_document("/tagged.json", kFeed, "\"v1\"");
  struct Case {
    std::string address;
    std::string error;
    size_t requests;
  };
  // Each kind of failure, whether VIP refusal, an HTML body or a 404, is tried 3 times: the first
  // request plus the 2 retries.
  const Case cases[] = {
      {url("/vip/feeds/v.json"), "VIP 频道认证失败，请检查 Token 是否有效", 3},
      {url("/html.json"), "解析响应失败 (" + url("/html.json") + "): error decoding response body",
       3},
      {url("/missing.json"), "请求返回非 200 状态: 404 Not Found (" + url("/missing.json") + ")",
       3},
  };
  for (const auto& c : cases) {
    // Clears the log so that each case counts only its own requests.
    service->clear_requests();
    auto document = run(fetch_json_with_retry(c.address, "", fast()));
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error(), c.error);
    EXPECT_EQ(service->requests().size(), c.requests) << c.address;
  }
  // Nothing listens on port 1, so this is a transport failure, and its text carries the address.
  auto unreachable = run(fetch_json_with_retry("http://127.0.0.1:1/x.json", "", fast()));
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error(), StartsWith("请求失败 (http://127.0.0.1:1/x.json): "));
}

TEST_F(ServiceRulesTest, TokenGoesToBothEndpointsAndNowhereElse) {
  service->add_token("tok");
  service->set_document("/vip/feeds/v.json", kFeed);  // every listener serves the same content
  ASSERT_TRUE(run(fetch_json_with_retry(url("/vip/feeds/v.json"), "tok", fast())));
  ASSERT_TRUE(
      run(fetch_json_with_retry(url("/vip/feeds/v.json", Listener::direct), "tok", fast())));
  service->set_document("/feeds/plain.json", kFeed);
  ASSERT_TRUE(run(fetch_json_with_retry(url("/feeds/plain.json", Listener::other), "tok", fast())));
  ASSERT_TRUE(run(fetch_json_with_retry(url("/feeds/plain.json"), "", fast())));
  const auto requests = service->requests();
  // Exactly four requests means that every fetch succeeded on its first try: the token went to the
  // cdn and direct endpoints, but not to the maker's site, and nothing was sent when the token was
  // empty.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[2].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[3].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(http::kUserAgent));
}

}  // namespace
}  // namespace zarivo
