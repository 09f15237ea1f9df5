/*
 * Draws a landscape and its depth map in one pass over the pixels. One seeded Random first picks
 * the palette, the horizon, the sun and then each layer of the theme's plan, far to near. Each
 * pixel then takes the nearest layer whose outline it lies below. Failing that, it takes the sky
 * above the horizon or the theme's ground below it. Colour and depth are set in the same branch,
 * so the depth map's shapes match the picture's. Every random draw happens in a fixed order, and
 * stars and windows come from a stateless hash, so the same theme, seed and size repeat exactly.
 */
#include "demo_service/scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

namespace zarivo::demo {
namespace {

// Channels run from 0 to 1 while mixing, but sums above 1 from glow, shifts or ripples are
// allowed; only to_byte clamps them.
struct Colour {
  float r = 0, g = 0, b = 0;
};

// Linear blend: t = 0 gives a and t = 1 gives b. A t outside 0..1 extrapolates, which the dunes'
// ground reaches when its wave is negative.
Colour mix(Colour a, Colour b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
Colour scale(Colour c, float k) { return {c.r * k, c.g * k, c.b * k}; }
// Adds b scaled by k to a; used both for the sun's glow and for the palette's seeded shift.
Colour add(Colour a, Colour b, float k) { return {a.r + b.r * k, a.g + b.g * k, a.b + b.b * k}; }

// Steps the state forward and scrambles the stepped value; because the state is passed by
// reference, each call moves its owner forward by one draw.
uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  float uniform(float low, float high) {
    // The top 24 bits of a draw, over 2^24, give a fraction from 0 to just below 1, which is then
    // stretched onto low..high.
    return low + (high - low) * static_cast<float>(splitmix(state_) >> 40) / float(1 << 24);
  }
  uint64_t next() { return splitmix(state_); }

 private:
  uint64_t state_;
};

// A stateless hash of a few numbers, for stars and lit windows.
uint64_t hash_of(uint64_t a, uint64_t b, uint64_t c = 0) {
  // Folds the three inputs into one state and scrambles it once. The same inputs always give the
  // same value, so a star or a window keeps its look without any stored table.
  uint64_t state = a * 0x100000001B3ull ^ (b << 21) ^ (c << 42);
  return splitmix(state);
}

struct Palette {
  Colour zenith, horizon, sun, land, water, glow;
  // Night turns on stars and switches lit windows to the night rule.
  bool night = false;
};

Colour rgb(int r, int g, int b) { return {r / 255.0f, g / 255.0f, b / 255.0f}; }

// Dawn, day, dusk and night, each shifted a little by the seed.
Palette pick_palette(Random& random, Theme theme) {
  static const Palette kTimes[] = {
      {rgb(38, 56, 112), rgb(246, 170, 120), rgb(255, 236, 190), rgb(64, 58, 86), rgb(70, 84, 128),
       rgb(255, 150, 110)},
      {rgb(40, 110, 200), rgb(176, 214, 240), rgb(255, 252, 230), rgb(62, 104, 82),
       rgb(40, 96, 150), rgb(255, 255, 220)},
      {rgb(58, 30, 90), rgb(252, 122, 64), rgb(255, 208, 120), rgb(48, 32, 52), rgb(90, 50, 80),
       rgb(255, 110, 60)},
      {rgb(6, 10, 30), rgb(28, 54, 96), rgb(236, 240, 255), rgb(16, 20, 36), rgb(14, 26, 52),
       rgb(120, 160, 255), true},
  };
  // Takes the generator's first draw. render_scene calls this before any other draw, so reordering
  // those calls changes every picture of a seed.
  Palette palette = kTimes[random.next() % std::size(kTimes)];
  if (theme == Theme::dunes) {
    palette.land = mix(palette.land, rgb(214, 160, 80), palette.night ? 0.25f : 0.7f);
    palette.sun = mix(palette.sun, rgb(255, 200, 90), 0.5f);
  }
  if (theme == Theme::circuit) palette.glow = mix(palette.glow, rgb(40, 255, 230), 0.7f);
  // The zenith and horizon shift in opposite ways. For shift 0.05, the zenith gains 0.05 red,
  // loses 0.025 green and gains 0.015 blue. The horizon loses 0.025 red, gains 0.05 green and
  // gains 0.02 blue.
  const float shift = random.uniform(-0.06f, 0.06f);
  palette.zenith = add(palette.zenith, {shift, -shift * 0.5f, shift * 0.3f}, 1);
  palette.horizon = add(palette.horizon, {-shift * 0.5f, shift, shift * 0.4f}, 1);
  return palette;
}

// Something standing on the horizon: per column the first row it covers.
struct Layer {
  // Rows grow downward, so a smaller top stands taller. A column whose top equals the horizon
  // shows nothing of this layer.
  std::vector<float> top;
  std::vector<float> light;     // per column: brighter where the outline faces the sun
  std::vector<uint32_t> left;   // skylines: per column the left edge of its tower, else 0
  std::vector<uint32_t> tower;  // skylines: per column the tower's number
  Colour colour;
  float haze = 0;            // how far its colour fades into the horizon's
  uint8_t depth_top = 0;     // depth at the outline
  uint8_t depth_bottom = 0;  // depth where it meets the horizon
  bool windows = false;
  bool rim = false;  // a glowing outline
};

void shade_by_slope(Layer& layer, float sun_x) {
  // The first and last columns keep light 1, because the slope needs both neighbours. For width
  // 1920, a column 192 or more to the left of the sun has towards_sun 1, so a slope of 1 gives
  // 0.65, clamped to 0.7. The same slope 192 columns to the sun's right gives 1.35.
  const size_t width = layer.top.size();
  layer.light.assign(width, 1.0f);
  for (size_t x = 1; x + 1 < width; ++x) {
    const float slope = layer.top[x + 1] - layer.top[x - 1];  // > 0: the outline falls
    const float towards_sun = std::clamp(
        (sun_x - static_cast<float>(x)) / (0.1f * static_cast<float>(width)), -1.0f, 1.0f);
    layer.light[x] = std::clamp(1.0f - 0.35f * slope * towards_sun, 0.7f, 1.35f);
  }
}

Layer ridge(Random& random, uint32_t width, float horizon, float low, float high) {
  Layer layer;
  layer.top.resize(width);
  float phase[3], frequency[3];
  // Three octaves, each about double the last one's frequency. Each octave draws its phase before
  // its frequency, and base is drawn after all three.
  for (int k = 0; k < 3; ++k) {
    phase[k] = random.uniform(0, 2 * std::numbers::pi_v<float>);
    frequency[k] = random.uniform(1.0f, 2.5f) * static_cast<float>(1 << k) *
                   std::numbers::pi_v<float> / static_cast<float>(width);
  }
  const float base = random.uniform(low, high);
  for (uint32_t x = 0; x < width; ++x) {
    const float fx = static_cast<float>(x);
    const float wave = 0.55f * std::sin(frequency[0] * fx + phase[0]) +
                       0.3f * std::sin(frequency[1] * fx + phase[1]) +
                       0.15f * std::sin(frequency[2] * fx + phase[2]);
    // The weights 0.55, 0.3 and 0.15 sum to 1, so wave stays in -1..1 and the height stays between
    // 0.2 and 1.0 of base. With base 100 px, the outline stands 20 to 100 px above the horizon.
    layer.top[x] = horizon - base * (0.6f + 0.4f * wave);
  }
  return layer;
}

Layer skyline(Random& random, uint32_t width, float horizon, float low, float high) {
  Layer layer;
  layer.top.assign(width, horizon);
  layer.left.assign(width, 0);
  layer.tower.assign(width, 0);
  layer.windows = true;
  uint32_t x = 0;
  // Towers are laid left to right until the row is full, numbered from 1 so that tower 0 marks a
  // gap. Each tower draws width, height and gap even when it is a gap, keeping later draws in
  // step. Width 1920 gives towers 48 to 134 px wide, and the last one is cut at the right edge.
  for (uint32_t number = 1; x < width; ++number) {
    const auto tower_width = static_cast<uint32_t>(random.uniform(0.025f, 0.07f) * width);
    const float height = random.uniform(low, high);
    const bool gap = random.uniform(0, 1) < 0.12f;
    for (uint32_t i = 0; i < tower_width && x < width; ++i, ++x) {
      // A gap keeps the horizon as top and 0 as left and tower, but still uses up its width.
      if (gap) continue;
      layer.top[x] = horizon - height;
      layer.left[x] = x - i;
      layer.tower[x] = number;
    }
  }
  return layer;
}

// What a building's facade shows at a point: a lit or dark window, or the wall.
float window_light(const Layer& layer, uint32_t x, uint32_t y, const Palette& palette) {
  // Windows sit on a 16 by 22 pixel grid counted from the tower's left edge and from its outline.
  // Columns 5 to 11 and rows 7 to 15 of each cell are glass; the rest is wall. For example, column
  // 20 is 4 into its cell, so it is wall, while column 21 is glass.
  const uint32_t column = x - layer.left[x];
  const auto row = static_cast<uint32_t>(static_cast<float>(y) - layer.top[x]);
  if (column % 16 < 5 || column % 16 > 11 || row % 22 < 7 || row % 22 > 15) return 0;
  // Lighting depends only on the tower number and the cell, not on the seed. At night 3 windows in
  // 5 are fully lit; by day 1 in 5 shows 0.6.
  const uint64_t lit = hash_of(layer.tower[x], column / 16, row / 22) % 5;
  if (palette.night) return lit < 3 ? 1.0f : 0.15f;
  return lit < 1 ? 0.6f : 0.25f;
}

// Perspective grid lines on the ground: near 1 on a line, 0 between lines.
float grid_line(float x, float y, float width, float horizon, float cells) {
  // Dividing by the distance below the horizon gives perspective: lines across converge on the
  // centre, and lines along bunch up toward the horizon. The floor of 1 avoids dividing by zero on
  // the horizon row. For 30 cells, 100 rows down: along = 0.6, v = 0.4 and thickness = 0.08, so no
  // line is drawn.
  const float distance = std::max(y - horizon, 1.0f);
  const float across = (x - width / 2) / distance * cells * 0.05f;
  const float along = 40.0f / distance * cells * 0.05f;
  const float u = std::abs(across - std::round(across));
  const float v = std::abs(along - std::round(along));
  const float thickness = 0.02f + 6.0f / distance;
  const float fade = std::min(distance / 60.0f, 1.0f);  // lines crowd together at the horizon
  return fade * std::max(u < thickness ? 1.0f - u / thickness : 0.0f,
                         v < thickness ? 1.0f - v / thickness : 0.0f);
}

// One layer of a theme: its height range (fractions of the picture's height), how much it fades
// into the horizon's colour, and its depth at the outline and at the horizon.
struct LayerPlan {
  bool towers;
  float low, high, haze;
  uint8_t depth_top, depth_bottom;
};

// Each list runs far to near, the order render_scene stacks the layers in, and depths rise along
// it: wilderness goes 35–55, 80–100, 125–145. A theme with no case here gives no layers.
std::span<const LayerPlan> layer_plans(Theme theme) {
  static constexpr LayerPlan kHarbour[] = {{false, 0.12f, 0.2f, 0.6f, 40, 60},
                                           {true, 0.08f, 0.3f, 0.1f, 120, 135}};
  static constexpr LayerPlan kMetropolis[] = {{true, 0.2f, 0.42f, 0.55f, 60, 75},
                                              {true, 0.06f, 0.26f, 0.0f, 125, 140}};
  static constexpr LayerPlan kCircuit[] = {{false, 0.15f, 0.25f, 0.5f, 45, 70},
                                           {false, 0.06f, 0.12f, 0.15f, 100, 130}};
  static constexpr LayerPlan kWilderness[] = {{false, 0.25f, 0.35f, 0.65f, 35, 55},
                                              {false, 0.14f, 0.22f, 0.35f, 80, 100},
                                              {false, 0.05f, 0.1f, 0.05f, 125, 145}};
  static constexpr LayerPlan kDunes[] = {{false, 0.08f, 0.14f, 0.45f, 50, 70},
                                         {false, 0.03f, 0.07f, 0.1f, 110, 130}};
  switch (theme) {
    case Theme::harbour:
      return kHarbour;
    case Theme::metropolis:
      return kMetropolis;
    case Theme::circuit:
      return kCircuit;
    case Theme::wilderness:
      return kWilderness;
    case Theme::dunes:
      return kDunes;
  }
  return {};
}

uint8_t to_byte(float value) {
  // Rounds to the nearest value after clamping, so out-of-range channels saturate at 0 or 255
  // instead of wrapping.
  return static_cast<uint8_t>(std::clamp(value * 255.0f + 0.5f, 0.0f, 255.0f));
}

}  // namespace

Frame render_scene(Theme theme, uint64_t seed, uint32_t width, uint32_t height) {
  // Mixes the theme into the seed, so two themes with one seed draw different numbers. After the
  // palette come the horizon, sun x, sun y and sun radius, then the layers, all in this order.
  Random random(seed * 0x2545F4914F6CDD1Dull + static_cast<uint64_t>(theme));
  const Palette palette = pick_palette(random, theme);
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  // The horizon lies 56% to 68% down, which is rows 605 to 734 of 1080. The sun's centre is a
  // fraction of the horizon's height, and the largest radius still leaves the disc above the
  // horizon.
  const float horizon = h * random.uniform(0.56f, 0.68f);
  const float sun_x = w * random.uniform(0.15f, 0.85f);
  const float sun_y = horizon * random.uniform(0.25f, 0.7f);
  const float sun_radius =
      h * (theme == Theme::dunes ? random.uniform(0.09f, 0.13f) : random.uniform(0.035f, 0.06f));

  std::vector<Layer> layers;  // far to near
  for (const LayerPlan& plan : layer_plans(theme)) {
    const float low = h * plan.low, high = h * plan.high;
    Layer layer = plan.towers ? skyline(random, width, horizon, low, high)
                              : ridge(random, width, horizon, low, high);
    layer.colour = palette.land;
    layer.haze = plan.haze;
    layer.depth_top = plan.depth_top;
    layer.depth_bottom = plan.depth_bottom;
    layer.rim = theme == Theme::circuit;
    // Needs top already filled and sun_x already drawn.
    shade_by_slope(layer, sun_x);
    layers.push_back(std::move(layer));
  }

  Frame frame;
  frame.width = width;
  frame.height = height;
  frame.rgb.resize(size_t{3} * width * height);
  frame.depth.resize(size_t{width} * height);
  const Colour land_dark = scale(palette.land, 0.55f);
  const bool water = theme == Theme::harbour || theme == Theme::wilderness;

  // The sky's gradient by row, shared by the sky and its reflection in water.
  std::vector<Colour> sky_rows(height);
  for (uint32_t y = 0; y < height; ++y) {
    // The exponent 1.4 holds the zenith colour longer near the top. Rows at or below the horizon
    // clamp to t = 1, the pure horizon colour.
    const float t = std::pow(std::clamp(static_cast<float>(y) / horizon, 0.0f, 1.0f), 1.4f);
    sky_rows[y] = mix(palette.zenith, palette.horizon, t);
  }
  // The added glow halves when the squared distance equals glow_reach, that is at 2.5 sun radii:
  // 0.45 / 2.
  const float glow_reach = (sun_radius * 2.5f) * (sun_radius * 2.5f);
  auto sky_at = [&](uint32_t y, float x) {
    const float dx = x - sun_x, dy = static_cast<float>(y) - sun_y;
    const float distance2 = dx * dx + dy * dy;
    if (distance2 < sun_radius * sun_radius) return palette.sun;
    return add(sky_rows[y], palette.glow, 0.45f / (1.0f + distance2 / glow_reach));
  };
  std::vector<float> slow_wave(width);  // water and sand ripples bend along the row
  for (uint32_t x = 0; x < width; ++x) slow_wave[x] = std::sin(static_cast<float>(x) * 0.004f);

  for (uint32_t y = 0; y < height; ++y) {
    const float fy = static_cast<float>(y);
    for (uint32_t x = 0; x < width; ++x) {
      const float fx = static_cast<float>(x);
      Colour colour;
      float depth = 0;
      const Layer* over = nullptr;
      if (fy < horizon) {
        // Searches from the nearest layer, so a near outline hides every farther one. Below the
        // horizon no layer is looked up, and over stays null.
        for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
          if (fy >= layer->top[x]) {
            over = &*layer;
            break;
          }
        }
      }
      if (fy < horizon && !over) {
        colour = sky_at(y, fx);
        // About one sky pixel in 2500 becomes a star at night. The seed is part of the hash, so
        // stars move between seeds.
        if (palette.night && hash_of(x, y, seed) % 2500 == 0) colour = palette.sun;
        depth = 25.0f * fy / horizon;
      } else if (over) {
        // span is the column's height from outline to horizon, with a floor of 1. t runs from 0 at
        // the outline toward 1 at the horizon; it darkens the layer by up to 35% and moves depth
        // from depth_top toward depth_bottom.
        const float span = std::max(horizon - over->top[x], 1.0f);
        const float t = (fy - over->top[x]) / span;
        colour = mix(scale(over->colour, over->light[x] * (1.0f - 0.35f * t)), palette.horizon,
                     over->haze);
        if (over->windows) {
          const float light = window_light(*over, x, y, palette);
          if (light > 0) colour = mix(colour, palette.night ? palette.sun : palette.zenith, light);
        }
        // Only the top 3 rows under the outline glow.
        if (over->rim && fy - over->top[x] < 3) colour = palette.glow;
        depth = over->depth_top + (over->depth_bottom - over->depth_top) * t;
      } else {
        // t runs from 0 at the horizon to 1 at the bottom row. Depth rises from 150 to 255 along
        // 1.25t − 0.25t², steepest near the horizon. For example, t = 0.5 gives 150 + 105 ×
        // 0.5625, about 209.
        const float t = (fy - horizon) / std::max(h - horizon, 1.0f);
        depth = 150.0f + 105.0f * (1.25f * t - 0.25f * t * t);
        if (water) {
          const float ripple = 1.0f + 0.08f * std::sin(fy * 0.35f + 6 * slow_wave[x]);
          // Reflects across the horizon: a row 40 below it shows the sky 40 above it. The clamp at
          // 0 handles grounds deeper than the sky is tall.
          const auto mirrored = static_cast<uint32_t>(std::max(2 * horizon - fy, 0.0f));
          colour = mix(sky_at(mirrored, fx), palette.water, 0.35f + 0.4f * t);
          colour = scale(colour, ripple * (1.0f - 0.3f * t));
          const float glitter = std::abs(fx - sun_x) / (sun_radius * (1.0f + 3 * t));
          // A column of sun colour below the sun, widening from 1 to 4 radii toward the bottom. It
          // shows only on ripple crests, where the sine exceeds 0.5.
          if (glitter < 1 && ripple > 1.04f) colour = mix(colour, palette.sun, 0.6f);
        } else if (theme == Theme::dunes) {
          const float wave = std::sin(fx * 0.006f + (fy - horizon) * 0.09f + 2 * slow_wave[x]);
          colour = mix(palette.land, land_dark, 0.5f * t + 0.2f * wave);
          // Raises the ripple crests in the depth map too, so the relief follows the sand.
          depth += 6.0f * wave;
        } else {
          const bool neon = theme == Theme::circuit;
          // Only circuit and metropolis reach this branch. Circuit gets a darkened sky colour with
          // dense, strong glow lines; metropolis gets a land gradient with faint lines.
          colour = neon ? scale(palette.zenith, 0.5f) : mix(palette.land, land_dark, t);
          const float line = grid_line(fx, fy, w, horizon, neon ? 30.0f : 12.0f);
          colour = mix(colour, neon ? palette.glow : palette.horizon, line * (neon ? 0.9f : 0.25f));
        }
      }
      uint8_t* pixel = &frame.rgb[3 * (size_t{width} * y + x)];
      pixel[0] = to_byte(colour.r);
      pixel[1] = to_byte(colour.g);
      pixel[2] = to_byte(colour.b);
      // Depth can pass 255 on dune crests, hence the clamp before the cast.
      frame.depth[size_t{width} * y + x] = static_cast<uint8_t>(std::clamp(depth, 0.0f, 255.0f));
    }
  }
  return frame;
}

}  // namespace zarivo::demo
