// compute_depth_mesh with the depth page's arguments (1024, 1, 7, 2) against decoding the same
// file alone, on depth maps with hills and terraces: a 1024 x 1024 RGB PNG, a 2048 x 1024 lossy
// WebP, a 2048 x 1024 RGB PNG and a 2048 x 1024 lossless WebP.
//
// BM_CommandOverDecode/<map> times the two in turns, one decode and one command per iteration,
// and prints the medians ("decode_ms", "command_ms"), their "ratio", and the ratio of the best
// times ("best_ratio"): the command's cost over its peer's in the same run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/output.h"
#include "depth/depth_mesh.h"
#include "depth/image_decode.h"
#include "depth/image_fixtures.h"
#include "depth/mesh.h"
#include "support/temp_dir.h"

namespace zarivo::depth {
namespace {

// Builds the four depth maps once and writes them into a temporary folder that lives as long as
// this object. The folder is declared before the paths, so it exists before the constructor writes
// into it.
struct Maps {
  testing::TempDir folder;
  std::vector<std::filesystem::path> paths;
  Maps() {
    const auto square =
        test::grey_image(1024, 1024, test::make_pattern(test::Pattern::relief, 1024, 1024, 11));
    const auto wide =
        test::grey_image(2048, 1024, test::make_pattern(test::Pattern::relief, 2048, 1024, 12));
    // The order of this table is the order of the benchmark argument 0 to 3 that map_for indexes,
    // so reordering it changes what each argument means.
    const std::pair<const char*, std::string> files[] = {
        {"square.png", test::encode_png(square)},
        {"wide_lossy.webp", test::encode_webp_lossy(wide, 90)},
        {"wide.png", test::encode_png(wide)},
        {"wide_lossless.webp", test::encode_webp_lossless(wide)},
    };
    for (const auto& [name, bytes] : files) {
      paths.push_back(folder.path() / name);
      test::write_bytes(paths.back(), bytes);
    }
  }
};

// Function-local static, built on the first call. Each benchmark calls map_for before its loop, so
// encoding the maps is never inside a timed loop.
const Maps& maps() {
  static const Maps instance;
  return instance;
}

// at() throws std::out_of_range for an argument outside 0 to 3.
const std::filesystem::path& map_for(int which) {
  return maps().paths.at(static_cast<size_t>(which));
}

// Only a view over the string's bytes, so it must not outlive `bytes`.
std::span<const uint8_t> as_span(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Reading the file and decoding it at full size: what the command is measured against.
void BM_DecodeAlone(benchmark::State& state) {
  const auto& path = map_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The file is read inside the loop, so reading counts toward the time as well as decoding.
    const std::string bytes = test::read_bytes(path);
    const auto signature = image::format_from_signature(as_span(bytes));
    // No options, so the map is decoded at full size, unlike the capped decode of the step
    // benchmarks.
    auto decoded = image::decode(as_span(bytes), signature->value());
    benchmark::DoNotOptimize(decoded->image.pixels.data());
  }
}

// Takes a copy so sorting leaves the caller's order alone. For even counts it picks the upper
// middle: {1, 2, 3, 4} gives index 2, so the result is 3. An empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_CommandOverDecode(benchmark::State& state) {
  const auto& path = map_for(static_cast<int>(state.range(0)));
  // The command's output goes to a sink that drops it. The sink that was there before is put back
  // after the loop.
  const auto previous = output::set_sink([](output::Stream, std::string_view) {});
  const DepthMeshEnvironment environment{maps().folder.path(), default_environment().now, nullptr};
  std::vector<double> decodes, commands;
  // Runs `work` once and answers its wall-clock duration in milliseconds.
  const auto timed = [](auto work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  // One decode and then one command each iteration, so the two samples of a pair see the same
  // machine state. With the fixed 40 iterations each list holds 40 samples, and the median is
  // element 20 after sorting.
  for (auto _ : state) {
    decodes.push_back(timed([&] {
      const std::string bytes = test::read_bytes(path);
      const auto signature = image::format_from_signature(as_span(bytes));
      auto decoded = image::decode(as_span(bytes), signature->value());
      benchmark::DoNotOptimize(decoded->image.pixels.data());
    }));
    commands.push_back(timed([&] {
      // The step benchmarks below repeat these values: a decode cap of 1024, a scale of 1.0 in
      // MeshBuilder, a dilation of 7 and smoothing of 2.
      auto result = compute_depth_mesh({path.string(), 1024, 1.0f, 7, 2}, environment);
      if (!result) state.SkipWithError(result.error().c_str());
    }));
  }
  output::set_sink(previous);
  state.counters["decode_ms"] = median(decodes);
  state.counters["command_ms"] = median(commands);
  state.counters["ratio"] = median(commands) / median(decodes);
  // A ratio of the fastest samples, which is less sensitive to one-off stalls than the ratio of
  // medians.
  state.counters["best_ratio"] = *std::min_element(commands.begin(), commands.end()) /
                                 *std::min_element(decodes.begin(), decodes.end());
}

// The command alone, timed by the library rather than by hand, with nothing between its runs.
void BM_WholeCommand(benchmark::State& state) {
  const auto& path = map_for(static_cast<int>(state.range(0)));
  const auto previous = output::set_sink([](output::Stream, std::string_view) {});
  const DepthMeshEnvironment environment{maps().folder.path(), default_environment().now, nullptr};
  for (auto _ : state) {
    auto result = compute_depth_mesh({path.string(), 1024, 1.0f, 7, 2}, environment);
    if (!result) state.SkipWithError(result.error().c_str());
  }
  output::set_sink(previous);
}

// The decoded working image of a map, for the step benchmarks.
struct Working {
  image::DecodedImage decoded;
  // Width over height of the source before the cap: 2.0 for the 2048 x 1024 maps and 1.0 for the
  // square one.
  float aspect;
};
// Decodes once, outside any loop, so each step benchmark times only its own step.
Working working_for(int which) {
  const std::string bytes = test::read_bytes(map_for(which));
  const auto format = image::format_from_signature(as_span(bytes))->value();
  auto decoded = image::decode(as_span(bytes), format, {.max_side = 1024});
  const float aspect =
      static_cast<float>(decoded->source_width) / static_cast<float>(decoded->source_height);
  return {std::move(*decoded), aspect};
}

void BM_StepDecodeWithCap(benchmark::State& state) {
  // The bytes are read once before the loop, so only the capped decode is timed.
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
    // A fresh copy of the red plane each iteration, because dilate works in place and would
    // otherwise dilate already dilated data.
    std::vector<uint8_t> red = red_plane(image);
    dilate(red, image.width, image.height, 7);
    benchmark::DoNotOptimize(red.data());
  }
}

std::vector<uint8_t> dilated_red(const Working& w) {
  const auto& image = w.decoded.image;
  std::vector<uint8_t> red = red_plane(image);
  dilate(red, image.width, image.height, 7);
  return red;
}

void BM_StepVertices(benchmark::State& state) {
  const Working w = working_for(static_cast<int>(state.range(0)));
  const std::vector<uint8_t> red = dilated_red(w);
  for (auto _ : state) {
    // Only the construction of the vertices is timed, because the dilated plane is made before the
    // loop.
    MeshBuilder mesh(red, w.decoded.image.width, w.decoded.image.height, w.aspect, 1.0f);
    benchmark::DoNotOptimize(&mesh);
  }
}

void BM_StepGradientAndSmoothing(benchmark::State& state) {
  const Working w = working_for(static_cast<int>(state.range(0)));
  MeshBuilder mesh(dilated_red(w), w.decoded.image.width, w.decoded.image.height, w.aspect, 1.0f);
  // The same mesh is smoothed each time, so every iteration after the first works on already
  // smoothed data.
  for (auto _ : state) mesh.smooth(2);
}

// Producing the arrays slice by slice and writing them over the previous file, as the
// command's write step does.
void BM_StepWrite(benchmark::State& state) {
  const Working w = working_for(static_cast<int>(state.range(0)));
  MeshBuilder mesh(dilated_red(w), w.decoded.image.width, w.decoded.image.height, w.aspect, 1.0f);
  mesh.smooth(2);
  const std::string path = (maps().folder.path() / "write.bin").string();
  // Slices of 16384 vertices. The buffer holds three floats per vertex, enough for a slice of
  // positions. A slice of depths uses a third of it.
  constexpr size_t kSlice = 16384;
  std::vector<float> buffer(3 * kSlice);
  const size_t count = mesh.vertex_count();
  for (auto _ : state) {
    // There is no O_TRUNC, so each iteration writes over the previous file in place, and the
    // ftruncate below sets its final length.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    for (int array = 0; array < 2; ++array) {
      for (size_t first = 0; first < count; first += kSlice) {
        // Clamps the last slice. With count 40000 the slices are 0 to 16384, 16384 to 32768 and
        // 32768 to 40000.
        const size_t last = std::min(count, first + kSlice);
        array == 0 ? mesh.fill_positions(first, last, buffer.data())
                   : mesh.fill_depths(first, last, buffer.data());
        // 12 bytes for a position of three floats and 4 bytes for one depth float, so 16 bytes per
        // vertex in all.
        const size_t bytes = (array == 0 ? 12 : 4) * (last - first);
        if (::write(fd, buffer.data(), bytes) != static_cast<ssize_t>(bytes)) {
          state.SkipWithError("write failed");
        }
      }
    }
    // Cuts the file to exactly the positions plus the depths, 16 bytes times count.
    if (::ftruncate(fd, static_cast<off_t>(16 * count)) != 0) state.SkipWithError("ftruncate");
    ::close(fd);
  }
}

// Argument 0: the 1024 x 1024 PNG; 1: the 2048 x 1024 lossy WebP; 2: the 2048 x 1024 PNG; 3: the
// 2048 x 1024 lossless WebP.
#define MAPS ->ArgName("map")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)
// Wall-clock time and a fixed 40 iterations, so each median is taken over the same number of
// paired samples.
BENCHMARK(BM_CommandOverDecode) MAPS->UseRealTime()->Iterations(40);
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
