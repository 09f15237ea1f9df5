/*
 * Builds a depth mesh from an RGBA image. reference_cap shrinks an oversized picture by
 * nearest-neighbour sampling. reference_mesh reads each pixel's red byte as depth and grows bright
 * regions by dilation. It then lays one vertex per pixel on a grid scaled by that depth, measures
 * each pixel's depth gradient, and averages vertex positions where the gradient is steep. The
 * steps depend on their order: the grid reads the dilated image, and the smoothing reads the
 * gradient built from the grid's depths.
 */
#include "depth/reference_mesh.h"

#include <cmath>

namespace zarivo::test {
namespace {

// Pixels are stored row-major at four bytes each, so this is the R byte of (x, y); there is no
// range check, so callers must keep x < width and y < height.
uint8_t& red_at(image::RgbaImage& image, uint32_t x, uint32_t y) {
  return image.pixels[(size_t{y} * image.width + x) * 4];
}

// floor() converted to an index: negative and not-a-number give 0; past the end gives the last.
uint32_t to_index(float value, uint32_t size) {
  const float f = std::floor(value);
  if (std::isnan(f) || f < 0) return 0;
  if (f > static_cast<float>(size - 1)) return size - 1;
  return static_cast<uint32_t>(f);
}

}  // namespace

image::RgbaImage reference_cap(const image::RgbaImage& picture, uint32_t max_side) {
  // Only a picture with both sides within the cap is returned as it is; otherwise each side is
  // capped on its own.
  if (picture.width <= max_side && picture.height <= max_side) return picture;
  image::RgbaImage out;
  // Each side is clamped separately, so the aspect ratio is not kept: 1000x200 with max_side 512
  // becomes 512x200.
  out.width = picture.width < max_side ? picture.width : max_side;
  out.height = picture.height < max_side ? picture.height : max_side;
  out.pixels.resize(size_t{4} * out.width * out.height);
  for (uint32_t y = 0; y < out.height; ++y) {
    // Centre of target pixel y, in source pixels: (y + 1/2) * h0 / H.
    const uint64_t sy =
        (uint64_t{y} * picture.height * 2 + picture.height) / (uint64_t{2} * out.height);
    for (uint32_t x = 0; x < out.width; ++x) {
      // Integer form of the centre mapping, computed in 64 bits so x * width * 2 cannot overflow.
      // For a width of 1000 capped to 512: x = 0 gives 1000 / 1024 = 0, and x = 511 gives 1023000
      // / 1024 = 999, the last column.
      const uint64_t sx =
          (uint64_t{x} * picture.width * 2 + picture.width) / (uint64_t{2} * out.width);
      for (int k = 0; k < 4; ++k) {
        out.pixels[(size_t{y} * out.width + x) * 4 + k] =
            picture.pixels[(sy * picture.width + sx) * 4 + k];
      }
    }
  }
  return out;
}

ReferenceMesh reference_mesh(image::RgbaImage working, float aspect, float mesh_depth,
                             uint32_t expand_radius, uint32_t smooth_iterations) {
  const uint32_t W = working.width;
  const uint32_t H = working.height;
  const size_t count = size_t{W} * H;
  ReferenceMesh mesh;
  // Three floats per vertex, with vertex i at row i / W and column i % W; depths and gradient use
  // the same index.
  mesh.positions.assign(3 * count, 0.0f);
  mesh.depths.assign(count, 0.0f);
  std::vector<float> gradient(count, 0.0f);

  // Dilation.
  image::RgbaImage second = working;
  // Only interior pixels spread, each into its 3x3 neighbourhood, so the image needs at least 3x3;
  // border pixels can only receive.
  if (expand_radius > 0 && W >= 3 && H >= 3) {
    // Each pass reads working and writes into second, so bright values grow by one pixel per pass.
    // For example, a lone 200 in a dark field becomes a 3x3 block after one pass and a 5x5 block
    // after two.
    for (uint32_t pass = 0; pass < expand_radius; ++pass) {
      for (uint32_t y = 1; y <= H - 2; ++y) {
        for (uint32_t x = 1; x <= W - 2; ++x) {
          const uint8_t c = red_at(working, x, y);
          // Pixels with red below 10 never spread.
          if (c < 10) continue;
          for (uint32_t ny = y - 1; ny <= y + 1; ++ny) {
            for (uint32_t nx = x - 1; nx <= x + 1; ++nx) {
              if (red_at(working, nx, ny) < c) {
                // Only R, G and B are written; the alpha byte keeps its value.
                uint8_t* p = &second.pixels[(size_t{ny} * W + nx) * 4];
                p[0] = c;
                p[1] = c;
                p[2] = c;
              }
            }
          }
        }
      }
      // The next pass must spread from this pass's result; second stays equal to working from here
      // on.
      working = second;
    }
  }

  // Vertex grid.
  const float a = aspect;
  for (uint32_t r = 0; r < H; ++r) {
    for (uint32_t c = 0; c < W; ++c) {
      const size_t i = size_t{r} * W + c;
      // u runs from 0 at the left column to 1 at the right one, and t from 0 at the top row to 1
      // at the bottom one.
      const float u = static_cast<float>(c) / static_cast<float>(W - 1);
      const float t = static_cast<float>(r) / static_cast<float>(H - 1);
      const float v = 1.0f - t;
      // The pixel is found again from u and v; to_index clamps the result, so float rounding
      // cannot index outside the image.
      const uint32_t px = to_index(static_cast<float>(W - 1) * u, W);
      const uint32_t py = to_index(static_cast<float>(H - 1) * (1.0f - v), H);
      // d is in [0, 1]: a red of 255 gives 1, a red of 0 gives 0.
      const float d = static_cast<float>(red_at(working, px, py)) / 255.0f;
      const float z = mesh_depth * d;
      // x and y shrink as z grows. z = 0 gives s = 1; with mesh_depth 1 and d = 1, z = 1 gives s =
      // 0.75.
      const float s = (4.0f - z) * 0.25f;
      // Before scaling, x spans -a/2 to a/2: with a = 1.5 and s = 1, the right column is at 0.75.
      // y spans 0.5 at the top row to -0.5 at the bottom row.
      const float x = (u * a - 0.5f * a) * s;
      const float y = s * (0.5f - t);
      mesh.positions[3 * i] = x;
      mesh.positions[3 * i + 1] = y;
      mesh.positions[3 * i + 2] = z;
      // depths keeps the unscaled d, not z; the gradient is measured on it.
      mesh.depths[i] = d;
    }
  }

  // Gradient, with neighbours clamped to the grid.
  if (W > 0 && H > 0) {
    // Clamping makes a missing neighbour the pixel itself. At c = 0, for example, dx becomes
    // depth(r, 1) - depth(r, 0).
    const auto depth = [&](int64_t r, int64_t c) {
      if (r < 0) r = 0;
      if (r > H - 1) r = H - 1;
      if (c < 0) c = 0;
      if (c > W - 1) c = W - 1;
      return mesh.depths[static_cast<size_t>(r) * W + static_cast<size_t>(c)];
    };
    for (int64_t r = 0; r < H; ++r) {
      for (int64_t c = 0; c < W; ++c) {
        // The difference spans two pixels and is not halved: a left neighbour of 0.2 and a right
        // one of 0.4 give dx = 0.2.
        const float dx = depth(r, c + 1) - depth(r, c - 1);
        const float dy = depth(r + 1, c) - depth(r - 1, c);
        gradient[static_cast<size_t>(r) * W + static_cast<size_t>(c)] =
            std::sqrt(dy * dy + dx * dx);
      }
    }
  }

  // Smoothing.
  for (uint32_t pass = 0; pass < smooth_iterations; ++pass) {
    // Every vertex in a pass averages positions from the previous pass, not ones already moved in
    // this pass.
    const std::vector<float> snapshot = mesh.positions;
    for (int64_t r = 0; r < H; ++r) {
      for (int64_t c = 0; c < W; ++c) {
        const size_t i = static_cast<size_t>(r) * W + static_cast<size_t>(c);
        // The gradient is computed once, so the same vertices move in every pass; the negated test
        // also skips a NaN gradient.
        if (!(gradient[i] > 0.08f)) continue;
        float sx = 0.0f, sy = 0.0f, sz = 0.0f;
        int n = 0;
        // The 3x3 window includes the vertex itself and is clipped at the grid's edge, so n is 4
        // at a corner, 6 on an edge and 9 inside.
        for (int64_t nr = r - 1; nr <= r + 1; ++nr) {
          for (int64_t nc = c - 1; nc <= c + 1; ++nc) {
            if (nr < 0 || nr >= H || nc < 0 || nc >= W) continue;
            const size_t j = static_cast<size_t>(nr) * W + static_cast<size_t>(nc);
            sx = sx + snapshot[3 * j];
            sy = sy + snapshot[3 * j + 1];
            sz = sz + snapshot[3 * j + 2];
            n = n + 1;
          }
        }
        // All three coordinates are averaged; mesh.depths keeps the unsmoothed values.
        mesh.positions[3 * i] = sx / static_cast<float>(n);
        mesh.positions[3 * i + 1] = sy / static_cast<float>(n);
        mesh.positions[3 * i + 2] = sz / static_cast<float>(n);
      }
    }
  }
  return mesh;
}

}  // namespace zarivo::test
