// Loading and saving an "items.json" of 10,000 items of realistic size.

#include <benchmark/benchmark.h>

#include "model/items_file.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

// Builds count distinct items whose fields mix long ASCII runs, Chinese text, quotes and a
// newline, so the serialized form has realistic size and escaping.
ItemList make_items(size_t count) {
  ItemList items;
  items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    ChannelItem item;
    // Zero-pads the index to twelve digits, so i = 42 gives a suffix of 000000000042; the min
    // keeps the pad count from underflowing when the index has more than twelve digits.
    item.uuid =
        "3f2a9c1e-7b4d-4e0a-9c3b-" + std::string(12 - std::min<size_t>(12, n.size()), '0') + n;
    item.designer = "设计师 " + n;
    item.news_title = "全球市场今日走势：科技股领涨，能源板块回落 #" + n;
    item.news_content =
        std::string(300, 'x') + " 这是一段新闻正文，包含中文与 \"引号\" 以及换行\n" + n;
    item.news_codes = "600519.SH,000001.SZ";
    // Integer division makes each three consecutive items share one story URL: items 0, 1 and 2
    // all point to story/0.
    item.news_url = "https://news.example.invalid/story/" + std::to_string(i / 3);
    item.publish_time = "2026-12-16T08:00:00+08:00";
    item.image_url = "https://cdn.example.invalid/images/20261216/" + n + ".jpg";
    item.depth_url = "https://cdn.example.invalid/depth/20261216/" + n + ".png";
    item.image_title = "晨光中的城市天际线 " + n;
    item.image_content = std::string(120, 'y');
    item.aspect_ratio = "16:9";
    item.favicon = "https://cdn.example.invalid/favicon.png";
    item.local_image_path =
        "/home/user/.local/share/com.zarivo.app/cache/20261216/0123456789abcdef.jpg";
    items.push_back(std::move(item));
  }
  return items;
}

void BM_SaveItems10k(benchmark::State& state) {
  testing::TempDir dir;
  const ItemList items = make_items(10000);
  for (auto _ : state) {
    auto saved = save_items_file(items, dir.path());
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
  // Bytes processed per iteration is the length of write_item_list's output for the same list,
  // computed once after the timed loop.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(write_item_list(items).size()));
}
BENCHMARK(BM_SaveItems10k)->Unit(benchmark::kMillisecond);

void BM_LoadItems10k(benchmark::State& state) {
  testing::TempDir dir;
  const ItemList items = make_items(10000);
  (void)save_items_file(items, dir.path());
  for (auto _ : state) {
    auto loaded = load_items_file(dir.path());
    // The size check catches a load that succeeds but returns the wrong number of items.
    if (!loaded || loaded->size() != items.size()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(write_item_list(items).size()));
}
BENCHMARK(BM_LoadItems10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarivo

BENCHMARK_MAIN();
