// The demo service's picture files: one item's 1920 x 1080 picture and depth map made together
// (what the first request for either costs), per format, against drawing the scene alone.

#include <benchmark/benchmark.h>

#include "demo_service/content.h"
#include "demo_service/pictures.h"
#include "demo_service/scene.h"

namespace zarivo::demo {
namespace {

void BM_DrawScene(benchmark::State& state) {
  const Channel& channel = channels()[static_cast<size_t>(state.range(0))];
  uint64_t seed = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(render_scene(channel.theme, ++seed, kPictureWidth, kPictureHeight));
  }
}
BENCHMARK(BM_DrawScene)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_ItemFiles(benchmark::State& state) {
  const Channel& channel = channels()[static_cast<size_t>(state.range(0))];
  const auto format = state.range(1) == 0 ? ImageFormat::webp : ImageFormat::png;
  uint32_t number = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto files = item_files(channel, number++, format);
    if (!files) {
      state.SkipWithError(files.error().c_str());
      return;
    }
    bytes += files->picture.size() + files->depth.size();
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
}
BENCHMARK(BM_ItemFiles)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->ArgNames({"channel", "png"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zarivo::demo

BENCHMARK_MAIN();
