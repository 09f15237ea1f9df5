#pragma once
// The refresh and downloads against the fake picture service, with a real "cache.db" in a
// temporary data folder, the headless host and the win32 stand-in in temporary files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fetcher/downloads.h"
#include "fetcher/refresh.h"
#include "fetcher/service.h"
#include "fetcher/service_fixture.h"
#include "model/items_file.h"
#include "platform/host/headless_app.h"
#include "support/capture_output.h"
#include "support/platform_files.h"
#include "support/temp_dir.h"

namespace zarivo::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A feed document with the given items (JSON objects).
inline std::string feed(const std::string& channel_uuid, const std::vector<std::string>& items,
                        const std::string& channel_extra = "") {
  std::string text = R"({"channel":{"uuid":")" + channel_uuid + R"(","name":"n")" + channel_extra +
                     R"(},"items":[)";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + items[i];
  return text + "]}";
}

// An item object with a uuid, a publish time (omitted when empty) and extra members.
inline std::string item_json(const std::string& uuid, const std::string& time,
                             const std::string& extra = "") {
  std::string text = "{";
  if (!uuid.empty()) text += R"("uuid":")" + uuid + R"(",)";
  if (!time.empty()) text += R"("publish_time":")" + time + R"(",)";
  text += R"("news_title":"t)" + uuid + R"(","news_content":"c","news_url":"/news/)" + uuid +
          R"(","image_url":"/img/)" + uuid + R"(.png","image_title":"it","image_content":"ic")";
  if (!extra.empty()) text += "," + extra;
  return text + "}";
}

class PipelineTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    use_service_endpoints();
    auto db = open_cache_db(data_.path());
    ASSERT_TRUE(db) << db.error();
    *state.database.lock() = std::make_shared<CacheDb>(std::move(*db));
    options.feed.retry.first_wait = std::chrono::milliseconds(1);
    options.feed.request_timeout = std::chrono::seconds(5);
    options.download_retry.first_wait = std::chrono::milliseconds(1);
    options.download_timeout = std::chrono::seconds(5);
    output.clear();
  }
  void TearDown() override {
    runtime.stop();  // no task of this test outlives it
  }

  void add_source(const std::string& uuid, const std::string& url, bool enabled = true) {
    state.config.lock()->sources.push_back({uuid, url, "source " + uuid, enabled});
  }

  Result<ItemList> refresh(bool force = false) {
    auto items = run(refresh_items(app, state, force, options));
    wait_for_downloads();
    return items;
  }

  // Waits until every background download run that was started has printed its last line; fails
  // the test after a generous limit.
  void wait_for_downloads() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      size_t started = 0, finished = 0;
      for (const auto& line : output.out()) {
        if (line.starts_with("后台图片下载完成")) ++finished;
      }
      const auto events = app.events();
      started = static_cast<size_t>(std::count_if(
          events.begin(), events.end(),
          [](const host::EmittedEvent& e) { return e.payload_json == "\"refresh\""; }));
      if (finished >= started) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the background downloads did not finish in time";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : output.out()) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }

  ItemList live_items() { return *state.item_list.lock(); }
  uint64_t live_index() { return *state.current_index.lock(); }

  CaptureOutput output;
  PlatformFiles platform_files_;
  TempDir data_;
  AppState state;
  host::HeadlessApp app{data_.path()};
  PipelineOptions options;
};

}  // namespace zarivo::testing
