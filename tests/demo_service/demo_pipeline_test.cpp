// The program's own content pipeline against the demo service: the catalogue command, the VIP
// login, the refresh and the background downloads into a real file cache and "cache.db".

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "cache_db/cache_db.h"
#include "common/files.h"
#include "demo_service/demo_fixture.h"
#include "depth/image_decode.h"
#include "fetcher/channels.h"
#include "fetcher/refresh.h"
#include "fetcher/service.h"
#include "fetcher/vip.h"
#include "platform/host/headless_app.h"
#include "state/app_state.h"
#include "support/capture_output.h"
#include "support/platform_files.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using namespace std::chrono_literals;

class DemoPipelineTest : public testing::DemoServiceTest {
 protected:
  void SetUp() override {
    DemoServiceTest::SetUp();
    use_service_endpoints();
    auto db = open_cache_db(data_.path());
    ASSERT_TRUE(db) << db.error();
    *state_.database.lock() = std::make_shared<CacheDb>(std::move(*db));
  }
  void TearDown() override { runtime.stop(); }  // no background download outlives the test

  // Waits for the background download run of the last refresh; fails after a generous limit.
  void wait_for_downloads(size_t runs) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    auto finished = [&] {
      const auto lines = output_.out();
      return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.starts_with("后台图片下载完成");
      }));
    };
    while (finished() < runs) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the downloads did not finish";
      std::this_thread::sleep_for(10ms);
    }
  }

  testing::CaptureOutput output_;
  testing::PlatformFiles platform_files_;
  testing::TempDir data_;
  AppState state_;
  host::HeadlessApp app_{data_.path()};
};

TEST_F(DemoPipelineTest, SubscribesLogsInRefreshesAndCachesEveryFile) {
  // The main page subscribes the first ordinary channel of the catalogue, and the VIP one.
  auto groups = run(fetch_discover_channels(state_));
  ASSERT_TRUE(groups) << groups.error();
  std::vector<std::pair<std::string, std::string>> feeds;  // uuid, feed address
  for (const auto& group : nlohmann::json::parse(*groups)) {
    for (const auto& source : group["sources"]) {
      for (const auto& designer : source["designers"]) {
        for (const auto& channel : designer["channels"]) {
          feeds.emplace_back(channel["uuid"], channel["feed_url"]);
        }
      }
    }
  }
  ASSERT_GE(feeds.size(), 5u);
  {
    auto config = state_.config.lock();
    config->sources.push_back(
        {feeds.front().first, testing::source_address(feeds.front().second), "a", true});
    config->sources.push_back(
        {feeds.back().first, testing::source_address(feeds.back().second), "b", true});
    config->depth_enabled = true;
  }
  ASSERT_NE(feeds.back().second.find("/vip/"), std::string::npos);

  auto token = run(vip_login(state_, app_, service->account().client_id, service->account().phone));
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(run(validate_vip_auth(state_)).value_or(""), "true");

  auto items = run(refresh_items(app_, state_, true));
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 24u);
  wait_for_downloads(1);

  const ItemList cached = *state_.item_list.lock();
  ASSERT_EQ(cached.size(), 24u);
  for (const ChannelItem& item : cached) {
    for (const auto& path :
         {item.local_image_path, item.local_depth_path, item.local_favicon_path}) {
      ASSERT_TRUE(path) << *item.uuid;
      EXPECT_TRUE(std::filesystem::is_regular_file(*path)) << *path;
    }
  }
  // The relief is made from the cached depth map: it decodes at the picture's size.
  const auto bytes = files::read_file(*cached.front().local_depth_path);
  ASSERT_TRUE(bytes);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
  auto format = image::format_from_extension(*cached.front().local_depth_path);
  ASSERT_TRUE(format);
  auto depth = image::decode({data, bytes->size()}, *format);
  ASSERT_TRUE(depth) << depth.error();
  EXPECT_EQ(depth->source_width, 1920u);
  EXPECT_EQ(depth->source_height, 1080u);

  // A new item in each channel: the next refresh fetches the changed feeds and their files.
  advance(kInterval);
  auto next = run(refresh_items(app_, state_, false));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->size(), 26u);
  wait_for_downloads(2);
  for (const ChannelItem& item : *state_.item_list.lock()) {
    EXPECT_TRUE(item.local_image_path) << *item.uuid;
  }
}

}  // namespace
}  // namespace zarivo
