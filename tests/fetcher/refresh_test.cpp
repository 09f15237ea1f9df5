// The refresh over real loopback HTTP with a real cache database and data folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/folder_lock.h"
#include "fetcher/pipeline_fixture.h"
#include "support/open_descriptors.h"

namespace zarivo {
namespace {

using picture_service::Answer;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::feed;
using ::testing::HasSubstr;
using testing::item_json;
using testing::put;
using testing::slurp;

class RefreshTest : public testing::PipelineTest {
 protected:
  std::vector<std::string> uuids(const ItemList& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item.uuid.value_or("-"));
    return result;
  }
  std::vector<host::EmittedEvent> events_named(const std::string& name) {
    std::vector<host::EmittedEvent> found;
    for (const auto& event : app.events()) {
      if (event.event == name) found.push_back(event);
    }
    return found;
  }
};

TEST_F(RefreshTest, NoSourcesRebuildsAnEmptyListThenReloads) {
  auto items = refresh();
  ASSERT_TRUE(items) << items.error();
  EXPECT_TRUE(items->empty());
  EXPECT_EQ(slurp(data_ / "items.json"), "[]");
  EXPECT_THAT(output.out(), Contains("Rebuilding unified cache..."));
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(events_named("source-fetch-status").empty());
  EXPECT_THAT(events_named("data-updated"),
              ElementsAre(host::EmittedEvent{"data-updated", "\"refresh\""}));

  ASSERT_TRUE(refresh());
  EXPECT_THAT(output.out(), Contains("Loading from existing unified cache."));
}

// A changed feed is stored under the data folder's lock: while another process holds it, the
// feed that arrived waits to become the cached file.
TEST_F(RefreshTest, AFeedIsStoredUnderTheDataFoldersLock) {
  service->set_document("/feeds/locked.json", feed("L", {item_json("l", "2026-12-01")}));
  add_source("L", "/channel/locked");
  const auto cached_files = [&] {
    size_t files = 0;
    std::error_code none;
    for (std::filesystem::recursive_directory_iterator it(data_ / "cache", none), end;
         !none && it != end; it.increment(none)) {
      files += it->is_regular_file();
    }
    return files;
  };
  std::future<Result<ItemList>> refreshed;
  {
    auto held = FolderLock::take(data_.path());
    ASSERT_TRUE(held) << held.error();
    refreshed = asio::co_spawn(runtime.context(), refresh_items(app, state, false, options),
                               asio::use_future);
    ASSERT_TRUE(testing::eventually(
        [&] { return testing::descriptors_open_on(FolderLock::file_of(data_.path())) == 2; }));
    EXPECT_EQ(cached_files(), 0u);
  }
  ASSERT_EQ(refreshed.wait_for(testing::kPatience), std::future_status::ready);
  auto items = refreshed.get();
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(items->size(), 1u);
  EXPECT_EQ(cached_files(), 1u);
  EXPECT_THAT(output.out(), Contains("Feed 更新: L (etag: )"));
  wait_for_downloads();
}

TEST_F(RefreshTest, MergesSortsDedupesAndResolves) {
  service->set_document(
      "/feeds/a.json",
      feed("A",
           {item_json("x", "2026-12-01", R"("favicon":null)"), item_json("dup", "2026-12-03"),
            item_json("", ""),
            item_json("late", "2026-12-05", R"("favicon":"https://own/icon.png")")},
           R"(,"favicon":"/icons/a.png")"),
      "\"a1\"");
  service->set_document("/feeds/b.json",
                        feed("B", {item_json("dup", "2026-12-03"), item_json("y", "2026-12-03"),
                                   item_json("z", "")}));
  add_source("A", "/channel/a/");
  add_source("B", service->url(Listener::direct, "/channel/b"));
  add_source("C", "/channel/disabled", false);

  auto items = refresh();
  ASSERT_TRUE(items) << items.error();
  // Newest first; equal times keep source then document order; the later "dup" is gone; items
  // without a time come last.
  EXPECT_THAT(uuids(*items), ElementsAre("late", "dup", "y", "x", "-", "z"));
  const std::string base = service->base_url(Listener::cdn);
  const ChannelItem& x = (*items)[3];
  EXPECT_EQ(x.favicon, base + "/icons/a.png");  // the channel's, made absolute
  EXPECT_EQ(x.image_url, base + "/img/x.png");
  EXPECT_EQ((*items)[0].favicon, "https://own/icon.png");
  EXPECT_EQ((*items)[5].favicon, std::nullopt);
  EXPECT_EQ(*load_items_file(data_.path()), *items);
  EXPECT_EQ(live_items(), *items);
  EXPECT_THAT(output.out(), Contains("Feed 更新: A (etag: \"a1\")"));
  EXPECT_THAT(output.out(), Contains("Feed 更新: B (etag: )"));
  EXPECT_EQ(service->requests_to("/feeds/disabled.json").size(), 0u);
}

TEST_F(RefreshTest, ConditionalRequestsAndReload) {
  service->set_document("/feeds/a.json", feed("A", {item_json("1", "2"), item_json("2", "1")}),
                        "\"v1\"");
  service->set_document("/feeds/b.json", feed("B", {item_json("3", "0")}));  // no entity tag
  add_source("A", "/channel/a");
  add_source("B", "/channel/b");
  ASSERT_TRUE(refresh());
  *state.current_index.lock() = 2;
  service->clear_requests();

  // The second run: A answers 304 for its tag; B has no tag and answers 200 with the same body.
  auto again = refresh();
  ASSERT_TRUE(again);
  const auto a = service->requests_to("/feeds/a.json");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(service->requests_to("/feeds/b.json")[0].header("If-None-Match"), std::nullopt);

  // With every feed unchanged and "items.json" newer than the cached feeds, the list is reloaded
  // and the index inside it stays.
  service->set_document("/feeds/b.json", feed("B", {item_json("3", "0")}), "\"b1\"");
  ASSERT_TRUE(refresh());
  service->clear_requests();
  std::filesystem::last_write_time(
      data_ / "items.json", std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(refresh());
  EXPECT_EQ(lines_starting("Loading from existing unified cache.").size(), 1u);
  EXPECT_EQ(live_index(), 2u);
  EXPECT_EQ(service->requests_to("/feeds/b.json")[0].header("If-None-Match"), "\"b1\"");
}

TEST_F(RefreshTest, BearerOnlyToTheService) {
  state.config.lock()->vip_token = "tok";
  const std::string body = feed("x", {});
  service->set_document("/feeds/a.json", body);
  add_source("site", "/channel/a");
  add_source("direct", service->url(Listener::direct, "/channel/a"));
  add_source("other", service->url(Listener::other, "/channel/a"));
  ASSERT_TRUE(refresh());
  const auto requests = service->requests_to("/feeds/a.json");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[2].header("Authorization"), std::nullopt);
}

TEST_F(RefreshTest, SkippedVipSourceCountsAsSuccessAndFailuresAreReported) {
  service->set_document("/feeds/ok.json", feed("ok", {item_json("1", "1")}));
  service->set_script("/feeds/bad.json", {Answer(500), Answer(500), Answer(500)});
  add_source("vip", "/vip/channel/v");
  add_source("ok", "/channel/ok");
  add_source("bad", "/channel/bad");
  auto items = refresh();
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1u);
  EXPECT_TRUE(service->requests_to("/vip/feeds/v.json").empty());
  EXPECT_EQ(service->requests_to("/feeds/bad.json").size(), 3u);
  EXPECT_THAT(
      events_named("source-fetch-status"),
      ElementsAre(host::EmittedEvent{"source-fetch-status", "\"[后台] 2/3 个订阅源更新成功\""}));
  EXPECT_THAT(lines_starting("Failed to fetch source "),
              ElementsAre("Failed to fetch source source bad: feed 返回非 200 状态: 500 Internal "
                          "Server Error (" +
                          service->url(Listener::cdn, "/feeds/bad.json") + ")"));
  EXPECT_EQ(lines_starting("请求失败 (尝试 1/2): feed 返回非 200 状态: 500").size(), 1u);
  EXPECT_EQ(lines_starting("请求失败 (尝试 2/2): feed 返回非 200 状态: 500").size(), 1u);
}

TEST_F(RefreshTest, FailureTextsOfOneSource) {
  add_source("vip", "/vip/channel/v");
  state.config.lock()->vip_token = "not-known";
  auto items = refresh();
  ASSERT_TRUE(items);
  EXPECT_THAT(lines_starting("Failed to fetch source "),
              ElementsAre("Failed to fetch source source vip: VIP 频道认证失败 (" +
                          service->url(Listener::cdn, "/vip/feeds/v.json") + ")"));
  state.config.lock()->sources = {{"gone", "http://127.0.0.1:1/channel/x", "gone", true}};
  ASSERT_TRUE(refresh());
  EXPECT_EQ(lines_starting("Failed to fetch source source vip").size(), 1u);
  EXPECT_EQ(lines_starting(
                "Failed to fetch source gone: 获取 feed 失败 (http://127.0.0.1:1/feeds/x.json): ")
                .size(),
            1u);
}

TEST_F(RefreshTest, IndexRules) {
  struct Case {
    const char* strategy;
    bool force;         // rebuild (true) or reload (false)
    uint64_t index;     // before
    uint64_t expected;  // after, with a list of 3 items
  };
  const Case cases[] = {
      {"least_shown", true, 1, 1}, {"least_shown", true, 7, 2},  {"random", true, 1, 0},
      {"sequential", true, 2, 0},  {"least_shown", false, 1, 1}, {"least_shown", false, 9, 2},
      {"random", false, 2, 2},     {"random", false, 3, 0},      {"", false, 5, 0},
  };
  service->set_document("/feeds/a.json",
                        feed("A", {item_json("1", "3"), item_json("2", "2"), item_json("3", "1")}),
                        "\"t\"");
  add_source("A", "/channel/a");
  ASSERT_TRUE(refresh());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + (c.force ? " rebuild " : " reload ") +
                 std::to_string(c.index));
    state.config.lock()->switch_strategy = c.strategy;
    *state.current_index.lock() = c.index;
    std::filesystem::last_write_time(
        data_ / "items.json",
        std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    ASSERT_TRUE(refresh(c.force));
    EXPECT_EQ(live_index(), c.expected);
  }
}

TEST_F(RefreshTest, RebuildLinksCachedFilesAndWallpaperFollowsUnderOtherStrategies) {
  service->set_document("/feeds/a.json", feed("A", {item_json("p", "1")}));
  service->set_file("/img/p.png", picture_service::sample_png(2, 2), "image/png");
  state.config.lock()->switch_strategy = "sequential";
  add_source("A", "/channel/a");
  ASSERT_TRUE(refresh());  // the first run downloads the picture in the background
  ASSERT_TRUE(live_items()[0].local_image_path);
  ASSERT_TRUE(refresh(true));  // the rebuild finds it in the cache
  const auto path = live_items()[0].local_image_path;
  ASSERT_TRUE(path);
  EXPECT_EQ(*load_items_file(data_.path()), live_items());
  EXPECT_THAT(output.out(), Contains("Successfully set wallpaper from path"));
}

// A captive portal answering 200 with its own page must not replace the cached feed.
TEST_F(RefreshTest, BodyThatIsNoFeedFailsTheSourceAndKeepsTheCachedFeed) {
  service->set_document("/feeds/a.json", feed("A", {item_json("1", "1")}), "\"good\"");
  add_source("A", "/channel/a");
  ASSERT_TRUE(refresh());
  service->set_document("/feeds/a.json", "<html>Please log in</html>", "\"portal\"", "text/html");
  auto items = refresh(true);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1u);
  EXPECT_EQ(lines_starting("Failed to fetch source source A: 解析响应失败 (").size(), 1u);
  service->clear_requests();
  service->set_document("/feeds/a.json", feed("A", {item_json("1", "1")}), "\"good\"");
  ASSERT_TRUE(refresh());
  EXPECT_EQ(service->requests_to("/feeds/a.json")[0].header("If-None-Match"), "\"good\"");
}

// A feed far beyond any real one is refused by its announced length, before it is read whole.
TEST_F(RefreshTest, OversizedFeedFailsTheSource) {
  service->set_document("/feeds/a.json", feed("A", {item_json("1", "1")}), "\"a\"");
  const std::string padding(http::kMaxDocumentBytes, ' ');
  service->set_document("/feeds/big.json", feed("B", {item_json("2", "1")}) + padding, "\"b\"");
  add_source("A", "/channel/a");
  add_source("B", "/channel/big");
  auto items = refresh();
  ASSERT_TRUE(items) << items.error();
  EXPECT_THAT(uuids(*items), ElementsAre("1"));
  const auto failures = lines_starting("Failed to fetch source source B: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], HasSubstr("bytes is larger than the limit of 16 MiB"));
}

// The clean-up may remove a cached feed but not its entity tag; the tag must not be sent then.
TEST_F(RefreshTest, TagWithoutItsCachedFeedIsNotSent) {
  service->set_document("/feeds/a.json", feed("A", {item_json("1", "1")}), "\"v1\"");
  add_source("A", "/channel/a");
  ASSERT_TRUE(refresh());
  std::filesystem::remove_all(data_ / "cache");
  service->clear_requests();
  auto items = refresh();
  ASSERT_TRUE(items);
  EXPECT_EQ(service->requests_to("/feeds/a.json")[0].header("If-None-Match"), std::nullopt);
  EXPECT_EQ(items->size(), 1u);
}

// Feeds from the network cannot point the wallpaper or the pages at local files.
TEST_F(RefreshTest, LocalPathsFromFeedsAreCleared) {
  service->set_document(
      "/feeds/a.json",
      feed(
          "A",
          {item_json(
              "1", "1",
              R"("local_image_path":"/etc/passwd","local_depth_path":"\\\\server\\share\\d.png","local_favicon_path":"/x")")}));
  add_source("A", "/channel/a");
  auto items = refresh();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_NE((*items)[0].local_image_path, "/etc/passwd");
  EXPECT_EQ((*items)[0].local_depth_path, std::nullopt);
  EXPECT_EQ((*items)[0].local_favicon_path, std::nullopt);
}

TEST_F(RefreshTest, FailedSaveLeavesTheStateAlone) {
  ChannelItem old;
  old.uuid = "old";
  *state.item_list.lock() = {old};
  *state.current_index.lock() = 0;
  std::filesystem::create_directories(data_ / "items.json" / "occupied");
  auto items = refresh(true);
  ASSERT_FALSE(items);
  EXPECT_THAT(items.error(), HasSubstr("os error"));
  EXPECT_EQ(live_items(), ItemList{old});
  EXPECT_TRUE(events_named("data-updated").empty());
}

TEST_F(RefreshTest, MissingCachedFeedIsSkippedAndDatabaseErrorsEndTheRun) {
  service->set_document("/feeds/a.json", feed("A", {item_json("1", "1")}), "\"v\"");
  service->set_document("/feeds/b.json", feed("B", {item_json("2", "1")}), "\"v\"");
  add_source("A", "/channel/a");
  add_source("B", "/channel/b");
  ASSERT_TRUE(refresh());
  const auto a_file = lookup_cached_file(**state.database.lock(), "/feeds/a.json", data_.path());
  ASSERT_TRUE(a_file);
  std::filesystem::remove(*a_file);
  service->set_script("/feeds/a.json", {Answer(500), Answer(500), Answer(500)});
  auto items = refresh(true);
  ASSERT_TRUE(items);
  EXPECT_THAT(uuids(*items), ElementsAre("2"));

  state.database.lock()->reset();
  auto no_database = refresh(true);
  ASSERT_FALSE(no_database);
  EXPECT_EQ(no_database.error(), "数据库未初始化");
}

// Two refreshes overlap while the service publishes a new version of the feed: the first is
// answered with the old version, the second with the new one, at the same moment. Whichever stores
// last, the cached feed and the entity tag stored with it must be of one version; a newer tag
// beside an older body would be answered 304 from then on, and the source would stay stale.
TEST_F(RefreshTest, OverlappingRefreshesStoreAFeedTogetherWithItsTag) {
  add_source("A", "/channel/a");
  // Items without pictures, so that no download runs between the rounds.
  const auto version_feed = [](const std::string& version) {
    std::vector<std::string> items;
    for (int i = 0; i < 150; ++i) {
      items.push_back(R"({"uuid":")" + version + "-" + std::to_string(i) +
                      R"(","publish_time":"2026-12-16 08:00","news_title":"国家发展和改革委员会)"
                      R"(：前三季度全国固定资产投资保持稳定增长，高技术产业投资增速明显加快",)"
                      R"("news_content":"c","news_url":"/news/1","image_url":"","image_title":"t",)"
                      R"("image_content":"c","designer":"新闻中心特约设计师团队"})");
    }
    return feed(version, items);
  };
  // The database is busy meanwhile (the downloads record their files), so a refresh may have to
  // wait for it between storing the feed and storing the tag.
  std::atomic<bool> busy = true;
  std::thread downloads_recording([&] {
    while (busy) {
      {
        auto db = state.database.lock();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string older = "r" + std::to_string(round) + "a";
    const std::string newer = "r" + std::to_string(round) + "b";
    const auto at_once = std::chrono::milliseconds(50);
    service->set_script(
        "/feeds/a.json",
        {Answer(200, version_feed(older)).with_header("ETag", "\"" + older + "\"").after(at_once),
         Answer(200, version_feed(newer)).with_header("ETag", "\"" + newer + "\"").after(at_once)});
    std::vector<std::future<Result<ItemList>>> runs;
    for (int i = 0; i < 2; ++i) {
      runs.push_back(asio::co_spawn(runtime.context(), refresh_items(app, state, false, options),
                                    asio::use_future));
    }
    for (auto& run : runs) ASSERT_TRUE(run.get());
    std::optional<std::string> tag, cached;
    {
      auto db = state.database.lock();
      tag = get_feed_etag(**db, "A");
      cached = lookup_cached_file(**db, "/feeds/a.json", data_.path());
    }
    ASSERT_TRUE(tag);
    ASSERT_TRUE(cached);
    auto stored = read_channel_response(slurp(*cached));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*tag, "\"" + stored->channel.uuid + "\"");
  }
  busy = false;
  downloads_recording.join();
  wait_for_downloads();
}

// Refreshes started together (command, tray, scheduler) each end with a whole list and whole
// cache files.
TEST_F(RefreshTest, OverlappingRefreshesStayWhole) {
  std::vector<std::string> items;
  const std::string picture = picture_service::sample_png();
  for (int i = 0; i < 300; ++i) {
    items.push_back(item_json(std::to_string(i), std::to_string(i)));
    // Served, so that the downloads the runs start end soon (once fetched, a file is reused).
    service->set_file("/img/" + std::to_string(i) + ".png", picture, "image/png");
  }
  service->set_document("/feeds/a.json", feed("A", items));
  add_source("A", "/channel/a");
  std::vector<std::future<Result<ItemList>>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(asio::co_spawn(runtime.context(), refresh_items(app, state, true, options),
                                  asio::use_future));
  }
  for (auto& run : runs) {
    auto result = run.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), 300u);
  }
  wait_for_downloads();
  auto saved = load_items_file(data_.path());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->size(), 300u);
  const auto cached = lookup_cached_file(**state.database.lock(), "/feeds/a.json", data_.path());
  ASSERT_TRUE(cached);
  EXPECT_TRUE(read_channel_response(slurp(*cached)));
}

}  // namespace
}  // namespace zarivo
