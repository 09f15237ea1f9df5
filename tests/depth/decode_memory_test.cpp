// What the decoder really holds while it decodes, counted by the allocator: at the tightest limit
// that lets a picture through, the peak stays within that limit, and a header that claims more
// than the limit or the file allows fails before anything of that size is allocated.

#include <gtest/gtest.h>
#include <png.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "depth/allocation_counter.h"
#include "depth/image_decode.h"
#include "depth/image_fixtures.h"

namespace zarivo::image {
namespace {

using test::Pattern;

// Bytes a decode may hold beyond the limit: the allocator's own rounding of each block and the
// few small values (texts, results) that no buffer of the decoder accounts for.
constexpr uint64_t kSlack = 64 << 10;

std::span<const uint8_t> as_span(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

struct Measured {
  Result<DecodedImage> result;
  uint64_t peak = 0;
};

Measured measure(const std::string& bytes, Format format, const DecodeOptions& options) {
  const test::AllocationPeak peak;
  auto result = decode(as_span(bytes), format, options);
  return {std::move(result), peak.bytes()};
}

// A limit at most 1/256 above the smallest one that lets the picture decode: found by doubling,
// then halving the gap (a larger limit never turns a success into a failure).
uint64_t tightest_limit(const std::string& bytes, Format format, DecodeOptions options) {
  const auto decodes = [&](uint64_t limit) {
    options.memory_limit = limit;
    return decode(as_span(bytes), format, options).has_value();
  };
  uint64_t works = 64 << 10;
  while (!decodes(works)) {
    if (works > (uint64_t{1} << 30)) {
      ADD_FAILURE() << "the picture does not decode at all";
      return works;
    }
    works *= 2;
  }
  uint64_t fails = works / 2;
  while (works - fails > works / 256) {
    const uint64_t middle = fails + (works - fails) / 2;
    (decodes(middle) ? works : fails) = middle;
  }
  return works;
}

RgbaImage noise(uint32_t width, uint32_t height, uint32_t seed, bool with_alpha) {
  RgbaImage image = test::grey_image(
      width, height, test::make_pattern(Pattern::uniform_noise, width, height, seed));
  if (with_alpha) {
    std::mt19937 random(seed);
    for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = random() & 0xFF;
  }
  return image;
}

test::PngPicture random_png(uint32_t width, uint32_t height, int color_type, int bit_depth,
                            bool interlaced) {
  std::mt19937 random(width * 31 + height);
  test::PngPicture p;
  p.width = width;
  p.height = height;
  p.color_type = color_type;
  p.bit_depth = bit_depth;
  p.interlaced = interlaced;
  const int channels = test::channels_of(color_type);
  const uint32_t values = color_type == PNG_COLOR_TYPE_PALETTE ? 4 : (1u << bit_depth);
  p.samples.resize(size_t{width} * height * channels);
  for (auto& sample : p.samples) sample = static_cast<uint16_t>(random() % values);
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    p.palette = {0, 0, 0, 80, 80, 80, 160, 160, 160, 255, 255, 255};
    p.palette_alpha = {255, 128};
  }
  if (color_type == PNG_COLOR_TYPE_RGB) p.trns_colour = std::vector<uint16_t>{1, 2, 3};
  return p;
}

// The counter itself: it sees a block while it is held, and only the most held at once.
TEST(DecodeMemory, TheCounterSeesWhatIsHeld) {
  const test::AllocationPeak peak;
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[size_t{1} << 20]);
    block[0] = 1;
    asm volatile("" : : "r"(block.get()) : "memory");  // the block is really made
  }
  EXPECT_GE(peak.bytes(), uint64_t{1} << 20);
  EXPECT_LT(peak.bytes(), uint64_t{2} << 20);
}

struct PeakCase {
  const char* name;
  std::string bytes;
  uint32_t max_side;
};

// At the tightest limit that lets each picture through, the peak stays within it (with the
// options `base` besides the limit and the cap).
void expect_peaks_within_limits(Format format, const std::vector<PeakCase>& cases,
                                const DecodeOptions& base = {}) {
  for (const PeakCase& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeOptions options = base;
    options.max_side = c.max_side;
    const uint64_t limit = tightest_limit(c.bytes, format, options);
    options.memory_limit = limit;
    const Measured measured = measure(c.bytes, format, options);
    ASSERT_TRUE(measured.result) << measured.result.error();
    EXPECT_LE(measured.peak, limit + kSlack) << "limit " << limit;
  }
}

TEST(DecodeMemory, PngPeakStaysWithinTheTightestLimit) {
  expect_peaks_within_limits(
      Format::png,
      {
          {"wide grey", test::encode_png(random_png(40000, 3, PNG_COLOR_TYPE_GRAY, 8, false)),
           1024},
          {"tall interlaced 2-bit palette",
           test::encode_png(random_png(60, 3000, PNG_COLOR_TYPE_PALETTE, 2, true)), 1024},
          {"interlaced 16-bit rgba",
           test::encode_png(random_png(200, 150, PNG_COLOR_TYPE_RGBA, 16, true)), UINT32_MAX},
          {"16-bit grey+alpha capped",
           test::encode_png(random_png(1100, 1040, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false)), 1024},
          {"rgb with transparency",
           test::encode_png(random_png(300, 300, PNG_COLOR_TYPE_RGB, 8, false)), UINT32_MAX},
      });
}

TEST(DecodeMemory, WebpPeakStaysWithinTheTightestLimit) {
  expect_peaks_within_limits(
      Format::webp,
      {
          {"lossy capped", test::encode_webp_lossy(noise(1100, 300, 1, false), 80), 1024},
          {"wide lossy", test::encode_webp_lossy(noise(16383, 16, 2, false), 60), 1024},
          {"lossy with alpha", test::encode_webp_lossy_with_alpha(noise(400, 300, 3, true), 80),
           UINT32_MAX},
          {"lossless capped", test::encode_webp_lossless(noise(600, 300, 4, false)), 512},
          {"lossless with alpha", test::encode_webp_lossless(noise(300, 200, 5, true)), UINT32_MAX},
          {"wide lossless",
           test::encode_webp_lossless(
               test::grey_image(8000, 40, test::make_pattern(Pattern::relief, 8000, 40, 6))),
           1024},
      });
}

// The command's way: only red, and the rows told as they come, which decodes a capped lossless
// picture in steps.
TEST(DecodeMemory, WebpPeakWhileRowsAreToldStaysWithinTheTightestLimit) {
  expect_peaks_within_limits(
      Format::webp,
      {
          {"lossless capped", test::encode_webp_lossless(noise(600, 300, 4, false)), 512},
          {"lossless with alpha", test::encode_webp_lossless(noise(300, 200, 5, true)), 256},
          {"wide lossless",
           test::encode_webp_lossless(
               test::grey_image(8000, 40, test::make_pattern(Pattern::relief, 8000, 40, 6))),
           1024},
          {"lossy capped", test::encode_webp_lossy(noise(1100, 300, 1, false), 80), 1024},
      },
      {.red_only = true, .on_rows = [](uint32_t) {}});
}

// A header that claims what the limit or the file cannot hold fails with almost nothing
// allocated, however large the claim.
TEST(DecodeMemory, ClaimsBeyondTheLimitOrTheFileFailWithoutLargeAllocations) {
  struct Case {
    const char* name;
    std::string bytes;
    Format format;
    uint64_t limit;
    std::string error;
  };
  const Case cases[] = {
      // 512 MiB of grey, exactly the limit as stored, in 65 bytes.
      {"grey row of 2^29 pixels", test::png_claiming(536870912, 1, PNG_COLOR_TYPE_GRAY),
       Format::png, kDefaultMemoryLimit, "PNG: the file is too short for a 536870912x1 picture"},
      // Real data, 3 MB of grey as stored, within a 4 MiB limit; its rows alone need more.
      {"wide grey row", test::encode_png(random_png(3'000'000, 1, PNG_COLOR_TYPE_GRAY, 8, false)),
       Format::png, 4 << 20,
       "Memory limit exceeded: a 3000000x1 picture needs more than 4194304 bytes"},
      // 491 MB as RGB, but decoding needs it whole as 32-bit pixels, and more.
      {"lossless webp 16383x10000", test::webp_claiming(16383, 10000, false), Format::webp,
       kDefaultMemoryLimit,
       "Memory limit exceeded: a 16383x10000 picture needs more than 536870912 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured measured =
        measure(c.bytes, c.format, {.memory_limit = c.limit, .max_side = 1024});
    ASSERT_FALSE(measured.result);
    EXPECT_EQ(measured.result.error(), c.error);
    EXPECT_LT(measured.peak, uint64_t{1} << 20);
  }
}

}  // namespace
}  // namespace zarivo::image
