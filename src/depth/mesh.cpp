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
void dilate_rows(uint8_t* red, uint32_t width, const uint8_t* centres, uint32_t first,
                 uint32_t last) {
  const size_t stride = size_t{width} + 2;
  for (uint32_t r = first; r < last; ++r) {
    uint8_t* row = red + size_t{width} * r;
    // Frame rows r, r + 1 and r + 2 hold plane rows r - 1, r and r + 1; frame column c holds
    // plane column c - 1, so plane column c's block spans frame columns c to c + 2.
    const uint8_t* up = centres + stride * r;
    const uint8_t* mid = up + stride;
    const uint8_t* down = mid + stride;
    for (uint32_t c = 0; c < width; ++c) {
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

// Mean of the 3 x 3 block around vertex (r, c) that lies inside the grid, read from `from`,
// written to `to`. The sums run in block order (row above, own row, row below; left to right).
void smooth_vertex(const float* from, float* to, uint32_t width, uint32_t height, uint32_t r,
                   uint32_t c) {
  float sx = 0.0f, sy = 0.0f, sz = 0.0f;
  uint32_t n = 0;
  for (int dr = -1; dr <= 1; ++dr) {
    const int64_t rr = int64_t{r} + dr;
    if (rr < 0 || rr >= height) continue;
    for (int dc = -1; dc <= 1; ++dc) {
      const int64_t cc = int64_t{c} + dc;
      if (cc < 0 || cc >= width) continue;
      const float* p = from + 3 * (static_cast<size_t>(rr) * width + static_cast<size_t>(cc));
      sx += p[0];
      sy += p[1];
      sz += p[2];
      ++n;
    }
  }
  const float count = static_cast<float>(n);
  float* out = to + 3 * (size_t{r} * width + c);
  out[0] = sx / count;
  out[1] = sy / count;
  out[2] = sz / count;
}

// The interior case of smooth_vertex, with all nine vertices present.
void smooth_interior_vertex(const float* from, float* to, size_t width, size_t i) {
  const float* up = from + 3 * (i - width - 1);
  const float* mid = from + 3 * (i - 1);
  const float* down = from + 3 * (i + width - 1);
  float* out = to + 3 * i;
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
  for (uint32_t r = 0; r < height; ++r) {
    const float* row = depths.data() + size_t{width} * r;
    const float* up = r > 0 ? row - width : row;
    const float* down = r + 1 < height ? row + width : row;
    uint8_t* out = mask.data() + size_t{width} * r;
    for (uint32_t c = 0; c < width; ++c) {
      const uint32_t left = c > 0 ? c - 1 : c;
      const uint32_t right = c + 1 < width ? c + 1 : c;
      const float dx = row[right] - row[left];
      const float dy = down[c] - up[c];
      out[c] = std::sqrt(dy * dy + dx * dx) > kEdgeThreshold;
    }
  }
  return mask;
}

void smooth(std::span<float> positions, std::span<const uint8_t> mask, uint32_t width,
            uint32_t height, uint32_t iterations) {
  if (mask.empty()) return;
  const size_t count = mask.size();
  for (uint32_t pass = 0; pass < iterations; ++pass) {
    const std::unique_ptr<float[]> snapshot(new float[3 * count]);
    std::memcpy(snapshot.get(), positions.data(), 3 * count * sizeof(float));
    for (uint32_t r = 0; r < height; ++r) {
      const bool inner_row = r > 0 && r + 1 < height;
      const uint8_t* row_mask = mask.data() + size_t{width} * r;
      for (uint32_t c = 0; c < width; ++c) {
        if (!row_mask[c]) continue;
        if (inner_row && c > 0 && c + 1 < width) {
          smooth_interior_vertex(snapshot.get(), positions.data(), width, size_t{width} * r + c);
        } else {
          smooth_vertex(snapshot.get(), positions.data(), width, height, r, c);
        }
      }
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
