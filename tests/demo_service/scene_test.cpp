// The demo's drawn landscapes: structure rather than noise or flat colour, depth that follows the
// drawn shapes, and one picture per seed.

#include "demo_service/scene.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace zarivo::demo {
namespace {

constexpr Theme kThemes[] = {Theme::harbour, Theme::metropolis, Theme::circuit, Theme::wilderness,
                             Theme::dunes};
// Half the served size in each direction: the same shapes, a quarter of the work.
constexpr uint32_t kWidth = 960, kHeight = 540;

int colour_distance(const Frame& frame, size_t a, size_t b) {
  int sum = 0;
  for (int k = 0; k < 3; ++k) sum += std::abs(frame.rgb[3 * a + k] - frame.rgb[3 * b + k]);
  return sum;
}

TEST(DemoScene, PicturesHaveStructureNeitherNoiseNorFlatColour) {
  for (Theme theme : kThemes) {
    for (uint64_t seed : {1u, 2u}) {
      const Frame frame = render_scene(theme, seed, kWidth, kHeight);
      ASSERT_EQ(frame.rgb.size(), size_t{3} * kWidth * kHeight);
      ASSERT_EQ(frame.depth.size(), size_t{kWidth} * kHeight);
      std::set<uint32_t> colours;
      long long neighbour_difference = 0;
      for (uint32_t y = 0; y < kHeight; y += 4) {
        for (uint32_t x = 0; x + 1 < kWidth; x += 4) {
          const size_t i = size_t{kWidth} * y + x;
          colours.insert(frame.rgb[3 * i] << 16 | frame.rgb[3 * i + 1] << 8 | frame.rgb[3 * i + 2]);
          neighbour_difference += colour_distance(frame, i, i + 1);
        }
      }
      const double samples = (kHeight / 4.0) * (kWidth / 4.0);
      EXPECT_GT(colours.size(), 300u) << int(theme) << "/" << seed;                 // not flat
      EXPECT_LT(neighbour_difference / samples, 6.0) << int(theme) << "/" << seed;  // not noise
    }
  }
}

TEST(DemoScene, DepthIsFarAtTheSkyNearInFrontAndChangesWhereThePictureDoes) {
  for (Theme theme : kThemes) {
    const Frame frame = render_scene(theme, 7, kWidth, kHeight);
    std::set<uint8_t> levels(frame.depth.begin(), frame.depth.end());
    EXPECT_GT(levels.size(), 100u);
    EXPECT_LT(frame.depth[kWidth / 2], 10);                                    // top: sky
    EXPECT_GT(frame.depth[size_t{kWidth} * (kHeight - 1) + kWidth / 2], 245);  // bottom: near
    // Wherever the depth steps (an outline: sky to ridge, one layer to the next), the picture
    // steps too.
    size_t steps = 0, matched = 0;
    for (uint32_t y = 1; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; x += 3) {
        const size_t below = size_t{kWidth} * y + x, above = below - kWidth;
        if (std::abs(frame.depth[below] - frame.depth[above]) < 12) continue;
        ++steps;
        matched += colour_distance(frame, below, above) >= 12;
      }
    }
    EXPECT_GT(steps, kWidth / 3) << int(theme);
    EXPECT_GT(matched, steps * 9 / 10) << int(theme);
  }
}

TEST(DemoScene, OneSeedOnePicture) {
  const Frame first = render_scene(Theme::wilderness, 11, 480, 270);
  EXPECT_EQ(render_scene(Theme::wilderness, 11, 480, 270).rgb, first.rgb);
  for (uint64_t other : {12u, 13u, 1011u}) {
    const Frame frame = render_scene(Theme::wilderness, other, 480, 270);
    size_t differing = 0;
    for (size_t i = 0; i < frame.rgb.size(); i += 3) {
      differing += std::abs(frame.rgb[i] - first.rgb[i]) +
                       std::abs(frame.rgb[i + 1] - first.rgb[i + 1]) +
                       std::abs(frame.rgb[i + 2] - first.rgb[i + 2]) >
                   12;
    }
    EXPECT_GT(differing, size_t{480} * 270 / 3) << other;
  }
  EXPECT_NE(render_scene(Theme::dunes, 11, 480, 270).rgb, first.rgb);
}

}  // namespace
}  // namespace zarivo::demo
