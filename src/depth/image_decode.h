#pragma once
// PNG and WebP decoding into 8-bit RGBA, with nearest-neighbour down-scaling.
//
// PNG goes through libpng's classic interface, a stored row at a time; only the pixels the size
// cap keeps are converted (palettes, grey and tRNS expanded to RGBA, 16-bit channels cut to their
// high byte, no gamma correction). WebP goes through libwebp, as RGB when the picture has no
// alpha. Depth maps come from the network, so a decode never holds more than its memory limit:
// the picture's size read from its header, and the memory its decoding takes, are checked against
// the limit before anything of that size is allocated, and a PNG whose header claims more data
// than the file can hold fails at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarivo::image {

// 8-bit RGBA pixels, 4 bytes per pixel (red, green, blue, alpha), rows from the top down,
// each row left to right.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // 4 * width * height bytes
};

enum class Format { png, webp };

// The default limit on the memory a decoded picture may need (512 MiB).
inline constexpr uint64_t kDefaultMemoryLimit = uint64_t{512} << 20;

struct DecodeOptions {
  // The most bytes a decode may hold at once: the output and every working buffer, libpng's and
  // libwebp's included (libpng's allocations are counted as they are made; libwebp's working
  // memory is reckoned from the picture's size and kind). The picture in its decoded form (before
  // conversion to RGBA: 1 to 4 channels of 1 or 2 bytes each for PNG, 3 or 4 bytes per pixel for
  // WebP) must also fit in it, which bounds the work a tiny file can cause.
  uint64_t memory_limit = kDefaultMemoryLimit;
  // Each side larger than this is reduced to it with nearest-neighbour sampling.
  uint32_t max_side = UINT32_MAX;
  // Keep only the red channel: the image's pixels then hold one byte per pixel, its red value
  // (what the RGBA image would hold in its first byte).
  bool red_only = false;
  // Told on the decoding thread how many rows from the top of the output are final: first 0,
  // once the picture's size is known and the output's pixels are allocated, then rising counts
  // up to the output's height as the rows are decoded (a non-interlaced PNG row by row, a
  // lossless WebP every few rows when it is capped or only red is kept; other pictures only at
  // the end). A row it was told of never changes again. Not called once the decode has failed.
  std::function<void(uint32_t rows)> on_rows = nullptr;
};

struct DecodedImage {
  uint32_t source_width = 0;  // the picture's size as stored in the file
  uint32_t source_height = 0;
  RgbaImage image;  // after the size cap
};

// What the first bytes of a file say. A signature of a format this decoder does not read
// yields an error naming that format; no known signature yields std::nullopt.
std::optional<Result<Format>> format_from_signature(std::span<const uint8_t> head);

// The format named by a file's extension (case-insensitive "png" or "webp"); any other or no
// extension fails with the decoder's text.
Result<Format> format_from_extension(const std::filesystem::path& path);

// The number of leading bytes format_from_signature looks at.
inline constexpr size_t kSignatureLength = 16;

// Decodes a whole file's bytes. Errors are the decoder's texts.
Result<DecodedImage> decode(std::span<const uint8_t> bytes, Format format,
                            const DecodeOptions& options = {});

// decode() into a picture the caller keeps: the rows options.on_rows reports can be read from
// out.image.pixels (on another thread too, with synchronisation of its own) while the decode goes
// on, and they stay there after a failure, until the caller lets `out` go.
Result<> decode_into(std::span<const uint8_t> bytes, Format format, const DecodeOptions& options,
                     DecodedImage& out);

// Decodes PNG bytes without a size cap (the tray icon's case).
Result<RgbaImage> decode_png(std::span<const uint8_t> bytes);

// The source index that nearest-neighbour sampling takes for target index `target` when a side
// of `source_size` pixels becomes `target_size` pixels: the source pixel under the target
// pixel's centre.
inline uint32_t nearest_source(uint32_t target, uint32_t target_size, uint32_t source_size) {
  return static_cast<uint32_t>((uint64_t{2} * target + 1) * source_size /
                               (uint64_t{2} * target_size));
}

// Resizes to width x height with nearest-neighbour sampling (the same source pixels that
// decode() picks when it caps a side).
RgbaImage resize_nearest(const RgbaImage& source, uint32_t width, uint32_t height);

}  // namespace zarivo::image
