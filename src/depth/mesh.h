#pragma once
// The steps that turn a depth map's working image into the mesh's vertex arrays.
//
// Only the red channel of the working image takes part: it is copied into a plane of one byte per
// pixel, which the dilation widens in place. All coordinate, depth and gradient arithmetic is in
// single precision, each operation rounded in the order written; this module is built without
// floating-point contraction so that the compiler keeps it so.
//
// The vertex arrays are never held whole: a vertex's position before smoothing follows from its
// row, its column and its sampled red value, and smoothing changes only the vertices on steep
// edges, so MeshBuilder keeps the sampled plane and the smoothed edge vertices and produces any
// range of the arrays on request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "depth/image_decode.h"
#include "depth/row_team.h"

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
// `team` shares the rows (without one, a team is made for the call when the plane is large).
void dilate(std::span<uint8_t> red, uint32_t width, uint32_t height, uint32_t passes,
            RowTeam* team = nullptr);

// Rows [first, last) of what dilate() makes of the plane `red`, into `out` (width bytes per
// row), on the calling thread. They depend only on the plane's rows from first - passes to
// last + passes; `out` may be the plane's own rows.
void dilate_rows(std::span<const uint8_t> red, uint32_t width, uint32_t height, uint32_t passes,
                 size_t first, size_t last, uint8_t* out);

// For every vertex, whether the depth gradient sqrt(dy * dy + dx * dx) (central differences,
// clamped at the edges, not halved) is greater than kEdgeThreshold.
std::vector<uint8_t> edge_mask(std::span<const float> depths, uint32_t width, uint32_t height);

// Runs `iterations` smoothing passes: each vertex whose `mask` entry is set gets the mean of the
// positions of its 3 x 3 block inside the grid, read from the positions as they were at the start
// of the pass.
void smooth(std::span<float> positions, std::span<const uint8_t> mask, uint32_t width,
            uint32_t height, uint32_t iterations);

class MeshBuilder {
 public:
  // The vertex grid over the (dilated) red plane, width x height: depth = red / 255,
  // z = mesh_depth * depth, and x, y spread over the picture's proportions `aspect` with the
  // perspective pre-compensation s = (4 - z) * 0.25.
  MeshBuilder(std::vector<uint8_t> red, uint32_t width, uint32_t height, float aspect,
              float mesh_depth, RowTeam* team = nullptr);

  // Only the vertex rows [first_row, last_row) of that grid (a window), on the calling thread:
  // `dilated` holds the dilated plane's rows from `dilated_first` to last_row, where
  // dilated_first is at most first_sampled_row(first_row, last_row, height). The gradient is
  // taken only where a vertex's neighbours lie in the window (or outside the grid), so the
  // window's end rows miss their edges; the first smoothing pass reads only unsmoothed
  // positions, and each later one carries that miss one row inwards, so smooth(n) makes the
  // positions exact from n rows inside the window's ends (and up to a grid edge).
  MeshBuilder(std::vector<uint8_t> dilated, uint32_t dilated_first, uint32_t width, uint32_t height,
              float aspect, float mesh_depth, uint32_t first_row, uint32_t last_row);

  // The dilated row that vertex row `row` samples (`row` or the one above).
  static uint32_t sampled_row(uint32_t row, uint32_t height);
  // The first dilated row that vertex rows [first_row, last_row) sample.
  static uint32_t first_sampled_row(uint32_t first_row, uint32_t last_row, uint32_t height);

  // The gradient of the depths, and `iterations` smoothing passes over the edge vertices.
  void smooth(uint32_t iterations);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint64_t vertex_count() const { return uint64_t{width_} * height_; }

  // Positions (x, y, z) of vertices [first, last) into `out`, 3 floats each (vertices of the
  // window's rows).
  void fill_positions(size_t first, size_t last, float* out) const;
  // Depths of vertices [first, last) into `out`.
  void fill_depths(size_t first, size_t last, float* out) const;

 private:
  MeshBuilder(std::vector<uint8_t> dilated, uint32_t dilated_first, uint32_t width, uint32_t height,
              float aspect, float mesh_depth, uint32_t first_row, uint32_t last_row, RowTeam* team,
              bool solo);

  size_t first_vertex() const { return size_t{width_} * first_row_; }
  // edge_mask over the sampled plane.
  std::vector<uint8_t> sampled_edge_mask() const;

  RowTeam* team_;
  bool solo_;  // never makes a team of its own
  uint32_t width_;
  uint32_t height_;
  uint32_t first_row_;  // the window
  uint32_t last_row_;
  std::vector<uint8_t> sampled_;  // the red value each vertex of the window samples, in order
  std::array<float, 256> depth_of_{}, z_of_{}, s_of_{};
  std::vector<float> x_before_s_;  // per column: u * a - 0.5 * a
  std::vector<float> y_before_s_;  // per row: 0.5 - t
  std::vector<size_t> edges_;      // vertices with a steep gradient, ascending
  std::vector<float> smoothed_;    // their positions after smoothing, 3 floats each
};

// What vertex rows [first, last) of a grid `height` rows high need when they are built alone, as
// a band: dilate_rows over [dilated_first, window_last) of the red plane, a windowed MeshBuilder
// over [window_first, window_last) with those rows and smooth(iterations) give exactly the whole
// grid's positions and depths for the band's rows. They read only the plane's rows below
// rows_needed.
struct BandWindow {
  uint32_t window_first = 0;
  uint32_t window_last = 0;
  uint32_t dilated_first = 0;
  uint32_t rows_needed = 0;
};
BandWindow band_window(uint32_t first, uint32_t last, uint32_t height, uint32_t passes,
                       uint32_t iterations);

// The whole arrays, for callers that want them in memory.
struct MeshArrays {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> positions;  // 3 * width * height
  std::vector<float> depths;     // width * height
};

// All steps in order: dilation, vertices, gradient and smoothing.
struct MeshParams {
  float aspect = 1;
  float mesh_depth = 1;
  uint32_t expand_radius = 0;
  uint32_t smooth_iterations = 0;
};
MeshArrays compute_mesh(const image::RgbaImage& working, const MeshParams& params);

}  // namespace zarivo::depth
