// Draws the tray icon, 512 x 512 RGBA, and writes it as a C++ source holding the PNG bytes:
//
//   draw_tray_icon <output.cpp>
//
// The picture: a rounded square with an evening-sky gradient, a low sun, two hills in front of it
// and a thin headline bar across the top, the program's "news picture on the desktop" in one
// glyph. Edges are smoothed by 4 x 4 supersampling.

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Width and height of the icon in pixels; in_rounded_square also uses it as the far edge of the
// shape.
constexpr int kSize = 512;
// Samples per axis, so each pixel averages 16 points, placed at sub-pixel offsets (s + 0.5) / 4,
// that is 0.125, 0.375, 0.625 and 0.875.
constexpr int kSamples = 4;

struct Colour {
  double r, g, b, a;
};

// Blends every channel, alpha included: t = 0 gives x and t = 1 gives y. t is not clamped, so
// callers keep it within 0..1.
Colour mix(Colour x, Colour y, double t) {
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
          x.a + (y.a - x.a) * t};
}

// Paints `top` over `bottom` (straight alpha).
Colour over(Colour top, Colour bottom) {
  // The combined coverage. When both layers are fully transparent it is 0, and the early return
  // avoids dividing by zero.
  const double a = top.a + bottom.a * (1 - top.a);
  if (a <= 0) return {0, 0, 0, 0};
  // Weights each layer's channel by its share of the combined alpha, so an opaque top replaces the
  // bottom entirely.
  const auto channel = [&](double t, double b) {
    return (t * top.a + b * bottom.a * (1 - top.a)) / a;
  };
  return {channel(top.r, bottom.r), channel(top.g, bottom.g), channel(top.b, bottom.b), a};
}

// Pulls the point onto the inner rectangle lo..hi and keeps it if its distance from that rectangle
// is at most the radius. With inset 24 and radius 104, lo is 128; the point (30, 30) has dx = dy =
// 98, and 19208 > 10816, so the corner is cut off.
bool in_rounded_square(double x, double y, double inset, double radius) {
  const double lo = inset + radius, hi = kSize - inset - radius;
  const double dx = x < lo ? lo - x : (x > hi ? x - hi : 0);
  const double dy = y < lo ? lo - y : (y > hi ? y - hi : 0);
  if (x < inset || y < inset || x > kSize - inset || y > kSize - inset) return false;
  return dx * dx + dy * dy <= radius * radius;
}

// The colour of one sample point.
Colour sample(double x, double y) {
  constexpr double kInset = 24, kRadius = 104;
  if (!in_rounded_square(x, y, kInset, kRadius)) return {0, 0, 0, 0};

  // Runs from 0 at the square's top to 1 at its bottom over 464 pixels. The gradient changes pair
  // at 0.62; y = 168 gives t ≈ 0.31, halfway between night and dusk.
  const double t = (y - kInset) / (kSize - 2 * kInset);
  const Colour night{0.09, 0.14, 0.38, 1}, dusk{0.85, 0.36, 0.42, 1}, glow{0.99, 0.72, 0.42, 1};
  Colour colour = t < 0.62 ? mix(night, dusk, t / 0.62) : mix(dusk, glow, (t - 0.62) / 0.38);

  // The sun, with a soft halo.
  const double sun_x = 318, sun_y = 292, sun_r = 62;
  const double d = std::hypot(x - sun_x, y - sun_y);
  // The halo factor is 1 up to the sun's edge and falls linearly to 0 at 2.2 radii, so points
  // beyond that bound are skipped. At d = 1.6 r the factor is 0.5 and the alpha is 0.35 × 0.25 =
  // 0.0875.
  if (d < sun_r * 2.2) {
    const double halo = std::clamp(1 - (d - sun_r) / (sun_r * 1.2), 0.0, 1.0);
    colour = over({1, 0.87, 0.55, 0.35 * halo * halo}, colour);
  }
  if (d <= sun_r) colour = over({1, 0.93, 0.66, 1}, colour);

  // Two hills: the far one lighter, the near one dark.
  const double far_hill = 372 - 58 * std::cos((x - 150) / 120.0);
  if (y >= far_hill) colour = over({0.36, 0.2, 0.42, 1}, colour);
  const double near_hill = 420 - 46 * std::cos((x - 380) / 95.0);
  if (y >= near_hill) colour = over({0.12, 0.1, 0.26, 1}, colour);

  // The headline bar and its two text lines.
  if (y >= 78 && y <= 150 && x >= 84 && x <= 428) {
    colour = over({1, 1, 1, 0.16}, colour);
    const bool line1 = y >= 96 && y <= 110 && x >= 104 && x <= 364;
    const bool line2 = y >= 120 && y <= 132 && x >= 104 && x <= 300;
    if (line1 || line2) colour = over({1, 1, 1, 0.9}, colour);
  }
  return colour;
}

std::vector<uint8_t> draw() {
  std::vector<uint8_t> pixels(size_t{kSize} * kSize * 4);
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Colours are summed premultiplied by alpha, so transparent samples outside the shape do
          // not darken edge pixels. If 4 of 16 samples are opaque white, r / a = 1 gives 255, and
          // alpha becomes lround(4 / 16 × 255) = 64.
          const Colour c = sample(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      // Pixels are stored row-major, 4 bytes each, matching the rows handed to png_write_row.
      const size_t at = (size_t{static_cast<size_t>(py)} * kSize + px) * 4;
      const auto byte = [](double v) {
        return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      };
      // A pixel with no coverage at all stays transparent black.
      pixels[at + 0] = a > 0 ? byte(r / a) : 0;
      pixels[at + 1] = a > 0 ? byte(g / a) : 0;
      pixels[at + 2] = a > 0 ? byte(b / a) : 0;
      pixels[at + 3] = byte(a / (kSamples * kSamples));
    }
  }
  return pixels;
}

// libpng's write callback: it appends each chunk to the vector registered through
// png_set_write_fn.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

bool encode(const std::vector<uint8_t>& pixels, std::vector<uint8_t>& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp to this point; setjmp then returns non-zero, and the structs
  // are freed before false is returned.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  // The flush callback is null, since the output is an in-memory vector.
  png_set_write_fn(png, &out, append_bytes, nullptr);
  png_set_IHDR(png, info, kSize, kSize, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (int y = 0; y < kSize; ++y) {
    png_write_row(
        png, const_cast<png_bytep>(pixels.data() + size_t{static_cast<size_t>(y)} * kSize * 4));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 means wrong usage; 1 means an encoding or file failure.
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_tray_icon <output.cpp>\n");
    return 2;
  }
  std::vector<uint8_t> png;
  if (!encode(draw(), png)) {
    std::fprintf(stderr, "draw_tray_icon: PNG encoding failed\n");
    return 1;
  }
  // The generated source defines tray_icon_png(), declared in tray.h, over an array in an
  // anonymous namespace.
  std::string source =
      "// Written by draw_tray_icon at build time: the tray icon as PNG bytes.\n"
      "#include <cstdint>\n#include <span>\n\n"
      "namespace zarivo::shell {\nnamespace {\nconstexpr uint8_t kTrayIconPng[] = {";
  // Writes 16 decimal bytes per line, each followed by a comma; a trailing comma is valid in an
  // array initialiser.
  for (size_t i = 0; i < png.size(); ++i) {
    if (i % 16 == 0) source += "\n   ";
    source += ' ' + std::to_string(png[i]) + ',';
  }
  source +=
      "\n};\n}  // namespace\n\n"
      "std::span<const uint8_t> tray_icon_png() { return kTrayIconPng; }\n\n"
      "}  // namespace zarivo::shell\n";
  const std::string path = argv[1];
  // Only a fully flushed file is renamed onto `path`, so a failed write never leaves a truncated
  // output there.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << source;
    // Failing to open or write the file leaves the stream failed, so this one test covers all of
    // them.
    if (!file.flush()) {
      std::fprintf(stderr, "draw_tray_icon: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  // A failed rename leaves the .tmp file behind.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "draw_tray_icon: cannot rename %s\n", temporary.c_str());
    return 1;
  }
  return 0;
}
