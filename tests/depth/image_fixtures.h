#pragma once
// Pictures made in the tests: PNG and WebP encoders, depth-map patterns and a temporary folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "depth/image_decode.h"

namespace zarivo::test {

// A PNG picture described sample by sample. `samples` holds, row by row, the channels of each
// pixel (1 for grey and palette indices, 2 grey + alpha, 3 RGB, 4 RGBA), each below
// 2^bit_depth.
struct PngPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  int color_type = 0;  // PNG_COLOR_TYPE_*
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<uint16_t> samples;
  std::vector<uint8_t> palette;                      // 3 bytes per entry
  std::vector<uint8_t> palette_alpha;                // tRNS for palette pictures
  std::optional<std::vector<uint16_t>> trns_colour;  // tRNS for grey (1 value) or RGB (3)
};

std::string encode_png(const PngPicture& picture);

// Samples per pixel of a PNG colour type: 1 for grey and palette indices, 2, 3 or 4.
int channels_of(int color_type);

// An 8-bit RGBA or RGB (alpha dropped) PNG of `image`.
std::string encode_png(const image::RgbaImage& image, bool with_alpha = false,
                       bool interlaced = false);

// PNG bytes decoded to RGBA by libpng's own transformations (palette and tRNS expanded, grey
// widened, 16-bit samples cut to their high byte, opaque alpha added); nothing on failure. The
// reference for the decoder's own conversion.
std::optional<image::RgbaImage> decode_png_with_libpng(std::string_view bytes);

// WebP of `image`: lossless (with alpha unless every pixel is opaque), or lossy at `quality`
// without alpha or with it.
std::string encode_webp_lossless(const image::RgbaImage& image);
std::string encode_webp_lossy(const image::RgbaImage& image, float quality);
std::string encode_webp_lossy_with_alpha(const image::RgbaImage& image, float quality);

// A PNG of under 100 bytes whose header claims width x height pixels of the colour type and bit
// depth (8-bit RGBA unless given), with almost no picture data.
std::string png_claiming(uint32_t width, uint32_t height, int color_type = 6, int bit_depth = 8);

// A 1 x 1 grey PNG whose compressed stream goes on past the picture's one row with
// `trailing_zeros` more inflated bytes, and whose file ends inside that stream (no end of the
// stream, no CRC, no IEND): whatever reads past the picture meets a cut file.
std::string png_inflating_past_its_picture(uint64_t trailing_zeros);

// A lossless WebP header claiming width x height pixels, with alpha or without, and no picture
// data.
std::string webp_claiming(uint32_t width, uint32_t height, bool with_alpha = true);

// An RGBA image whose red, green and blue are all `grey` and alpha 255.
image::RgbaImage grey_image(uint32_t width, uint32_t height, const std::vector<uint8_t>& grey);
image::RgbaImage filled_image(uint32_t width, uint32_t height, uint8_t grey);

// Depth-map patterns, one grey value per pixel.
enum class Pattern {
  uniform_noise,    // every value 0 to 255
  sparse_bright,    // black with a few bright pixels (some of them 9 or 10)
  thresholds,       // only 0, 8, 9, 10, 11 and 255
  checkerboard,     // 0 and 255
  descending_bars,  // vertical bars whose value falls to the right (later centres are darker)
  rising_bars,      // horizontal bars whose value rises downwards
  relief,           // smooth hills and steps, like a real depth map
};
std::vector<uint8_t> make_pattern(Pattern pattern, uint32_t width, uint32_t height, uint32_t seed);
const char* pattern_name(Pattern pattern);

void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);

}  // namespace zarivo::test
