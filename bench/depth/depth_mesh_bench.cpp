// compute_depth_mesh with the depth page's arguments (1024, 1, 7, 2) against decoding the same
// file alone, on a 1024 x 1024 RGB PNG and a 2048 x 1024 lossy WebP with hills and terraces.

#include <benchmark/benchmark.h>

#include <string>

#include "common/output.h"
#include "depth/depth_mesh.h"
#include "depth/image_decode.h"
#include "depth/image_fixtures.h"
#include "depth/mesh.h"

namespace zarivo::depth {
namespace {

struct Maps {
  test::TempDir folder;
  std::filesystem::path png;
  std::filesystem::path webp;
  Maps() {
    const auto square =
        test::grey_image(1024, 1024, test::make_pattern(test::Pattern::relief, 1024, 1024, 11));
    const auto wide =
        test::grey_image(2048, 1024, test::make_pattern(test::Pattern::relief, 2048, 1024, 12));
    png = folder.path() / "square.png";
    webp = folder.path() / "wide.webp";
    test::write_bytes(png, test::encode_png(square));
    test::write_bytes(webp, test::encode_webp_lossy(wide, 90));
  }
};

const Maps& maps() {
  static const Maps instance;
  return instance;
}

const std::filesystem::path& map_for(int which) { return which == 0 ? maps().png : maps().webp; }

std::span<const uint8_t> as_span(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Reading the file and decoding it at full size: what the command is measured against.
void BM_DecodeAlone(benchmark::State& state) {
  const auto& path = map_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const std::string bytes = test::read_bytes(path);
    const auto signature = image::format_from_signature(as_span(bytes));
    auto decoded = image::decode(as_span(bytes), signature->value());
    benchmark::DoNotOptimize(decoded->image.pixels.data());
  }
}

void BM_WholeCommand(benchmark::State& state) {
  const auto& path = map_for(static_cast<int>(state.range(0)));
  const auto previous = output::set_sink([](output::Stream, std::string_view) {});
  const DepthMeshEnvironment environment{maps().folder.path(), default_environment().now};
  for (auto _ : state) {
    auto result = compute_depth_mesh({path.string(), 1024, 1.0f, 7, 2}, environment);
    if (!result) state.SkipWithError(result.error().c_str());
  }
  output::set_sink(previous);
}

// The decoded working image of a map, for the step benchmarks.
struct Working {
  image::DecodedImage decoded;
  float aspect;
};
Working working_for(int which) {
  const std::string bytes = test::read_bytes(map_for(which));
  const auto format = image::format_from_signature(as_span(bytes))->value();
  auto decoded = image::decode(as_span(bytes), format, {.max_side = 1024});
  const float aspect =
      static_cast<float>(decoded->source_width) / static_cast<float>(decoded->source_height);
  return {std::move(*decoded), aspect};
}

void BM_StepDecodeWithCap(benchmark::State& state) {
  const std::string bytes = test::read_bytes(map_for(static_cast<int>(state.range(0))));
  const auto format = image::format_from_signature(as_span(bytes))->value();
  for (auto _ : state) {
    auto decoded = image::decode(as_span(bytes), format, {.max_side = 1024});
    benchmark::DoNotOptimize(decoded->image.pixels.data());
  }
}

void BM_StepDilation(benchmark::State& state) {
  const Working w = working_for(static_cast<int>(state.range(0)));
  const auto& image = w.decoded.image;
  for (auto _ : state) {
    std::vector<uint8_t> red = red_plane(image);
    dilate(red, image.width, image.height, 7);
    benchmark::DoNotOptimize(red.data());
  }
}

void BM_StepVertices(benchmark::State& state) {
  const Working w = working_for(static_cast<int>(state.range(0)));
  const auto& image = w.decoded.image;
  std::vector<uint8_t> red = red_plane(image);
  dilate(red, image.width, image.height, 7);
  for (auto _ : state) {
    MeshArrays mesh = build_vertices(red, image.width, image.height, w.aspect, 1.0f);
    benchmark::DoNotOptimize(mesh.positions.get());
  }
}

void BM_StepGradientAndSmoothing(benchmark::State& state) {
  const Working w = working_for(static_cast<int>(state.range(0)));
  const auto& image = w.decoded.image;
  std::vector<uint8_t> red = red_plane(image);
  dilate(red, image.width, image.height, 7);
  const MeshArrays original = build_vertices(red, image.width, image.height, w.aspect, 1.0f);
  MeshArrays mesh = build_vertices(red, image.width, image.height, w.aspect, 1.0f);
  size_t edges = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::copy_n(original.positions.get(), 3 * original.vertex_count(), mesh.positions.get());
    state.ResumeTiming();
    const std::vector<uint8_t> mask = edge_mask(mesh.depth_span(), mesh.width, mesh.height);
    smooth(mesh.position_span(), mask, mesh.width, mesh.height, 2);
    edges = std::count(mask.begin(), mask.end(), 1);
  }
  state.counters["edge_vertices"] = static_cast<double>(edges);
}

void BM_StepWrite(benchmark::State& state) {
  const Working w = working_for(static_cast<int>(state.range(0)));
  const auto& image = w.decoded.image;
  const std::vector<uint8_t> red = red_plane(image);
  MeshArrays mesh = build_vertices(red, image.width, image.height, w.aspect, 1.0f);
  const auto path = maps().folder.path() / "write.bin";
  for (auto _ : state) {
    std::string bytes(reinterpret_cast<const char*>(mesh.positions.get()),
                      12 * mesh.vertex_count());
    bytes.append(reinterpret_cast<const char*>(mesh.depths.get()), 4 * mesh.vertex_count());
    test::write_bytes(path, bytes);
  }
}

// Argument 0: the 1024 x 1024 PNG; 1: the 2048 x 1024 WebP.
#define MAPS ->ArgName("webp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_DecodeAlone) MAPS;
BENCHMARK(BM_WholeCommand) MAPS;
BENCHMARK(BM_StepDecodeWithCap) MAPS;
BENCHMARK(BM_StepDilation) MAPS;
BENCHMARK(BM_StepVertices) MAPS;
BENCHMARK(BM_StepGradientAndSmoothing) MAPS;
BENCHMARK(BM_StepWrite) MAPS;

}  // namespace
}  // namespace zarivo::depth

BENCHMARK_MAIN();
