#include "depth/mesh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "depth/row_team.h"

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
void dilate_pass(uint8_t* __restrict red, size_t width, const uint8_t* __restrict centres,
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

// Runs fn(team) with `team`, or with a team of `members` made for the call.
template <class Fn>
void with_team(RowTeam* team, size_t members, const Fn& fn) {
  if (team) return fn(*team);
  RowTeam local(members);
  fn(local);
}

// Whether the gradient of depth(i) at row r, column c is greater than the edge threshold.
// Neighbours outside the grid are replaced by the vertex's own row or column.
template <class DepthAt>
bool steep_at(const DepthAt& depth, size_t w, size_t h, size_t r, size_t c) {
  const size_t row = w * r;
  const size_t up = r > 0 ? row - w : row;
  const size_t down = r + 1 < h ? row + w : row;
  const size_t left = c > 0 ? c - 1 : c;
  const size_t right = c + 1 < w ? c + 1 : c;
  const float dx = depth(row + right) - depth(row + left);
  const float dy = depth(down + c) - depth(up + c);
  return std::sqrt(dy * dy + dx * dx) > kEdgeThreshold;
}

// Marks rows [first, last) of `mask` where the gradient is steep.
template <class DepthAt>
void edge_rows(const DepthAt& depth, size_t w, size_t h, size_t first, size_t last,
               uint8_t* __restrict mask) {
  for (size_t r = first; r < last; ++r) {
    for (size_t c = 0; c < w; ++c) mask[w * r + c] = steep_at(depth, w, h, r, c);
  }
}

template <class DepthAt>
std::vector<uint8_t> edge_mask_of(const DepthAt& depth, size_t w, size_t h) {
  std::vector<uint8_t> mask(w * h);
  edge_rows(depth, w, h, 0, h, mask.data());
  return mask;
}

// The set entries of `mask`, ascending.
std::vector<size_t> set_indices(std::span<const uint8_t> mask) {
  std::vector<size_t> indices;
  const uint8_t* const end = mask.data() + mask.size();
  for (const uint8_t* p = mask.data(); p < end; ++p) {
    p = static_cast<const uint8_t*>(std::memchr(p, 1, static_cast<size_t>(end - p)));
    if (!p) break;
    indices.push_back(static_cast<size_t>(p - mask.data()));
  }
  return indices;
}

// Smoothing passes over the vertices `edges` (ascending) of a w x h grid; base(i, r, c, out)
// gives the position before smoothing of vertex i in row r, column c, which every other vertex
// keeps. Returns the edge vertices' positions after the last pass, 3 floats each. Without a
// team, one of up to `max_members` is made for the call when there are many edges.
//
// Each pass reads only the previous pass's values. A vertex's block is visited in block order
// (row above, own row, row below; left to right), and the sums add the values in that order.
// Edges are ascending, so for each of the three block rows the first edge at or after the block
// row's start only moves forward: three cursors find which block members are edges.
template <class Base>
std::vector<float> smooth_edges(const std::vector<size_t>& edges, const Base& base, size_t w,
                                size_t h, uint32_t iterations, RowTeam* team, size_t max_members) {
  const size_t m = edges.size();
  std::vector<float> current(3 * m), next(3 * m);
  for (size_t k = 0; k < m; ++k) base(edges[k], edges[k] / w, edges[k] % w, &current[3 * k]);
  // Where block row d of edge k starts (valid only when that row lies inside the grid).
  const auto block_start = [&](size_t k, size_t d) {
    const size_t r = edges[k] / w, c = edges[k] % w;
    return (r + d - 1) * w + (c > 0 ? c - 1 : 0);
  };
  const auto smooth_range = [&](size_t first, size_t last) {
    if (first >= last) return;
    size_t cursors[3] = {0, 0, 0};
    const size_t first_row = edges[first] / w;
    for (size_t d = 0; d < 3; ++d) {
      if ((d == 0 && first_row == 0) || (d == 2 && first_row + 1 >= h)) continue;
      cursors[d] = static_cast<size_t>(
          std::lower_bound(edges.begin(), edges.end(), block_start(first, d)) - edges.begin());
    }
    for (size_t k = first; k < last; ++k) {
      const size_t i = edges[k];
      const size_t r = i / w;
      const size_t c = i % w;
      const size_t first_column = c > 0 ? c - 1 : 0;
      const size_t last_column = c + 1 < w ? c + 1 : c;
      float sx = 0.0f, sy = 0.0f, sz = 0.0f;
      uint32_t n = 0;
      for (size_t d = 0; d < 3; ++d) {
        if ((d == 0 && r == 0) || (d == 2 && r + 1 >= h)) continue;
        const size_t block_row = r + d - 1;
        const size_t row = block_row * w;
        size_t& cursor = cursors[d];
        while (cursor < m && edges[cursor] < row + first_column) ++cursor;
        size_t q = cursor;
        for (size_t j = row + first_column; j <= row + last_column; ++j) {
          float unchanged[3];
          const float* value = unchanged;
          if (q < m && edges[q] == j) {
            value = &current[3 * q];
            ++q;
          } else {
            base(j, block_row, j - row, unchanged);
          }
          sx += value[0];
          sy += value[1];
          sz += value[2];
          ++n;
        }
      }
      const float count = static_cast<float>(n);
      next[3 * k] = sx / count;
      next[3 * k + 1] = sy / count;
      next[3 * k + 2] = sz / count;
    }
  };
  constexpr size_t kEdgesPerChunk = 2048;
  with_team(team, std::clamp<size_t>(m / kEdgesPerChunk, 1, max_members), [&](RowTeam& members) {
    for (uint32_t pass = 0; pass < iterations; ++pass) {
      members.for_rows(m, smooth_range, kEdgesPerChunk);
      current.swap(next);
    }
  });
  return current;
}

}  // namespace

std::vector<uint8_t> red_plane(const image::RgbaImage& image) {
  const size_t count = size_t{image.width} * image.height;
  std::vector<uint8_t> red(count);
  const uint8_t* pixels = image.pixels.data();
  for (size_t i = 0; i < count; ++i) red[i] = pixels[4 * i];
  return red;
}

void dilate(std::span<uint8_t> red, uint32_t width, uint32_t height, uint32_t passes,
            RowTeam* team) {
  if (passes == 0 || width < 3 || height < 3) return;
  // Bands of rows run on their own threads without meeting between passes (see dilate_rows).
  // Bands are used only where the extra rows stay few.
  const size_t w = width;
  const size_t h = height;
  size_t bands = team_size_for(uint64_t{width} * height);
  while (bands > 1 && 2 * size_t{passes} * bands > h / 2) --bands;
  if (bands == 1) return dilate_rows(red, width, height, passes, 0, h, red.data());
  std::vector<uint8_t> result(w * h);
  with_team(team, bands, [&](RowTeam& members) {
    members.for_rows(
        h,
        [&](size_t first, size_t last) {
          dilate_rows(red, width, height, passes, first, last, result.data() + w * first);
        },
        (h + bands - 1) / bands);
  });
  std::memcpy(red.data(), result.data(), w * h);
}

void dilate_rows(std::span<const uint8_t> red, uint32_t width, uint32_t height, uint32_t passes,
                 size_t first, size_t last, uint8_t* out) {
  const size_t w = width;
  const size_t h = height;
  if (passes == 0 || width < 3 || height < 3) {
    std::memmove(out, red.data() + w * first, w * (last - first));
    return;
  }
  // The band works on a private copy of its rows plus `passes` rows on either side. A row at
  // the copy's cut edge misses its neighbour outside, and that error moves one row inwards per
  // pass, so after all passes the band's own rows are exact.
  const size_t lo = first > passes ? first - passes : 0;
  const size_t hi = std::min(h, last + passes);
  std::vector<uint8_t> local(red.begin() + w * lo, red.begin() + w * hi);
  const size_t stride = w + 2;
  std::vector<uint8_t> centres(stride * (hi - lo + 2), 0);
  for (uint32_t pass = 0; pass < passes; ++pass) {
    // Rows 1 .. height - 2 of the whole plane are centres, the plane's border is not.
    for (size_t r = std::max<size_t>(lo, 1); r < std::min(hi, h - 1); ++r) {
      std::memcpy(centres.data() + stride * (r - lo + 1) + 2, local.data() + w * (r - lo) + 1,
                  w - 2);
    }
    dilate_pass(local.data(), w, centres.data(), 0, hi - lo);
  }
  std::memcpy(out, local.data() + w * (first - lo), w * (last - first));
}

std::vector<uint8_t> edge_mask(std::span<const float> depths, uint32_t width, uint32_t height) {
  return edge_mask_of([&](size_t i) { return depths[i]; }, width, height);
}

void smooth(std::span<float> positions, std::span<const uint8_t> mask, uint32_t width,
            uint32_t height, uint32_t iterations) {
  if (iterations == 0) return;
  const std::vector<size_t> edges = set_indices(mask);
  const std::vector<float> smoothed = smooth_edges(
      edges,
      [&](size_t j, size_t, size_t, float* out) {
        std::memcpy(out, &positions[3 * j], 3 * sizeof(float));
      },
      width, height, iterations, nullptr, 8);
  for (size_t k = 0; k < edges.size(); ++k) {
    std::memcpy(&positions[3 * edges[k]], &smoothed[3 * k], 3 * sizeof(float));
  }
}

uint32_t MeshBuilder::sampled_row(uint32_t row, uint32_t height) {
  const float last_row = static_cast<float>(height - 1);
  const float t = static_cast<float>(row) / last_row;
  const float v = 1.0f - t;
  return floor_index(last_row * (1.0f - v), height);
}

uint32_t MeshBuilder::first_sampled_row(uint32_t first_row, uint32_t last_row, uint32_t height) {
  uint32_t first = first_row;
  for (uint32_t r = first_row; r < last_row; ++r) first = std::min(first, sampled_row(r, height));
  return first;
}

MeshBuilder::MeshBuilder(std::vector<uint8_t> red, uint32_t width, uint32_t height, float aspect,
                         float mesh_depth, RowTeam* team)
    : MeshBuilder(std::move(red), 0, width, height, aspect, mesh_depth, 0, height, team, false) {}

MeshBuilder::MeshBuilder(std::vector<uint8_t> dilated, uint32_t dilated_first, uint32_t width,
                         uint32_t height, float aspect, float mesh_depth, uint32_t first_row,
                         uint32_t last_row)
    : MeshBuilder(std::move(dilated), dilated_first, width, height, aspect, mesh_depth, first_row,
                  last_row, nullptr, true) {}

MeshBuilder::MeshBuilder(std::vector<uint8_t> dilated, uint32_t dilated_first, uint32_t width,
                         uint32_t height, float aspect, float mesh_depth, uint32_t first_row,
                         uint32_t last_row, RowTeam* team, bool solo)
    : team_(team),
      solo_(solo),
      width_(width),
      height_(height),
      first_row_(first_row),
      last_row_(last_row),
      sampled_(std::move(dilated)) {
  // Everything that depends on the red value alone, per value.
  for (int value = 0; value < 256; ++value) {
    const float d = static_cast<float>(value) / 255.0f;
    const float z = mesh_depth * d;
    depth_of_[value] = d;
    z_of_[value] = z;
    s_of_[value] = (4.0f - z) * 0.25f;
  }
  if (width == 0 || height == 0) return;
  const size_t w = width;
  const size_t h = height;
  // Per column: u * a - 0.5 * a and the sampled column; per row: 0.5 - t and the sampled row.
  const float last_column = static_cast<float>(width - 1);
  std::vector<uint32_t> sample_column(w);
  x_before_s_.resize(w);
  for (uint32_t c = 0; c < width; ++c) {
    const float u = static_cast<float>(c) / last_column;
    sample_column[c] = floor_index(last_column * u, width);
    x_before_s_[c] = u * aspect - 0.5f * aspect;
  }
  const float last_row_value = static_cast<float>(height - 1);
  y_before_s_.resize(h);
  for (uint32_t r = 0; r < height; ++r) {
    const float t = static_cast<float>(r) / last_row_value;
    y_before_s_[r] = 0.5f - t;
  }
  // The rows of the window, and the dilated rows they sample, counted from the buffer's start.
  const size_t lo = first_row - dilated_first;
  const size_t hi = last_row - dilated_first;
  std::vector<uint32_t> sample_row(hi);
  for (size_t r = lo; r < hi; ++r) {
    sample_row[r] = sampled_row(static_cast<uint32_t>(r + dilated_first), height) - dilated_first;
  }
  // Single precision sometimes picks the pixel one lower. Where every pick lies at or before its
  // own place, filling the plane backwards reads only pixels not yet overwritten.
  bool identity = true, backwards_safe = true;
  for (size_t c = 0; c < w; ++c) {
    identity &= sample_column[c] == c;
    backwards_safe &= sample_column[c] <= c;
  }
  for (size_t r = lo; r < hi; ++r) {
    identity &= sample_row[r] == r;
    backwards_safe &= sample_row[r] <= r;
  }
  if (!identity) {
    std::vector<size_t> moved_columns;  // columns that sample another column, descending
    for (size_t c = w; c-- > 0;) {
      if (sample_column[c] != c) moved_columns.push_back(c);
    }
    const std::vector<uint8_t> copy = backwards_safe ? std::vector<uint8_t>() : sampled_;
    const uint8_t* source = backwards_safe ? sampled_.data() : copy.data();
    for (size_t r = hi; r-- > lo;) {
      const uint8_t* source_row = source + w * sample_row[r];
      uint8_t* row = sampled_.data() + w * r;
      if (sample_row[r] == r && backwards_safe) {
        for (const size_t c : moved_columns) row[c] = row[sample_column[c]];
      } else {
        for (size_t c = w; c-- > 0;) row[c] = source_row[sample_column[c]];
      }
    }
  }
  // Only the window's own rows stay.
  sampled_.erase(sampled_.begin(), sampled_.begin() + static_cast<ptrdiff_t>(w * lo));
  sampled_.resize(w * (hi - lo));
}

std::vector<uint8_t> MeshBuilder::sampled_edge_mask() const {
  // Where neither difference reaches 15 red levels, the gradient is at most
  // sqrt(2) * 14 / 255 = 0.0777 (plus rounding far below 1e-6) and cannot pass the threshold, so
  // a quick byte test leaves only the few candidates for the exact float computation.
  static_assert(kEdgeThreshold > 0.0777f + 1e-6f);
  constexpr uint8_t kCandidate = 15;
  const size_t w = width_;
  const size_t h = height_;
  const size_t offset = first_vertex();
  std::vector<uint8_t> mask(sampled_.size());
  const auto depth = [&](size_t i) { return depth_of_[sampled_[i - offset]]; };
  const auto candidates = [](const uint8_t* __restrict row, const uint8_t* __restrict up,
                             const uint8_t* __restrict down, uint8_t* __restrict out, size_t w) {
    for (size_t c = 1; c + 1 < w; ++c) {
      const uint8_t across = std::max(row[c + 1], row[c - 1]) - std::min(row[c + 1], row[c - 1]);
      const uint8_t along = std::max(down[c], up[c]) - std::min(down[c], up[c]);
      out[c] = std::max(across, along) >= kCandidate;
    }
  };
  // The rows whose neighbours lie in the window or outside the grid.
  const size_t first = first_row_ + (first_row_ > 0);
  const size_t last = std::max(first, last_row_ - size_t{last_row_ < h});
  const auto rows = [&](size_t begin, size_t end) {
    for (size_t r = first + begin; r < first + end; ++r) {
      const uint8_t* row = sampled_.data() + w * (r - first_row_);
      const uint8_t* up = r > 0 ? row - w : row;
      const uint8_t* down = r + 1 < h ? row + w : row;
      uint8_t* out = mask.data() + w * (r - first_row_);
      candidates(row, up, down, out, w);
      // The two end columns, and every candidate, get the exact test.
      out[0] = 1;
      out[w - 1] = 1;
      for (uint8_t* p = out; (p = static_cast<uint8_t*>(std::memchr(p, 1, out + w - p))); ++p) {
        *p = steep_at(depth, w, h, r, static_cast<size_t>(p - out));
      }
    }
  };
  with_team(team_, solo_ ? 1 : team_size_for(mask.size()),
            [&](RowTeam& members) { members.for_rows(last - first, rows); });
  return mask;
}

void MeshBuilder::smooth(uint32_t iterations) {
  edges_.clear();
  smoothed_.clear();
  if (iterations == 0 || sampled_.empty()) return;
  edges_ = set_indices(sampled_edge_mask());
  const size_t offset = first_vertex();
  for (size_t& edge : edges_) edge += offset;
  smoothed_ = smooth_edges(
      edges_,
      [&](size_t j, size_t r, size_t c, float* out) {
        const uint8_t value = sampled_[j - offset];
        const float s = s_of_[value];
        out[0] = x_before_s_[c] * s;
        out[1] = s * y_before_s_[r];
        out[2] = z_of_[value];
      },
      width_, height_, iterations, team_, solo_ ? 1 : 8);
}

void MeshBuilder::fill_positions(size_t first, size_t last, float* out) const {
  const size_t w = width_;
  size_t i = first;
  while (i < last) {
    const size_t r = i / w;
    const size_t row_end = std::min(last, w * (r + 1));
    const float y_before_s = y_before_s_[r];
    const uint8_t* row = sampled_.data() + w * (r - first_row_);
    const float* x_before_s = x_before_s_.data();
    float* p = out + 3 * (i - first);
    for (size_t c = i - w * r; c < row_end - w * r; ++c, p += 3) {
      const uint8_t value = row[c];
      const float s = s_of_[value];
      p[0] = x_before_s[c] * s;
      p[1] = s * y_before_s;
      p[2] = z_of_[value];
    }
    i = row_end;
  }
  auto edge = std::lower_bound(edges_.begin(), edges_.end(), first);
  for (; edge != edges_.end() && *edge < last; ++edge) {
    const size_t k = static_cast<size_t>(edge - edges_.begin());
    std::memcpy(out + 3 * (*edge - first), &smoothed_[3 * k], 3 * sizeof(float));
  }
}

void MeshBuilder::fill_depths(size_t first, size_t last, float* out) const {
  const uint8_t* sampled = sampled_.data() + (first - first_vertex());
  for (size_t i = 0; i < last - first; ++i) out[i] = depth_of_[sampled[i]];
}

BandWindow band_window(uint32_t first, uint32_t last, uint32_t height, uint32_t passes,
                       uint32_t iterations) {
  // The smoothing passes reach `iterations` rows (see the windowed MeshBuilder), the dilation
  // passes `passes` rows beyond them (see dilate_rows).
  BandWindow band;
  band.window_first = first - std::min(first, iterations);
  band.window_last = static_cast<uint32_t>(std::min<uint64_t>(height, uint64_t{last} + iterations));
  band.dilated_first = MeshBuilder::first_sampled_row(band.window_first, band.window_last, height);
  band.rows_needed =
      static_cast<uint32_t>(std::min<uint64_t>(height, uint64_t{band.window_last} + passes));
  return band;
}

MeshArrays compute_mesh(const image::RgbaImage& working, const MeshParams& params) {
  std::vector<uint8_t> red = red_plane(working);
  dilate(red, working.width, working.height, params.expand_radius);
  MeshBuilder builder(std::move(red), working.width, working.height, params.aspect,
                      params.mesh_depth);
  builder.smooth(params.smooth_iterations);
  MeshArrays mesh;
  mesh.width = working.width;
  mesh.height = working.height;
  mesh.positions.resize(3 * builder.vertex_count());
  mesh.depths.resize(builder.vertex_count());
  builder.fill_positions(0, builder.vertex_count(), mesh.positions.data());
  builder.fill_depths(0, builder.vertex_count(), mesh.depths.data());
  return mesh;
}

}  // namespace zarivo::depth
