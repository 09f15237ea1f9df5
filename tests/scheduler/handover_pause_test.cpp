// The hand-over's pause over real background downloads from the fake picture service on
// 127.0.0.1: it waits for the download under way, holds back every other (and a run started
// meanwhile), and resume lets them go on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "fetcher/pipeline_fixture.h"
#include "scheduler/scheduler.h"

namespace zarivo {
namespace {

using picture_service::Document;
using testing::eventually;
using testing::kPatience;
using testing::slurp;

// The service answers `path` with a picture only once the test lets it go: the request has
// arrived and its answer waits on the service's thread. Lets go when it goes.
class HeldPicture {
 public:
  HeldPicture(picture_service::PictureService& service, std::string path, std::string body)
      : service_(service) {
    service_.set_document_source([shared = shared_, path = std::move(path), body = std::move(body)](
                                     std::string_view asked) -> std::optional<Document> {
      if (asked != path) return std::nullopt;
      std::unique_lock lock(shared->mutex);
      ++shared->asked;
      shared->changed.notify_all();
      shared->changed.wait(lock, [&] { return shared->let_go; });
      return Document{body, "image/png", ""};
    });
  }
  ~HeldPicture() {
    let_go();
    service_.set_document_source(nullptr);
  }

  bool asked() {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, kPatience, [&] { return shared_->asked > 0; });
  }
  void let_go() {
    std::lock_guard lock(shared_->mutex);
    shared_->let_go = true;
    shared_->changed.notify_all();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    bool let_go = false;
  };
  picture_service::PictureService& service_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class HandOverPauseTest : public testing::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    ASSERT_TRUE(app.managed_state().manage(gate->downloads()));
  }

  // Pictures /img/<name>.png for items of the same uuids; all but the held one are served.
  ItemList pictures(const std::vector<std::string>& names, const std::string& held = "") {
    ItemList items;
    for (const auto& name : names) {
      const std::string path = "/img/" + name + ".png";
      if (name != held) service->set_file(path, png, "image/png");
      ChannelItem item;
      item.uuid = name;
      item.image_url = service->url(Listener::cdn, path);
      items.push_back(std::move(item));
    }
    return items;
  }

  std::future<void> start_downloads() {
    return asio::co_spawn(runtime.context(), download_missing_files(app, state, options),
                          asio::use_future);
  }

  std::filesystem::path today(const std::string& url) {
    return data_ / "cache" / cache_path_for_url(url, std::chrono::system_clock::now());
  }

  // Every item of the live list has its picture, which the saved list names too.
  void expect_all_fetched(const ItemList& items) {
    const ItemList live = live_items();
    ASSERT_EQ(live.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(*items[i].uuid);
      EXPECT_EQ(live[i].local_image_path, today(items[i].image_url).string());
      EXPECT_EQ(slurp(today(items[i].image_url)), png);
    }
    EXPECT_EQ(*load_items_file(data_.path()), live);
  }

  std::shared_ptr<SchedulerGate> gate = std::make_shared<SchedulerGate>();
  const std::string png = picture_service::sample_png(64, 64);
};

TEST_F(HandOverPauseTest, APauseWaitsForTheDownloadUnderWayAndHoldsBackTheOthersUntilResume) {
  options.parallel_downloads = 1;  // one request at a time: the others wait for their turn
  HeldPicture held(*service, "/img/first.png", png);
  const ItemList items = pictures({"first", "second", "third", "fourth"}, "first");
  *state.item_list.lock() = items;
  auto run = start_downloads();
  ASSERT_TRUE(held.asked());

  // The first picture is on its way: a pause does not answer within its limit.
  EXPECT_FALSE(gate->pause(std::chrono::milliseconds(50)));
  // It answers once that download has ended, its file in the cache.
  std::atomic<bool> pausing{false};
  auto pause = std::async(std::launch::async, [&] {
    pausing = true;
    const bool answered = gate->pause(kPatience);
    return std::pair(answered, std::filesystem::exists(today(items[0].image_url)));
  });
  ASSERT_TRUE(eventually([&] { return pausing.load(); }));
  held.let_go();
  const auto [answered, first_written] = pause.get();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(first_written) << "the pause answered while the first download was under way";

  // The next request waits at the gate, and nothing else can go out before it: the one request
  // the service saw is the first.
  ASSERT_TRUE(eventually([&] { return gate->downloads()->waiting() == 1; }));
  EXPECT_EQ(service->requests().size(), 1u);
  EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  gate->resume();
  ASSERT_EQ(run.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(service->requests().size(), items.size());
  expect_all_fetched(items);
  EXPECT_EQ(lines_starting("Downloaded to: ").size(), items.size());
}

// A refresh (by the page, say) that starts a download run while the scheduler is paused: the
// run makes its jobs only after resume, from the live list as it is then.
TEST_F(HandOverPauseTest, ARunStartedWhilePausedBeginsAtResume) {
  ASSERT_TRUE(gate->pause(kPatience));  // nothing runs
  *state.item_list.lock() = pictures({"a", "b"});
  auto run = start_downloads();
  ASSERT_TRUE(eventually([&] { return gate->downloads()->waiting() == 1; }));
  EXPECT_TRUE(service->requests().empty());
  EXPECT_THAT(output.out(), ::testing::IsEmpty());

  const ItemList items = pictures({"a", "b", "c"});  // the list grew meanwhile
  *state.item_list.lock() = items;
  gate->resume();
  ASSERT_EQ(run.wait_for(kPatience), std::future_status::ready);
  expect_all_fetched(items);
  EXPECT_THAT(output.out(), ::testing::Contains("开始后台并发下载：3 个任务（5 并发）"));
}

}  // namespace
}  // namespace zarivo
