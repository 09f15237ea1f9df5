// Writes the depth fuzz target's seed corpus into the folder given as the only argument: small
// PNG and WebP depth maps of several colour types, each behind the four parameter bytes.

#include <png.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "depth/image_fixtures.h"

using namespace zarivo;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  int n = 0;
  const auto seed = [&](const std::string& parameters, const std::string& file) {
    test::write_bytes(folder / ("seed-" + std::to_string(n++)), parameters + file);
  };
  const auto relief =
      test::grey_image(24, 17, test::make_pattern(test::Pattern::relief, 24, 17, 1));
  const auto sparse =
      test::grey_image(9, 12, test::make_pattern(test::Pattern::sparse_bright, 9, 12, 2));
  seed(std::string("\x40\x01\x02\x00", 4), test::encode_png(relief));
  seed(std::string("\x08\x03\x01\x01", 4), test::encode_png(sparse, true, true));
  seed(std::string("\x40\x02\x02\x02", 4), test::encode_webp_lossless(relief));
  seed(std::string("\x05\x01\x01\x07", 4), test::encode_webp_lossy(sparse, 60));
  test::PngPicture palette;
  palette.width = 5;
  palette.height = 4;
  palette.color_type = PNG_COLOR_TYPE_PALETTE;
  palette.bit_depth = 2;
  palette.samples = {0, 1, 2, 3, 3, 2, 1, 0, 0, 0, 3, 3, 1, 1, 2, 2, 0, 3, 0, 3};
  palette.palette = {0, 0, 0, 90, 90, 90, 200, 10, 10, 255, 255, 255};
  palette.palette_alpha = {255, 0};
  seed(std::string("\x03\x01\x02\x03", 4), test::encode_png(palette));
  test::PngPicture grey16;
  grey16.width = 3;
  grey16.height = 3;
  grey16.color_type = PNG_COLOR_TYPE_GRAY;
  grey16.bit_depth = 16;
  grey16.samples = {0, 1000, 65535, 30000, 2, 40000, 9, 12, 60000};
  grey16.trns_colour = std::vector<uint16_t>{2};
  seed(std::string("\x40\x02\x01\x00", 4), test::encode_png(grey16));
  seed(std::string("\x40\x00\x00\x00", 4), test::png_claiming(40000, 40000));
  // A grey row as wide as the limit, in a file far too short for it.
  seed(std::string("\x40\x00\x00\x00", 4), test::png_claiming(16u << 20, 1, PNG_COLOR_TYPE_GRAY));
  seed(std::string("\x40\x01\x01\x00", 4),
       test::encode_webp_lossy_with_alpha(test::filled_image(7, 5, 90), 70));
  return 0;
}
