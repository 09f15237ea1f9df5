// The background downloads over real loopback HTTP into a real file cache and "cache.db".

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <map>

#include "common/folder_lock.h"
#include "common/image_signature.h"
#include "fetcher/pipeline_fixture.h"
#include "support/open_descriptors.h"

namespace zarivo {
namespace {

using picture_service::Answer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::put;
using testing::slurp;

class DownloadsTest : public testing::PipelineTest {
 protected:
  ChannelItem item(const std::string& uuid, const std::string& image_path) {
    ChannelItem i;
    i.uuid = uuid;
    i.image_url = service->url(Listener::cdn, image_path);
    return i;
  }
  void download() { run(download_missing_files(app, state, options)); }
  std::string today(const std::string& url) {
    return (data_ / "cache" / cache_path_for_url(url, std::chrono::system_clock::now())).string();
  }
};

TEST(DownloadTasks, OrderAndConditions) {
  ChannelItem a;
  a.uuid = "a";
  a.image_url = "i";
  a.depth_url = "d";
  a.favicon = "f";
  ChannelItem b;  // no uuid; empty depth address; everything cached but the icon
  b.image_url = "i2";
  b.local_image_path = "/cache/i2";
  b.depth_url = "";
  b.favicon = "f2";
  ChannelItem c;  // nothing to fetch
  c.image_url = "";
  const auto with_depth = download_tasks({a, b, c}, true);
  std::vector<std::string> jobs;
  for (const auto& t : with_depth) jobs.push_back(t.item_key + ":" + t.kind + ":" + t.file_url);
  EXPECT_THAT(jobs, ElementsAre("a:image:i", "a:depth:d", "a:favicon:f", ":favicon:f2"));
  EXPECT_EQ(download_tasks({a}, false).size(), 2u);
}

TEST_F(DownloadsTest, NothingMissing) {
  ChannelItem cached = item("a", "/img/a.png");
  cached.local_image_path = (data_ / "somewhere" / "a.png").string();
  put(*cached.local_image_path, picture_service::sample_png());
  *state.item_list.lock() = {cached};
  download();
  EXPECT_THAT(output.out(), ElementsAre("后台图片下载完成（无待下载项）"));
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(std::filesystem::exists(data_ / "items.json"));
}

TEST_F(DownloadsTest, DownloadsRecordsAttachesSavesAndSetsTheWallpaper) {
  service->set_file("/img/a.png", picture_service::sample_png(4, 4), "image/png");
  service->set_file("/img/a-depth.png", picture_service::sample_png(4, 4), "image/png");
  service->set_file("/icons/a.webp", picture_service::sample_webp(), "image/webp");
  ChannelItem a = item("a", "/img/a.png");
  a.depth_url = service->url(Listener::cdn, "/img/a-depth.png");
  a.favicon = service->url(Listener::cdn, "/icons/a.webp");
  *state.item_list.lock() = {a};
  state.config.lock()->depth_enabled = true;
  download();

  const ChannelItem got = live_items()[0];
  EXPECT_EQ(got.local_image_path, today(a.image_url));
  EXPECT_EQ(got.local_depth_path, today(*a.depth_url));
  EXPECT_EQ(got.local_favicon_path, today(*a.favicon));
  EXPECT_TRUE(is_valid_image_file(*got.local_image_path));
  EXPECT_EQ(*load_items_file(data_.path()), live_items());
  EXPECT_THAT(app.events(),
              ElementsAre(host::EmittedEvent{"data-updated", "\"images-downloaded\""}));
  EXPECT_THAT(output.out(), Contains("开始后台并发下载：3 个任务（5 并发）"));
  EXPECT_THAT(output.out(), Contains("Downloading image: " + *a.favicon));
  EXPECT_THAT(output.out(), Contains("Downloaded to: " + today(a.image_url)));
  EXPECT_EQ(output.out().back(), "后台图片下载完成");
  // Both endpoints' addresses of one path share the row.
  EXPECT_EQ(cached_file_for_url(service->url(Listener::direct, "/img/a.png"), data_.path(),
                                state.database),
            today(a.image_url));
  // The picture became the wallpaper (the current index is 0).
  EXPECT_THAT(output.out(), Contains("Successfully set wallpaper from path"));
}

TEST_F(DownloadsTest, FiveInFlightWhileWorkRemains) {
  // Long enough for five requests to be on their way together even on a loaded machine.
  constexpr auto kLatency = std::chrono::milliseconds(1500);
  ItemList items;
  for (int i = 0; i < 7; ++i) {
    const std::string path = "/img/" + std::to_string(i) + ".png";
    service->set_file(path, picture_service::sample_png(), "image/png");
    service->set_delay(path, kLatency);
    items.push_back(item(std::to_string(i), path));
  }
  *state.item_list.lock() = items;
  download();
  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 7u);
  std::sort(requests.begin(), requests.end(),
            [](const auto& a, const auto& b) { return a.received < b.received; });
  // The first five are all asked before any is answered; the sixth only once one of them has been
  // answered, which the service does no sooner than its latency after the first arrived.
  EXPECT_LT(requests[4].received - requests[0].received, kLatency);
  EXPECT_GE(requests[5].received - requests[0].received, kLatency);
  EXPECT_EQ(lines_starting("Downloaded to: ").size(), 7u);
}

// The jobs after the first five are prepared while those are in flight: the ones among them
// that need no request (a file already at today's path, a VIP picture without a login) end there,
// and the others are fetched by workers that waited for them.
TEST_F(DownloadsTest, JobsPreparedWhileTheFirstAreInFlightEndAsTheFirstDo) {
  ItemList items;
  for (int i = 0; i < 12; ++i) {
    const std::string path = (i == 6 ? "/vip/img/" : "/img/") + std::to_string(i) + ".png";
    service->set_file(path, picture_service::sample_png(), "image/png");
    service->set_delay(path, std::chrono::milliseconds(100));
    items.push_back(item(std::to_string(i), path));
  }
  put(today(items[5].image_url), picture_service::sample_png());
  *state.item_list.lock() = items;
  download();
  EXPECT_EQ(service->requests().size(), 10u);
  EXPECT_TRUE(service->requests_to("/img/5.png").empty());
  EXPECT_THAT(output.out(), Contains("Failed to download image (6): 未登录 VIP，跳过下载"));
  const ItemList live = live_items();
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    if (i == 6) {
      EXPECT_EQ(live[i].local_image_path, std::nullopt);
    } else {
      EXPECT_EQ(live[i].local_image_path, today(items[i].image_url));
    }
  }
}

// While the database is busy (another task holds it), the downloads that wait for it leave the
// runtime's threads free for other tasks.
TEST_F(DownloadsTest, ABusyDatabaseHoldsUpNoRuntimeThread) {
  ItemList items;
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/img/busy" + std::to_string(i) + ".png";
    service->set_file(path, picture_service::sample_png(), "image/png");
    items.push_back(item(std::to_string(i), path));
  }
  *state.item_list.lock() = items;
  std::future<void> run;
  {
    auto busy = state.database.lock();
    run = asio::co_spawn(runtime.context(), download_missing_files(app, state, options),
                         asio::use_future);
    ASSERT_TRUE(testing::eventually([&] {
      const auto requests = service->requests();
      return requests.size() == items.size() &&
             std::all_of(requests.begin(), requests.end(),
                         [](const auto& request) { return request.answered.has_value(); });
    }));
    // Every download now waits for the database; another task still gets a thread.
    auto probe = asio::co_spawn(
        runtime.context(), []() -> runtime::Task<int> { co_return 7; }(), asio::use_future);
    ASSERT_EQ(probe.wait_for(testing::kPatience), std::future_status::ready)
        << "no runtime thread was free while the database was busy";
    EXPECT_EQ(probe.get(), 7);
  }
  ASSERT_EQ(run.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(lines_starting("Downloaded to: ").size(), items.size());
  for (const auto& got : live_items()) EXPECT_TRUE(got.local_image_path);
}

// A picture is stored under the data folder's lock: while another process holds it (the other
// version saving during a hand-over), the body that arrived waits to become the cached file.
TEST_F(DownloadsTest, APictureIsStoredUnderTheDataFoldersLock) {
  service->set_file("/img/locked.png", picture_service::sample_png(8, 8), "image/png");
  const ChannelItem locked = item("locked", "/img/locked.png");
  *state.item_list.lock() = {locked};
  std::future<void> run;
  {
    auto held = FolderLock::take(data_.path());
    ASSERT_TRUE(held) << held.error();
    run = asio::co_spawn(runtime.context(), download_missing_files(app, state, options),
                         asio::use_future);
    ASSERT_TRUE(testing::eventually(
        [&] { return testing::descriptors_open_on(FolderLock::file_of(data_.path())) == 2; }));
    EXPECT_FALSE(std::filesystem::exists(today(locked.image_url)));
  }
  ASSERT_EQ(run.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(is_valid_image_file(today(locked.image_url)));
  EXPECT_EQ(live_items()[0].local_image_path, today(locked.image_url));
}

TEST_F(DownloadsTest, VipWithoutTokenIsNotRequested) {
  *state.item_list.lock() = {item("v", "/vip/img/v.png")};
  download();
  EXPECT_THAT(output.out(), Contains("Failed to download image (v): 未登录 VIP，跳过下载"));
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(output.out().back(), "后台图片下载完成");
}

TEST_F(DownloadsTest, VipWithTokenCarriesTheBearer) {
  service->add_token("tok");
  service->set_file("/vip/img/v.png", picture_service::sample_png(), "image/png");
  service->set_file("/img/plain.png", picture_service::sample_png(), "image/png");
  state.config.lock()->vip_token = "tok";
  *state.item_list.lock() = {item("v", "/vip/img/v.png"), item("p", "/img/plain.png")};
  download();
  EXPECT_EQ(service->requests_to("/vip/img/v.png").at(0).header("Authorization"), "Bearer tok");
  EXPECT_EQ(service->requests_to("/img/plain.png").at(0).header("Authorization"), std::nullopt);
}

TEST_F(DownloadsTest, TodaysValidFileIsReusedWithoutARequest) {
  ChannelItem a = item("a", "/img/a.png");
  put(today(a.image_url), picture_service::sample_png());
  *state.item_list.lock() = {a};
  download();
  EXPECT_TRUE(service->requests().empty());
  EXPECT_EQ(live_items()[0].local_image_path, today(a.image_url));
  EXPECT_EQ(lookup_cached_file(**state.database.lock(), a.image_url, data_.path()),
            today(a.image_url));
}

TEST_F(DownloadsTest, DamagedFileAtTodaysPathIsReplaced) {
  service->set_file("/img/a.png", picture_service::sample_png(), "image/png");
  ChannelItem a = item("a", "/img/a.png");
  put(today(a.image_url), "truncated");
  *state.item_list.lock() = {a};
  download();
  EXPECT_THAT(output.out(), Contains("删除损坏的缓存文件: " + today(a.image_url)));
  EXPECT_TRUE(is_valid_image_file(today(a.image_url)));
}

TEST_F(DownloadsTest, RetriedFailures) {
  service->set_document("/img/page.png", "<html>not a picture</html>", "", "text/html");
  *state.item_list.lock() = {item("missing", "/img/missing.png"), item("page", "/img/page.png")};
  download();
  EXPECT_EQ(service->requests_to("/img/missing.png").size(), 4u);
  EXPECT_EQ(service->requests_to("/img/page.png").size(), 4u);
  const std::string missing = service->url(Listener::cdn, "/img/missing.png");
  const std::string page = service->url(Listener::cdn, "/img/page.png");
  EXPECT_THAT(output.out(), Contains("Failed to download image (missing): 下载图片失败，HTTP 404 "
                                     "Not Found: " +
                                     missing));
  EXPECT_THAT(output.out(), Contains("Failed to download image (page): 下载的文件不是有效图片 "
                                     "(26字节): " +
                                     page));
  EXPECT_THAT(output.out(), Contains("请求失败 (尝试 3/3): 下载图片失败，HTTP 404 Not Found: " +
                                     missing + "，4ms 后重试"));
  EXPECT_FALSE(std::filesystem::exists(today(page)));
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(output.out().back(), "后台图片下载完成");
}

// A client that cannot be made (here for a negative time-out) fails each job that needs a request,
// without one and without retries; a job that needs none still ends as it would.
TEST_F(DownloadsTest, AClientThatCannotBeMadeFailsTheJobsThatNeedARequest) {
  service->set_file("/img/a.png", picture_service::sample_png(4, 4), "image/png");
  ChannelItem reused = item("reused", "/img/reused.png");
  put(today(reused.image_url), picture_service::sample_png());
  *state.item_list.lock() = {item("a", "/img/a.png"), reused};
  options.download_timeout = -1s;
  download();
  EXPECT_TRUE(service->requests().empty());
  const std::string a = service->url(Listener::cdn, "/img/a.png");
  EXPECT_THAT(output.out(), Contains("Failed to download image (a): 下载图片请求失败 (" + a +
                                     "): negative time-out"));
  EXPECT_THAT(output.out(), Not(Contains(HasSubstr("后重试"))));
  const ItemList live = *state.item_list.lock();
  EXPECT_EQ(live[0].local_image_path, std::nullopt);
  EXPECT_EQ(live[1].local_image_path, today(reused.image_url));
  EXPECT_EQ(output.out().back(), "后台图片下载完成");
}

// A transfer cut off mid-body never leaves a file at the target that could pass as a picture.
TEST_F(DownloadsTest, CutTransferLeavesNoTruncatedPicture) {
  const std::string png = picture_service::sample_png(64, 64);
  service->set_file("/img/a.png", png, "image/png");
  std::vector<Answer> cuts;
  for (int i = 0; i < 4; ++i) {
    cuts.push_back(Answer(200, png).with_content_type("image/png").breaking_body(png.size() / 2));
  }
  service->set_script("/img/a.png", cuts);
  ChannelItem a = item("a", "/img/a.png");
  *state.item_list.lock() = {a};
  download();
  EXPECT_THAT(lines_starting("Failed to download image (a): 读取图片数据失败 (").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(today(a.image_url)));
  EXPECT_EQ(live_items()[0].local_image_path, std::nullopt);
  // No temporary file is left behind either.
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_ / "cache")) {
    files += entry.is_regular_file();
  }
  EXPECT_EQ(files, 0u);
}

// A refresh during the downloads starts another run that fetches the same files: the two writers
// of one target never mix their bytes, and neither takes the other's half-written file for a
// damaged one.
TEST_F(DownloadsTest, OverlappingRunsWriteWholeFiles) {
  const std::string png = picture_service::sample_png(256, 256);
  ItemList items;
  for (int i = 0; i < 5; ++i) {
    const std::string path = "/img/big" + std::to_string(i) + ".png";
    service->set_file(path, png, "image/png");
    items.push_back(item(std::to_string(i), path));
  }
  *state.item_list.lock() = items;
  std::vector<std::future<void>> runs;
  for (int r = 0; r < 4; ++r) {
    runs.push_back(asio::co_spawn(runtime.context(), download_missing_files(app, state, options),
                                  asio::use_future));
  }
  for (auto& run : runs) run.get();
  EXPECT_TRUE(lines_starting("Failed to download").empty());
  for (const auto& i : items) EXPECT_EQ(slurp(today(i.image_url)), png);
}

// A write cut short (here by a file size limit, as a full disk would) never leaves a truncated
// picture at the target, where it would pass for a cached file and become the wallpaper.
TEST_F(DownloadsTest, FailedWriteLeavesNoTruncatedPicture) {
  const std::string png = picture_service::sample_png(256, 256);
  ASSERT_GT(png.size(), 120000u);
  service->set_file("/img/big.png", png, "image/png");
  ChannelItem big = item("big", "/img/big.png");
  *state.item_list.lock() = {big};
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = previous;
  limited.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  download();
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_THAT(lines_starting("Failed to download image (big): File too large").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(today(big.image_url)));
  EXPECT_EQ(live_items()[0].local_image_path, std::nullopt);
}

// Pictures may be larger than any document, but not without end: a body announced beyond the
// limit is refused before it is read.
TEST_F(DownloadsTest, PictureBodiesHaveTheirOwnLimit) {
  std::string large = picture_service::sample_png(2, 2);
  large.resize(http::kMaxDocumentBytes + 1, '\0');
  service->set_file("/img/large.png", large, "image/png");
  const size_t huge = http::kMaxPictureBytes + 1;
  std::vector<Answer> refused;
  refused.push_back(Answer(200, std::string(huge, '\0')).with_content_type("image/png"));
  refused.back().breaking_body(0);
  options.download_retry.limit = 0;  // one attempt: the refusal is no matter of chance
  service->set_script("/img/huge.png", refused);
  *state.item_list.lock() = {item("large", "/img/large.png"), item("huge", "/img/huge.png")};
  download();
  EXPECT_EQ(slurp(today(service->url(Listener::cdn, "/img/large.png"))), large);
  EXPECT_THAT(
      lines_starting("Failed to download image (huge): "),
      ElementsAre("Failed to download image (huge): 读取图片数据失败 (" +
                  service->url(Listener::cdn, "/img/huge.png") + "): the response body of " +
                  std::to_string(huge) + " bytes is larger than the limit of 64 MiB"));
  EXPECT_EQ(service->requests_to("/img/huge.png").size(), 1u);
}

TEST_F(DownloadsTest, PathGoesToTheFirstItemOfTheUuidInTheLiveList) {
  service->set_file("/img/a.png", picture_service::sample_png(), "image/png");
  ChannelItem first = item("a", "/img/a.png");
  ChannelItem second = item("a", "/img/a.png");
  second.news_title = "second";
  *state.item_list.lock() = {first, second};
  download();
  EXPECT_TRUE(live_items()[0].local_image_path);
  EXPECT_FALSE(live_items()[1].local_image_path);
}

// The items of a channel all name its icon: a run fetches each address once, and every item that
// names it gets the path; an address that cannot be fetched fails for each of its items.
TEST_F(DownloadsTest, EachAddressIsFetchedOnceAndEveryItemNamingItGetsItsPath) {
  // The third icon is not on the service: it answers 404.
  const std::vector<std::string> icons = {"/icons/news.webp", "/icons/tech.webp",
                                          "/icons/gone.webp"};
  service->set_file(icons[0], picture_service::sample_webp(), "image/webp");
  service->set_file(icons[1], picture_service::sample_webp(), "image/webp");
  ItemList items;
  for (int i = 0; i < 9; ++i) {
    const std::string path = "/img/" + std::to_string(i) + ".png";
    service->set_file(path, picture_service::sample_png(), "image/png");
    ChannelItem next = item("item-" + std::to_string(i), path);
    next.news_title =
        "关于第" + std::to_string(i) + "条新闻的一个相当长的中文标题，设计师们各有看法";
    next.favicon = service->url(Listener::cdn, icons[static_cast<size_t>(i) % 3]);
    items.push_back(next);
  }
  // The same picture named by a second item of another uuid.
  ChannelItem repeat = item("item-repeat", "/img/0.png");
  items.push_back(repeat);
  *state.item_list.lock() = items;
  options.download_retry.limit = 0;
  download();

  std::map<std::string, int> asked;
  for (const auto& request : service->requests()) ++asked[request.path];
  for (const auto& [path, times] : asked) EXPECT_EQ(times, 1) << path;
  EXPECT_EQ(asked.size(), 12u);  // nine pictures, three icons
  EXPECT_THAT(output.out(), Contains("开始后台并发下载：12 个任务（5 并发）"));

  const ItemList live = live_items();
  for (size_t i = 0; i < 9; ++i) {
    const std::string& icon = *live[i].favicon;
    if (i % 3 == 2) {
      EXPECT_FALSE(live[i].local_favicon_path) << i;
    } else {
      EXPECT_EQ(live[i].local_favicon_path, today(icon)) << i;
    }
    EXPECT_EQ(live[i].local_image_path, today(live[i].image_url)) << i;
  }
  EXPECT_EQ(live[9].local_image_path, today(live[0].image_url));
  EXPECT_EQ(lines_starting("Failed to download favicon (item-").size(), 3u);
  EXPECT_THAT(output.out(), Contains(HasSubstr("Failed to download favicon (item-5): ")));
  EXPECT_EQ(lines_starting("Downloading image: ").size(), 12u);
}

// Files deleted from the cache by hand: the next refresh (which reloads "items.json", every feed
// unchanged) fetches them again instead of finding nothing to download.
TEST_F(DownloadsTest, AFileDeletedFromTheCacheIsFetchedAgainByTheNextRefresh) {
  service->set_file("/img/1.png", picture_service::sample_png(), "image/png");
  service->set_file("/icons/1.webp", picture_service::sample_webp(), "image/webp");
  service->set_document(
      "/feeds/a.json",
      testing::feed("A", {testing::item_json("1", "2026-12-01", R"("favicon":"/icons/1.webp")")}),
      "\"v1\"");
  add_source("A", "/channel/a");
  ASSERT_TRUE(refresh());
  const ChannelItem first = live_items().at(0);
  ASSERT_TRUE(first.local_image_path && first.local_favicon_path);
  ASSERT_TRUE(std::filesystem::remove(*first.local_image_path));
  ASSERT_TRUE(std::filesystem::remove(*first.local_favicon_path));
  const size_t before = output.out().size();

  ASSERT_TRUE(refresh());
  const auto lines = output.out();
  const std::vector<std::string> second_run(lines.begin() + static_cast<ptrdiff_t>(before),
                                            lines.end());
  EXPECT_THAT(second_run, Contains("Loading from existing unified cache."));
  EXPECT_THAT(second_run, Contains("开始后台并发下载：2 个任务（5 并发）"));
  EXPECT_EQ(service->requests_to("/img/1.png").size(), 2u);
  EXPECT_EQ(service->requests_to("/icons/1.webp").size(), 2u);
  const ChannelItem again = live_items().at(0);
  ASSERT_TRUE(again.local_image_path);
  EXPECT_TRUE(is_valid_image_file(*again.local_image_path));
  EXPECT_EQ(again.local_favicon_path, first.local_favicon_path);
  EXPECT_EQ(*load_items_file(data_.path()), live_items());
}

// A gone file whose download fails: its row is dropped and the list no longer names it.
TEST_F(DownloadsTest, AGoneFileThatCannotBeFetchedLeavesNoPathAndNoRow) {
  ChannelItem a = item("a", "/img/gone.png");  // the service answers 404
  a.local_image_path = today(a.image_url);
  ASSERT_TRUE(record_cached_file(**state.database.lock(), a.image_url,
                                 cache_path_for_url(a.image_url, std::chrono::system_clock::now()),
                                 "image", 10));
  *state.item_list.lock() = {a};
  download();
  EXPECT_EQ(service->requests_to("/img/gone.png").size(), 4u);
  EXPECT_FALSE(live_items().at(0).local_image_path);
  EXPECT_FALSE(load_items_file(data_.path())->at(0).local_image_path);
  EXPECT_EQ(lookup_cached_file(**state.database.lock(), a.image_url, data_.path()), std::nullopt);
}

}  // namespace
}  // namespace zarivo
