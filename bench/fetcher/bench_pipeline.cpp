// The refresh and the background downloads against the fake picture service on loopback.
//
// BM_RefreshChanged: 50 sources of 200 items each, every feed new (a fresh data folder each time).
// BM_RefreshUnchanged: the same sources answering 304, so the list is reloaded from "items.json".
// BM_Download100: 100 pictures of 200 KB, each answered after 50 ms; the ideal with five in flight
// is ceil(100 / 5) x 50 ms = 1000 ms ("ideal_ratio" is the measured time over that).

#include <benchmark/benchmark.h>

#include <memory>

#include "common/output.h"
#include "fetcher/downloads.h"
#include "fetcher/refresh.h"
#include "fetcher/service.h"
#include "picture_service/picture_service.h"
#include "platform/host/headless_app.h"
#include "platform/win32/stand_in.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using picture_service::Listener;
using picture_service::PictureService;

struct Rig {
  Rig() {
    output::set_sink([](output::Stream, std::string_view) {});
    service = std::move(*PictureService::start());
    set_service_endpoints({service->base_url(Listener::cdn), service->base_url(Listener::direct),
                           service->base_url(Listener::other)});
    win32::stand_in::set_registry_file(keys.path() / "registry.json");
    win32::stand_in::set_data_protection_key_file(keys.path() / "key");
  }
  ~Rig() { output::set_sink(nullptr); }

  // A fresh data folder with its cache database.
  void fresh_state() {
    state = std::make_unique<AppState>();
    data = std::make_unique<testing::TempDir>();
    app = std::make_unique<host::HeadlessApp>(data->path());
    *state->database.lock() = std::make_shared<CacheDb>(std::move(*open_cache_db(data->path())));
  }

  testing::TempDir keys;
  std::unique_ptr<PictureService> service;
  std::unique_ptr<testing::TempDir> data;
  std::unique_ptr<AppState> state;
  std::unique_ptr<host::HeadlessApp> app;
  runtime::Runtime runtime{4};
};

void add_feeds(Rig& rig) {
  for (int s = 0; s < 50; ++s) {
    std::string feed = R"({"channel":{"uuid":"c)";
    feed += std::to_string(s);
    feed += R"(","name":"n"},"items":[)";
    for (int i = 0; i < 200; ++i) {
      std::string id = std::to_string(s);
      id += '-';
      id += std::to_string(i);
      if (i) feed += ',';
      // No picture address: the started download run finds nothing to fetch.
      feed += R"({"uuid":")";
      feed += id;
      feed += R"(","publish_time":"2026-12-)";
      feed += std::to_string(10 + i % 20);
      feed += R"(","news_title":"新闻标题 )";
      feed += id;
      feed += R"(","news_content":")";
      feed.append(300, 'x');
      feed += R"(","news_url":"/news/)";
      feed += id;
      feed += R"(","image_url":"","image_title":"t","image_content":")";
      feed.append(100, 'y');
      feed += R"("})";
    }
    feed += "]}";
    std::string path = "/feeds/s";
    path += std::to_string(s);
    path += ".json";
    std::string tag = "\"v";
    tag += std::to_string(s);
    tag += '"';
    rig.service->set_document(path, feed, tag);
  }
}

void configure_sources(Rig& rig) {
  auto config = rig.state->config.lock();
  for (int s = 0; s < 50; ++s) {
    const std::string id = std::to_string(s);
    SourceConfig source{"s", "/channel/s", "S", true};
    source.uuid += id;
    source.url += id;
    config->sources.push_back(std::move(source));
  }
}

void BM_RefreshChanged(benchmark::State& bench) {
  Rig rig;
  add_feeds(rig);
  for (auto _ : bench) {
    bench.PauseTiming();
    rig.fresh_state();
    configure_sources(rig);
    bench.ResumeTiming();
    auto items = rig.runtime.block_on(refresh_items(*rig.app, *rig.state, false));
    if (!items || items->size() != 10000) bench.SkipWithError("refresh failed");
  }
}
BENCHMARK(BM_RefreshChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshUnchanged(benchmark::State& bench) {
  Rig rig;
  add_feeds(rig);
  rig.fresh_state();
  configure_sources(rig);
  (void)rig.runtime.block_on(refresh_items(*rig.app, *rig.state, false));
  for (auto _ : bench) {
    auto items = rig.runtime.block_on(refresh_items(*rig.app, *rig.state, false));
    if (!items || items->size() != 10000) bench.SkipWithError("refresh failed");
  }
}
BENCHMARK(BM_RefreshUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download100(benchmark::State& bench) {
  Rig rig;
  std::string picture = picture_service::sample_png(1, 1);
  picture.resize(200 * 1024, '\0');  // a valid signature followed by padding: 200 KB on the wire
  ItemList items;
  for (int i = 0; i < 100; ++i) {
    const std::string path = "/img/" + std::to_string(i) + ".png";
    rig.service->set_file(path, picture, "image/png");
    rig.service->set_delay(path, std::chrono::milliseconds(50));
    ChannelItem item;
    item.uuid = std::to_string(i);
    item.image_url = rig.service->url(Listener::cdn, path);
    items.push_back(item);
  }
  double seconds = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    rig.fresh_state();
    *rig.state->item_list.lock() = items;
    bench.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    rig.runtime.block_on(download_missing_files(*rig.app, *rig.state));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench.PauseTiming();
    if (!rig.state->item_list.lock()->back().local_image_path)
      bench.SkipWithError("download failed");
    bench.ResumeTiming();
  }
  bench.counters["ideal_ratio"] = seconds / static_cast<double>(bench.iterations()) / 1.0;
}
BENCHMARK(BM_Download100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace zarivo

BENCHMARK_MAIN();
