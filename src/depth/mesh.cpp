#include "depth/mesh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace zarivo::depth {
namespace {

// floor(value) as an index below `size`: a negative or not-a-number value gives 0, and a value
// past the last index (which single precision can produce only for sides beyond 2^24) gives the
// last index, so the conversion is always defined.
uint32_t floor_index(float value, uint32_t size) {
  const float f = std::floor(value);
  if (!(f > 0.0f)) return 0;
  if (f >= static_cast<float>(size - 1)) return size - 1;
  return static_cast<uint32_t>(f);
}

// One dilation pass over rows [first, last) of the plane, in place. `centres` holds the plane as
// it was at the start of the pass, with a zero frame one pixel wide around it and zeros also at
// the plane's own border, which is never a centre. Zero never wins: every pixel compares against
// at least kDilationThreshold - 1.
void dilate_rows(uint8_t* __restrict red, size_t width, const uint8_t* __restrict centres,
                 size_t first, size_t last) {
  const size_t stride = width + 2;
  for (size_t r = first; r < last; ++r) {
    uint8_t* __restrict row = red + width * r;
    // Frame rows r, r + 1 and r + 2 hold plane rows r - 1, r and r + 1; frame column c holds
    // plane column c - 1, so plane column c's block spans frame columns c to c + 2.
    const uint8_t* up = centres + stride * r;
    const uint8_t* mid = up + stride;
    const uint8_t* down = mid + stride;
    for (size_t c = 0; c < width; ++c) {
      const uint8_t old = row[c];
      const uint8_t floor = std::max<uint8_t>(old, kDilationThreshold - 1);
      uint8_t value = old;
      // Centres in visiting order; a later one that reaches this pixel overrides an earlier one.
      const uint8_t q0 = up[c], q1 = up[c + 1], q2 = up[c + 2];
      const uint8_t q3 = mid[c], q4 = mid[c + 2];
      const uint8_t q5 = down[c], q6 = down[c + 1], q7 = down[c + 2];
      value = q0 > floor ? q0 : value;
      value = q1 > floor ? q1 : value;
      value = q2 > floor ? q2 : value;
      value = q3 > floor ? q3 : value;
      value = q4 > floor ? q4 : value;
      value = q5 > floor ? q5 : value;
      value = q6 > floor ? q6 : value;
      value = q7 > floor ? q7 : value;
      row[c] = value;
    }
  }
}

// The rows of a vertex's 3 x 3 block as they were at the start of a smoothing pass: above, own,
// below; nullptr where the block leaves the grid.
struct BlockRows {
  const float* rows[3];
};

// Stores in `out` the mean of the block's vertices inside the grid around column c. The sums run
// in block order (row above, own row, row below; left to right).
void smooth_vertex(const BlockRows& block, size_t width, size_t c, float* out) {
  float sx = 0.0f, sy = 0.0f, sz = 0.0f;
  uint32_t n = 0;
  for (const float* row : block.rows) {
    if (!row) continue;
    for (size_t cc = c > 0 ? c - 1 : 0; cc <= c + 1 && cc < width; ++cc) {
      sx += row[3 * cc];
      sy += row[3 * cc + 1];
      sz += row[3 * cc + 2];
      ++n;
    }
  }
  const float count = static_cast<float>(n);
  out[0] = sx / count;
  out[1] = sy / count;
  out[2] = sz / count;
}

// smooth_vertex for a vertex whose whole block lies inside the grid.
void smooth_inner_vertex(const BlockRows& block, size_t c, float* out) {
  const float* up = block.rows[0] + 3 * (c - 1);
  const float* mid = block.rows[1] + 3 * (c - 1);
  const float* down = block.rows[2] + 3 * (c - 1);
  for (int k = 0; k < 3; ++k) {
    float sum = 0.0f;
    sum += up[k];
    sum += up[3 + k];
    sum += up[6 + k];
    sum += mid[k];
    sum += mid[3 + k];
    sum += mid[6 + k];
    sum += down[k];
    sum += down[3 + k];
    sum += down[6 + k];
    out[k] = sum / 9.0f;
  }
}

}  // namespace

std::vector<uint8_t> red_plane(const image::RgbaImage& image) {
  const size_t count = size_t{image.width} * image.height;
  std::vector<uint8_t> red(count);
  const uint8_t* pixels = image.pixels.data();
  for (size_t i = 0; i < count; ++i) red[i] = pixels[4 * i];
  return red;
}

void dilate(std::span<uint8_t> red, uint32_t width, uint32_t height, uint32_t passes) {
  if (passes == 0 || width < 3 || height < 3) return;
  const size_t stride = size_t{width} + 2;
  std::vector<uint8_t> centres(stride * (size_t{height} + 2), 0);
  for (uint32_t pass = 0; pass < passes; ++pass) {
    for (uint32_t r = 1; r + 1 < height; ++r) {
      std::memcpy(centres.data() + stride * (r + 1) + 2, red.data() + size_t{width} * r + 1,
                  width - 2);
    }
    dilate_rows(red.data(), width, centres.data(), 0, height);
  }
}

MeshArrays build_vertices(std::span<const uint8_t> red, uint32_t width, uint32_t height,
                          float aspect, float mesh_depth) {
  MeshArrays mesh;
  mesh.width = width;
  mesh.height = height;
  const uint64_t count = mesh.vertex_count();
  mesh.positions.reset(new float[3 * count]);
  mesh.depths.reset(new float[count]);
  if (count == 0) return mesh;

  // Everything that depends on the red value alone, per value.
  std::array<float, 256> depth_of, z_of, s_of;
  for (int v = 0; v < 256; ++v) {
    const float d = static_cast<float>(v) / 255.0f;
    const float z = mesh_depth * d;
    depth_of[v] = d;
    z_of[v] = z;
    s_of[v] = (4.0f - z) * 0.25f;
  }
  // Per column: the sampled column and u * a - 0.5 * a.
  const float last_column = static_cast<float>(width - 1);
  std::vector<uint32_t> sample_column(width);
  std::vector<float> x_before_s(width);
  for (uint32_t c = 0; c < width; ++c) {
    const float u = static_cast<float>(c) / last_column;
    sample_column[c] = floor_index(last_column * u, width);
    x_before_s[c] = u * aspect - 0.5f * aspect;
  }
  const float last_row = static_cast<float>(height - 1);
  float* positions = mesh.positions.get();
  float* depths = mesh.depths.get();
  for (uint32_t r = 0; r < height; ++r) {
    const float t = static_cast<float>(r) / last_row;
    const float v = 1.0f - t;
    const uint32_t sample_row = floor_index(last_row * (1.0f - v), height);
    const float y_before_s = 0.5f - t;
    const uint8_t* source = red.data() + size_t{width} * sample_row;
    float* p = positions + 3 * (size_t{width} * r);
    float* dp = depths + size_t{width} * r;
    for (uint32_t c = 0; c < width; ++c) {
      const uint8_t value = source[sample_column[c]];
      const float s = s_of[value];
      p[3 * c] = x_before_s[c] * s;
      p[3 * c + 1] = s * y_before_s;
      p[3 * c + 2] = z_of[value];
      dp[c] = depth_of[value];
    }
  }
  return mesh;
}

std::vector<uint8_t> edge_mask(std::span<const float> depths, uint32_t width, uint32_t height) {
  std::vector<uint8_t> mask(size_t{width} * height);
  if (mask.empty()) return mask;
  const size_t w = width;
  for (size_t r = 0; r < height; ++r) {
    const float* __restrict row = depths.data() + w * r;
    const float* __restrict up = r > 0 ? row - w : row;
    const float* __restrict down = r + 1 < height ? row + w : row;
    uint8_t* __restrict out = mask.data() + w * r;
    const auto edge = [&](size_t c, size_t left, size_t right) {
      const float dx = row[right] - row[left];
      const float dy = down[c] - up[c];
      return static_cast<uint8_t>(std::sqrt(dy * dy + dx * dx) > kEdgeThreshold);
    };
    out[0] = edge(0, 0, w > 1 ? 1 : 0);
    for (size_t c = 1; c + 1 < w; ++c) {
      const float dx = row[c + 1] - row[c - 1];
      const float dy = down[c] - up[c];
      out[c] = std::sqrt(dy * dy + dx * dx) > kEdgeThreshold;
    }
    if (w > 1) out[w - 1] = edge(w - 1, w - 2, w - 1);
  }
  return mask;
}

void smooth(std::span<float> positions, std::span<const uint8_t> mask, uint32_t width,
            uint32_t height, uint32_t iterations) {
  if (mask.empty() || iterations == 0) return;
  // Only masked vertices change, and each reads its block as it was at the start of the pass.
  // Rows run in order, so a pass needs the old values of the row being changed and of the row
  // above (when that one changed too); the row below is still untouched.
  const size_t w = width;
  const size_t row_floats = 3 * w;
  std::vector<uint8_t> row_has_edges(height);
  for (size_t r = 0; r < height; ++r) {
    const uint8_t* row = mask.data() + w * r;
    row_has_edges[r] = std::find(row, row + w, 1) != row + w;
  }
  const std::unique_ptr<float[]> saved(new float[2 * row_floats]);
  for (uint32_t pass = 0; pass < iterations; ++pass) {
    const float* saved_above = nullptr;  // old values of row r - 1, if it changed
    for (size_t r = 0; r < height; ++r) {
      if (!row_has_edges[r]) {
        saved_above = nullptr;
        continue;
      }
      float* current = positions.data() + row_floats * r;
      float* saved_current = saved.get() + row_floats * (r % 2);
      std::memcpy(saved_current, current, row_floats * sizeof(float));
      const BlockRows block{{r == 0        ? nullptr
                             : saved_above ? saved_above
                                           : current - row_floats,
                             saved_current, r + 1 < height ? current + row_floats : nullptr}};
      const bool inner_row = block.rows[0] && block.rows[2];
      const uint8_t* row_mask = mask.data() + w * r;
      for (size_t c = 0; c < w; ++c) {
        if (!row_mask[c]) continue;
        if (inner_row && c > 0 && c + 1 < w) {
          smooth_inner_vertex(block, c, current + 3 * c);
        } else {
          smooth_vertex(block, w, c, current + 3 * c);
        }
      }
      saved_above = saved_current;
    }
  }
}

MeshArrays compute_mesh(const image::RgbaImage& working, const MeshParams& params) {
  std::vector<uint8_t> red = red_plane(working);
  dilate(red, working.width, working.height, params.expand_radius);
  MeshArrays mesh =
      build_vertices(red, working.width, working.height, params.aspect, params.mesh_depth);
  const std::vector<uint8_t> mask = edge_mask(mesh.depth_span(), mesh.width, mesh.height);
  smooth(mesh.position_span(), mask, mesh.width, mesh.height, params.smooth_iterations);
  return mesh;
}

}  // namespace zarivo::depth
