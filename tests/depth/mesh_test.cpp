// The mesh steps: the dilation rules, the edge threshold, smoothing, and the fast steps compared
// byte for byte with the plain reference on many maps.

#include "depth/mesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "depth/image_fixtures.h"
#include "depth/reference_mesh.h"

namespace zarivo::depth {
namespace {

using test::Pattern;

// A plane written as rows of text digits is hard to read for 0..255, so planes are given as
// vectors and compared whole.
std::vector<uint8_t> dilated(std::vector<uint8_t> plane, uint32_t width, uint32_t height,
                             uint32_t passes) {
  dilate(plane, width, height, passes);
  return plane;
}

TEST(Dilation, LoneBrightPixelGrowsOneRingPerPass) {
  const uint32_t n = 11;
  std::vector<uint8_t> plane(n * n, 0);
  plane[5 * n + 5] = 200;
  for (uint32_t k = 0; k <= 4; ++k) {
    const auto out = dilated(plane, n, n, k);
    for (uint32_t y = 0; y < n; ++y) {
      for (uint32_t x = 0; x < n; ++x) {
        const bool inside = std::abs(int(x) - 5) <= int(k) && std::abs(int(y) - 5) <= int(k);
        EXPECT_EQ(out[y * n + x], inside ? 200 : 0) << "k=" << k << " x=" << x << " y=" << y;
      }
    }
  }
  // The square stops at the border: after 7 passes it covers the whole 11 x 11 plane.
  const auto full = dilated(plane, n, n, 7);
  EXPECT_EQ(full, std::vector<uint8_t>(n * n, 200));
}

TEST(Dilation, ValuesBelowTenNeverSpread) {
  const uint32_t n = 5;
  std::vector<uint8_t> plane(n * n, 0);
  plane[2 * n + 2] = 9;
  EXPECT_EQ(dilated(plane, n, n, 3), plane);
  plane[2 * n + 2] = 10;
  EXPECT_EQ(dilated(plane, n, n, 1)[1 * n + 1], 10);
}

TEST(Dilation, LaterCentreWinsEvenWhenDarker) {
  // Centres 200 (column 1) and 50 (column 3) both reach column 2; the later one, 50, wins.
  const uint32_t w = 5, h = 3;
  std::vector<uint8_t> plane = {0, 0,   0, 0,  0,  //
                                0, 200, 0, 50, 0,  //
                                0, 0,   0, 0,  0};
  const std::vector<uint8_t> row = {200, 200, 50, 50, 50};
  std::vector<uint8_t> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), row.begin(), row.end());
  EXPECT_EQ(dilated(plane, w, h, 1), expected);
}

TEST(Dilation, BorderPixelsAreNeverCentres) {
  std::vector<uint8_t> plane = {255, 0, 0,  //
                                0,   0, 0,  //
                                0,   0, 255};
  EXPECT_EQ(dilated(plane, 3, 3, 2), plane);
  // ... but an interior centre raises the border.
  plane = {0, 0, 0, 0, 99, 0, 0, 0, 0};
  EXPECT_EQ(dilated(plane, 3, 3, 1), std::vector<uint8_t>(9, 99));
}

TEST(Dilation, SidesBelowThreeStayUnchanged) {
  std::vector<uint8_t> plane = {0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
  EXPECT_EQ(dilated(plane, 2, 5, 4), plane);
  EXPECT_EQ(dilated(plane, 5, 2, 4), plane);
}

TEST(EdgeMask, GradientExactlyAtThresholdIsNotAnEdge) {
  const float just_above = std::nextafter(kEdgeThreshold, 1.0f);
  // Two vertices in a row: each sees the one-sided difference to the other.
  EXPECT_EQ(edge_mask(std::vector<float>{0.0f, kEdgeThreshold}, 2, 1),
            (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(edge_mask(std::vector<float>{0.0f, just_above}, 2, 1), (std::vector<uint8_t>{1, 1}));
  // Differences are not halved: d[c+1] - d[c-1] across the middle vertex of three.
  EXPECT_EQ(edge_mask(std::vector<float>{0.0f, 0.05f, 0.1f}, 3, 1),
            (std::vector<uint8_t>{0, 1, 0}));
  // The same down a column, and both directions add up: 0.06 across and 0.06 down give 0.085.
  EXPECT_EQ(edge_mask(std::vector<float>{0.0f, 0.05f, 0.1f}, 1, 3),
            (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(edge_mask(std::vector<float>{0.0f, 0.06f, 0.06f, 0.12f}, 2, 2),
            (std::vector<uint8_t>{1, 1, 1, 1}));
}

TEST(Smoothing, AveragesTheBlockInsideTheGridFromTheSnapshot) {
  // 3 x 3 grid with x = i, y = 10 i, z = 100 i; smooth a corner, an edge vertex and the centre.
  std::vector<float> positions(27);
  for (int i = 0; i < 9; ++i) {
    positions[3 * i] = float(i), positions[3 * i + 1] = 10.0f * i,
                  positions[3 * i + 2] = 100.0f * i;
  }
  const std::vector<uint8_t> mask = {1, 1, 0, 0, 1, 0, 0, 0, 0};
  auto out = positions;
  smooth(out, mask, 3, 3, 1);
  EXPECT_EQ(out[0], (0 + 1 + 3 + 4) / 4.0f);          // corner: 4 vertices
  EXPECT_EQ(out[3], (0 + 1 + 2 + 3 + 4 + 5) / 6.0f);  // edge: 6 vertices, from snapshot
  EXPECT_EQ(out[12], 36 / 9.0f);                      // centre: all 9
  EXPECT_EQ(out[13], 360 / 9.0f);
  EXPECT_EQ(out[14], 3600 / 9.0f);
  EXPECT_EQ(out[6], 2.0f);  // not masked: unchanged
  auto unchanged = positions;
  smooth(unchanged, mask, 3, 3, 0);
  EXPECT_EQ(unchanged, positions);
}

// ---- the fast steps against the reference ----------------------------------------------------

struct MapCase {
  uint32_t width, height;
  Pattern pattern;
};

std::string describe(const MapCase& m, float mesh_depth, uint32_t radius, uint32_t smooth) {
  return std::to_string(m.width) + "x" + std::to_string(m.height) + " " +
         test::pattern_name(m.pattern) + " depth=" + std::to_string(mesh_depth) +
         " radius=" + std::to_string(radius) + " smooth=" + std::to_string(smooth);
}

// Byte-for-byte equality of two float arrays (so that -0 and 0, and NaN payloads, count).
::testing::AssertionResult same_bytes(const float* fast, const std::vector<float>& reference,
                                      size_t count) {
  if (count != reference.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < count; ++i) {
    if (std::memcmp(&fast[i], &reference[i], sizeof(float)) != 0) {
      return ::testing::AssertionFailure()
             << "first difference at float " << i << ": " << fast[i] << " vs " << reference[i];
    }
  }
  return ::testing::AssertionSuccess();
}

void expect_same_mesh(const image::RgbaImage& working, float aspect, float mesh_depth,
                      uint32_t radius, uint32_t smooth_passes, const std::string& what) {
  MeshArrays fast = compute_mesh(working, {aspect, mesh_depth, radius, smooth_passes});
  const test::ReferenceMesh reference =
      test::reference_mesh(working, aspect, mesh_depth, radius, smooth_passes);
  EXPECT_TRUE(same_bytes(fast.positions.data(), reference.positions, fast.positions.size()))
      << what << " (positions)";
  EXPECT_TRUE(same_bytes(fast.depths.data(), reference.depths, fast.depths.size()))
      << what << " (depths)";
}

TEST(MeshDifferential, SmallAndOddMapsWithEveryParameterMix) {
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {
      {1, 1}, {2, 5}, {5, 2}, {3, 3}, {1, 7}, {7, 1}, {4, 3}, {17, 9}, {63, 65}, {101, 37}};
  const Pattern patterns[] = {
      Pattern::uniform_noise,   Pattern::sparse_bright, Pattern::thresholds, Pattern::checkerboard,
      Pattern::descending_bars, Pattern::rising_bars,   Pattern::relief};
  uint32_t seed = 1;
  for (const auto& [w, h] : sizes) {
    for (const Pattern pattern : patterns) {
      const auto working = test::grey_image(w, h, test::make_pattern(pattern, w, h, seed++));
      const float aspect = static_cast<float>(w) / static_cast<float>(h);
      for (const float mesh_depth : {1.0f, 0.0f, -6.0f, 7.5f, 0.3f}) {
        for (const uint32_t radius : {0u, 1u, 2u, 7u}) {
          for (const uint32_t smooth_passes : {0u, 1u, 2u, 5u}) {
            expect_same_mesh(working, aspect, mesh_depth, radius, smooth_passes,
                             describe({w, h, pattern}, mesh_depth, radius, smooth_passes));
          }
        }
      }
    }
  }
}

TEST(MeshDifferential, AspectOfTheSourcePictureNotTheGrid) {
  // A capped grid keeps the picture's aspect, which differs from its own proportions.
  const auto working = test::grey_image(40, 40, test::make_pattern(Pattern::relief, 40, 40, 99));
  for (const float aspect : {2.0f, 0.5f, 16.0f / 9.0f, 1e-3f, 3e4f}) {
    expect_same_mesh(working, aspect, 1.0f, 7, 2, "aspect " + std::to_string(aspect));
  }
}

// The sanitizer build runs the code many times slower, so it checks a smaller sample of the large
// maps: one pattern, and a flat map of two bands (as many pixels, a quarter of the rows) whose
// radii end on either side of the last overlap the bands can share.
struct BandCase {
  uint32_t width, height;
  std::vector<uint32_t> radii;
};
#ifdef __SANITIZE_ADDRESS__
const Pattern kLargePatterns[] = {Pattern::relief};
const BandCase kBands{2100, 130, {3u, 16u, 17u}};
#else
const Pattern kLargePatterns[] = {Pattern::relief, Pattern::uniform_noise, Pattern::sparse_bright};
const BandCase kBands{700, 520, {3u, 20u, 200u}};
#endif

TEST(MeshDifferential, LargeMapsWithThePageArguments) {
  for (const Pattern pattern : kLargePatterns) {
    const auto working = test::grey_image(1024, 1024, test::make_pattern(pattern, 1024, 1024, 7));
    expect_same_mesh(working, 1.0f, 1.0f, 7, 2, describe({1024, 1024, pattern}, 1, 7, 2));
  }
  // Row bands shared between threads: their overlap grows with the passes, until one band is left.
  const auto [w, h, radii] = kBands;
  const auto medium = test::grey_image(w, h, test::make_pattern(Pattern::thresholds, w, h, 9));
  for (const uint32_t radius : radii) {
    expect_same_mesh(medium, static_cast<float>(w) / static_cast<float>(h), 2.0f, radius, 3,
                     describe({w, h, Pattern::thresholds}, 2, radius, 3));
  }
  // 2048 x 1024 capped to 1024 x 1024 keeps aspect 2.
  const auto picture =
      test::grey_image(2048, 1024, test::make_pattern(Pattern::relief, 2048, 1024, 8));
  const auto working = test::reference_cap(picture, 1024);
  ASSERT_EQ(working.width, 1024u);
  ASSERT_EQ(working.height, 1024u);
  expect_same_mesh(working, 2.0f, 1.0f, 7, 2, "2048x1024 capped");
}

// Every band built alone from the undilated plane, as band_window says, gives the whole grid's
// bytes for its rows, and reads no row of the plane at or past rows_needed (those are spoiled
// with a value that would spread): bands of a few rows up to the whole grid, reaches larger than
// the bands, heights whose sampling picks the row above, grids of one to three rows.
TEST(MeshBands, EachBandAloneGivesTheWholeGridsBytesForItsRows) {
  struct Case {
    uint32_t width, height, passes, iterations;
    Pattern pattern;
  };
  const Case cases[] = {
      {37, 29, 2, 2, Pattern::relief},       {23, 40, 7, 2, Pattern::sparse_bright},
      {16, 36, 3, 5, Pattern::checkerboard}, {19, 22, 0, 3, Pattern::uniform_noise},
      {12, 18, 4, 0, Pattern::rising_bars},  {9, 3, 1, 2, Pattern::thresholds},
      {5, 1, 2, 2, Pattern::uniform_noise},  {30, 2, 3, 1, Pattern::descending_bars},
  };
  for (const Case& c : cases) {
    const auto picture = test::grey_image(
        c.width, c.height, test::make_pattern(c.pattern, c.width, c.height, c.width + c.height));
    const float aspect = 1.3f;
    const MeshArrays whole = compute_mesh(picture, {aspect, 1.0f, c.passes, c.iterations});
    const std::vector<uint8_t> red = red_plane(picture);
    for (const uint32_t band_rows : {1u, 2u, 3u, 7u, c.height}) {
      for (uint32_t first = 0; first < c.height; first += band_rows) {
        const uint32_t last = std::min(c.height, first + band_rows);
        SCOPED_TRACE(std::string(test::pattern_name(c.pattern)) + " " + std::to_string(c.width) +
                     "x" + std::to_string(c.height) + " rows " + std::to_string(first) + ".." +
                     std::to_string(last));
        const BandWindow band = band_window(first, last, c.height, c.passes, c.iterations);
        ASSERT_LE(band.dilated_first, band.window_first);
        ASSERT_LE(band.window_first, first);
        ASSERT_GE(band.window_last, last);
        ASSERT_LE(band.rows_needed, c.height);
        std::vector<uint8_t> plane = red;
        std::fill(plane.begin() + size_t{c.width} * band.rows_needed, plane.end(), 255);
        std::vector<uint8_t> dilated(size_t{c.width} * (band.window_last - band.dilated_first));
        dilate_rows(plane, c.width, c.height, c.passes, band.dilated_first, band.window_last,
                    dilated.data());
        MeshBuilder mesh(std::move(dilated), band.dilated_first, c.width, c.height, aspect, 1.0f,
                         band.window_first, band.window_last);
        mesh.smooth(c.iterations);
        const size_t from = size_t{c.width} * first, to = size_t{c.width} * last;
        std::vector<float> positions(3 * (to - from)), depths(to - from);
        mesh.fill_positions(from, to, positions.data());
        mesh.fill_depths(from, to, depths.data());
        ASSERT_EQ(std::memcmp(positions.data(), whole.positions.data() + 3 * from,
                              positions.size() * sizeof(float)),
                  0);
        ASSERT_EQ(
            std::memcmp(depths.data(), whole.depths.data() + from, depths.size() * sizeof(float)),
            0);
      }
    }
  }
}

}  // namespace
}  // namespace zarivo::depth
