#pragma once
// PNG and WebP encoding of 8-bit pixels, tuned for speed: pictures are made on request.

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace zarivo::demo {

// `channels` bytes per pixel, rows from the top: 1 grey, 3 RGB, 4 RGBA.
Result<std::string> encode_png(uint32_t width, uint32_t height, int channels,
                               std::span<const uint8_t> pixels);

// Lossy WebP at `quality` (0 to 100); 1 (grey) or 3 (RGB) bytes per pixel.
Result<std::string> encode_webp(uint32_t width, uint32_t height, int channels,
                                std::span<const uint8_t> pixels, float quality = 82);

}  // namespace zarivo::demo
