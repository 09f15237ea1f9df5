// libFuzzer target: a depth map's bytes through the decoder and the mesh steps.
//
// Input: four parameter bytes, then the file. Byte 0 picks the size cap (0 to 64), byte 1 the
// dilation passes (0 to 3), byte 2 the smoothing passes (0 to 2), byte 3 the depth scale and,
// for files without a known signature, the format. Small grids are also built by the plain
// reference implementation and must match it byte for byte. Small pictures are also decoded
// without the cap: the capped pixels must be the uncapped picture's nearest-neighbour samples,
// and a PNG's pixels must be those of libpng's own transformations.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "depth/image_decode.h"
#include "depth/image_fixtures.h"
#include "depth/mesh.h"
#include "depth/reference_mesh.h"

using namespace zarivo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static constexpr float kDepths[] = {1.0f, 0.0f, -3.0f, 7.5f};
  const uint32_t max_side = data[0] % 65;
  const uint32_t radius = data[1] % 4;
  const uint32_t smooth_passes = data[2] % 3;
  const float mesh_depth = kDepths[data[3] % 4];
  const std::span<const uint8_t> file(data + 4, size - 4);

  auto signature =
      image::format_from_signature(file.first(std::min(file.size(), image::kSignatureLength)));
  image::Format format = (data[3] & 4) ? image::Format::webp : image::Format::png;
  if (signature) {
    if (!*signature) return 0;
    format = **signature;
  }
  // A lower limit than the command's keeps each run small; the header check is the same.
  auto decoded = image::decode(file, format, {.memory_limit = 16u << 20, .max_side = max_side});
  if (!decoded) return 0;
  const image::RgbaImage& working = decoded->image;
  if (working.width > max_side || working.height > max_side ||
      working.pixels.size() != size_t{4} * working.width * working.height) {
    std::abort();
  }
  // Keeping only red (the command's way) gives the red of the RGBA decode.
  auto red = image::decode(file, format,
                           {.memory_limit = 16u << 20, .max_side = max_side, .red_only = true});
  if (!red || red->image.pixels.size() != size_t{working.width} * working.height) std::abort();
  for (size_t i = 0; i < red->image.pixels.size(); ++i) {
    if (red->image.pixels[i] != working.pixels[4 * i]) std::abort();
  }
  if (uint64_t{decoded->source_width} * decoded->source_height <= 4096) {
    auto whole = image::decode(file, format, {.memory_limit = 16u << 20});
    if (whole) {
      const image::RgbaImage sampled =
          image::resize_nearest(whole->image, working.width, working.height);
      if (sampled.pixels != working.pixels) std::abort();
      if (format == image::Format::png) {
        const auto reference = test::decode_png_with_libpng(
            std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
        if (reference && reference->pixels != whole->image.pixels) std::abort();
      }
    }
  }
  const float aspect =
      static_cast<float>(decoded->source_width) / static_cast<float>(decoded->source_height);
  const depth::MeshArrays mesh =
      depth::compute_mesh(working, {aspect, mesh_depth, radius, smooth_passes});
  const size_t vertices = size_t{working.width} * working.height;
  if (mesh.positions.size() != 3 * vertices || mesh.depths.size() != vertices) std::abort();
  if (vertices > 0 && vertices <= 1024) {
    const test::ReferenceMesh reference =
        test::reference_mesh(working, aspect, mesh_depth, radius, smooth_passes);
    if (std::memcmp(mesh.positions.data(), reference.positions.data(),
                    mesh.positions.size() * sizeof(float)) != 0 ||
        std::memcmp(mesh.depths.data(), reference.depths.data(),
                    mesh.depths.size() * sizeof(float)) != 0) {
      std::abort();
    }
  }
  return 0;
}
