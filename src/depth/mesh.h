#pragma once
// The steps that turn a depth map's working image into the mesh's vertex arrays.
//
// Only the red channel of the working image takes part: it is copied into a plane of one byte per
// pixel, which the dilation widens in place. All coordinate, depth and gradient arithmetic is in
// single precision, each operation rounded in the order written; this module is built without
// floating-point contraction so that the compiler keeps it so.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "depth/image_decode.h"

namespace zarivo::depth {

// A red value below this never spreads during dilation.
inline constexpr uint8_t kDilationThreshold = 10;
// A vertex is smoothed only when its gradient is greater than this.
inline constexpr float kEdgeThreshold = 0.08f;

// The red channel of `image`, one byte per pixel in the same order.
std::vector<uint8_t> red_plane(const image::RgbaImage& image);

// Runs `passes` dilation passes over a width x height red plane. In one pass every interior
// pixel whose value is at least kDilationThreshold raises each darker pixel of its 3 x 3 block to
// its own value; all pixels read the plane as it was at the start of the pass, and where several
// centres reach one pixel the last in row order wins. Nothing changes when a side is below 3.
void dilate(std::span<uint8_t> red, uint32_t width, uint32_t height, uint32_t passes);

// The vertex arrays of a width x height grid: 3 floats (x, y, z) and 1 depth per vertex, in row
// order from the top row.
struct MeshArrays {
  uint32_t width = 0;
  uint32_t height = 0;
  std::unique_ptr<float[]> positions;  // 3 * width * height
  std::unique_ptr<float[]> depths;     // width * height

  uint64_t vertex_count() const { return uint64_t{width} * height; }
  std::span<float> position_span() { return {positions.get(), 3 * vertex_count()}; }
  std::span<float> depth_span() { return {depths.get(), vertex_count()}; }
};

// Builds the vertex grid from the (dilated) red plane: depth = red / 255, z = mesh_depth * depth,
// and x, y spread over the picture's proportions `aspect` with the perspective pre-compensation
// s = (4 - z) * 0.25.
MeshArrays build_vertices(std::span<const uint8_t> red, uint32_t width, uint32_t height,
                          float aspect, float mesh_depth);

// For every vertex, whether the depth gradient sqrt(dy * dy + dx * dx) (central differences,
// clamped at the edges, not halved) is greater than kEdgeThreshold.
std::vector<uint8_t> edge_mask(std::span<const float> depths, uint32_t width, uint32_t height);

// Runs `iterations` smoothing passes: each vertex whose `mask` entry is set gets the mean of the
// positions of its 3 x 3 block inside the grid, read from the positions as they were at the start
// of the pass.
void smooth(std::span<float> positions, std::span<const uint8_t> mask, uint32_t width,
            uint32_t height, uint32_t iterations);

// All steps in order: dilation, vertices, gradient and smoothing.
struct MeshParams {
  float aspect = 1;
  float mesh_depth = 1;
  uint32_t expand_radius = 0;
  uint32_t smooth_iterations = 0;
};
MeshArrays compute_mesh(const image::RgbaImage& working, const MeshParams& params);

}  // namespace zarivo::depth
