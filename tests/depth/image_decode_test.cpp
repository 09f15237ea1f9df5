// The PNG and WebP decoder: colour conversion to RGBA, the size cap, the memory limit read from
// the header, corrupt data and format recognition.

#include "depth/image_decode.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "depth/image_fixtures.h"

namespace zarivo::image {
namespace {

using test::PngPicture;

// Views the string's bytes as unsigned bytes without copying, so the span is only valid while the
// string it came from is alive and unchanged.
std::span<const uint8_t> as_span(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// The RGBA the decoder should give for `picture`, worked out sample by sample.
std::vector<uint8_t> expected_rgba(const PngPicture& p) {
  // Scales a stored sample to 8 bits. Sixteen-bit samples keep their high byte, and lower depths
  // are stretched over 0 to 255. For example, 4-bit 3 gives 3*255/15 = 51, 2-bit 2 gives 170, and
  // 1-bit 1 gives 255. The division is exact for depths 1, 2, 4 and 8.
  const auto to8 = [&](uint16_t v) -> uint8_t {
    if (p.bit_depth == 16) return static_cast<uint8_t>(v >> 8);
    return static_cast<uint8_t>(v * 255 / ((1 << p.bit_depth) - 1));
  };
  std::vector<uint8_t> out;
  // The product is taken in size_t so that large width times height cannot wrap in 32 bits.
  const size_t count = size_t{p.width} * p.height;
  for (size_t i = 0; i < count; ++i) {
    switch (p.color_type) {
      case PNG_COLOR_TYPE_GRAY: {
        const uint16_t g = p.samples[i];
        // The transparent colour is compared with the raw sample before scaling, so a 16-bit grey
        // must match all 16 bits to turn clear.
        const bool clear = p.trns_colour && (*p.trns_colour)[0] == g;
        out.insert(out.end(), {to8(g), to8(g), to8(g), uint8_t(clear ? 0 : 255)});
        break;
      }
      case PNG_COLOR_TYPE_GRAY_ALPHA: {
        // Grey-with-alpha samples are interleaved as grey, alpha for each pixel.
        const uint8_t g = to8(p.samples[2 * i]);
        out.insert(out.end(), {g, g, g, to8(p.samples[2 * i + 1])});
        break;
      }
      case PNG_COLOR_TYPE_RGB: {
        const uint16_t* s = &p.samples[3 * i];
        // An RGB pixel turns clear only when all three raw samples equal the three tRNS values.
        const bool clear = p.trns_colour && (*p.trns_colour)[0] == s[0] &&
                           (*p.trns_colour)[1] == s[1] && (*p.trns_colour)[2] == s[2];
        out.insert(out.end(), {to8(s[0]), to8(s[1]), to8(s[2]), uint8_t(clear ? 0 : 255)});
        break;
      }
      case PNG_COLOR_TYPE_RGBA: {
        const uint16_t* s = &p.samples[4 * i];
        out.insert(out.end(), {to8(s[0]), to8(s[1]), to8(s[2]), to8(s[3])});
        break;
      }
      case PNG_COLOR_TYPE_PALETTE: {
        const uint16_t k = p.samples[i];
        // The alpha table may be shorter than the palette. Indices at or past its end are opaque,
        // so with {0, 128, 255} entries 3 and 4 give 255.
        const uint8_t alpha = k < p.palette_alpha.size() ? p.palette_alpha[k] : 255;
        out.insert(out.end(),
                   {p.palette[3 * k], p.palette[3 * k + 1], p.palette[3 * k + 2], alpha});
        break;
      }
    }
  }
  return out;
}

// Builds a deterministic 13x7 picture from the seed, with width * height * channels samples.
// Palette samples are indices below 5, matching the five-entry palette set below. Other types use
// the full range 0 to 2^bit_depth - 1.
PngPicture random_picture(int color_type, int bit_depth, bool interlaced, uint32_t seed) {
  std::mt19937 random(seed);
  PngPicture p;
  p.width = 13;
  p.height = 7;
  p.color_type = color_type;
  p.bit_depth = bit_depth;
  p.interlaced = interlaced;
  const int channels = test::channels_of(color_type);
  // 1u << 16 is 65536, so 16-bit samples still fit the uint16_t cast.
  const uint32_t limit = color_type == PNG_COLOR_TYPE_PALETTE ? 5 : (1u << bit_depth);
  for (size_t i = 0; i < size_t{p.width} * p.height * channels; ++i) {
    p.samples.push_back(static_cast<uint16_t>(random() % limit));
  }
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    p.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90, 200, 210, 220, 1, 2, 3};
  }
  return p;
}

// Each colour type and depth is decoded both plain and interlaced, and compared with the
// hand-worked RGBA of expected_rgba.
TEST(DecodePng, EveryColourTypeBecomesRgba) {
  struct Case {
    const char* name;
    int color_type, bit_depth;
  };
  const Case cases[] = {
      {"grey 1", PNG_COLOR_TYPE_GRAY, 1},
      {"grey 2", PNG_COLOR_TYPE_GRAY, 2},
      {"grey 4", PNG_COLOR_TYPE_GRAY, 4},
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8},
      {"grey 16", PNG_COLOR_TYPE_GRAY, 16},
      {"grey+alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {"grey+alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
      {"rgb 8", PNG_COLOR_TYPE_RGB, 8},
      {"rgb 16", PNG_COLOR_TYPE_RGB, 16},
      {"rgba 8", PNG_COLOR_TYPE_RGBA, 8},
      {"rgba 16", PNG_COLOR_TYPE_RGBA, 16},
      {"palette 4", PNG_COLOR_TYPE_PALETTE, 4},
      {"palette 8", PNG_COLOR_TYPE_PALETTE, 8},
  };
  // The seed is bumped per picture, so the plain and interlaced versions of a case carry different
  // samples.
  uint32_t seed = 1;
  for (const Case& c : cases) {
    for (const bool interlaced : {false, true}) {
      const PngPicture picture = random_picture(c.color_type, c.bit_depth, interlaced, seed++);
      auto decoded = decode_png(as_span(test::encode_png(picture)));
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
      EXPECT_EQ(decoded->width, picture.width) << c.name;
      EXPECT_EQ(decoded->height, picture.height) << c.name;
      EXPECT_EQ(decoded->pixels, expected_rgba(picture))
          << c.name << (interlaced ? " interlaced" : "");
    }
  }
}

// Random small pictures of every colour type and bit depth, some with palette indices past their
// palette and with transparency, interlaced or not: the decoder converts exactly as libpng's own
// transformations do.
TEST(DecodePng, ConvertsAsLibpngsOwnTransformationsDo) {
  // Each type lists only the bit depths the PNG format allows for it, and how many samples make
  // one pixel.
  struct Type {
    int color_type;
    std::vector<int> bit_depths;
    int channels;
  };
  const Type types[] = {
      {PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}, 1}, {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}, 1},
      {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}, 2},    {PNG_COLOR_TYPE_RGB, {8, 16}, 3},
      {PNG_COLOR_TYPE_RGBA, {8, 16}, 4},
  };
  std::mt19937 random(11);
  const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  // The first 500 pictures are at most 9x9 and the last 100 up to 70x40, so interlacing passes
  // with both few and many pixels get exercised.
  for (int n = 0; n < 600; ++n) {
    const Type& type = types[below(5)];
    PngPicture p;
    p.color_type = type.color_type;
    p.bit_depth = type.bit_depths[below(static_cast<uint32_t>(type.bit_depths.size()))];
    p.width = 1 + below(n < 500 ? 9 : 70);
    p.height = 1 + below(n < 500 ? 9 : 40);
    p.interlaced = below(2) == 1;
    // For a palette picture this range can reach past the palette, whose size is capped below, so
    // out-of-palette indices occur.
    const uint32_t values = 1u << p.bit_depth;
    p.samples.resize(size_t{p.width} * p.height * type.channels);
    for (auto& sample : p.samples) sample = static_cast<uint16_t>(random() % values);
    if (p.color_type == PNG_COLOR_TYPE_PALETTE) {
      // The palette has between 1 and min(2^depth, 20) entries, so it never holds more entries
      // than the depth can index. At depth 1 it has one or two.
      p.palette.resize(3 * (1 + below(std::min(values, 20u))));
      for (auto& byte : p.palette) byte = static_cast<uint8_t>(random());
      // The alpha table is 0 to as many entries as the palette, so some entries often lack alpha
      // and must come out opaque.
      p.palette_alpha.resize(below(static_cast<uint32_t>(p.palette.size() / 3) + 1));
      for (auto& alpha : p.palette_alpha) alpha = static_cast<uint8_t>(random());
    } else if ((p.color_type & PNG_COLOR_MASK_ALPHA) == 0 && below(2) == 1) {
      // Often one of the picture's own values, so that some pixels turn transparent.
      const size_t pixel = below(p.width * p.height);
      // One tRNS value per channel: one for grey, three for RGB. Each is half the time copied from
      // the chosen pixel and otherwise random.
      p.trns_colour.emplace();
      for (int c = 0; c < type.channels; ++c) {
        p.trns_colour->push_back(below(2) ? p.samples[pixel * type.channels + c]
                                          : static_cast<uint16_t>(random() % values));
      }
    }
    const std::string bytes = test::encode_png(p);
    // The reference is libpng's own decode of the same bytes, so the comparison needs no
    // hand-worked expectation for the tricky cases.
    const auto reference = test::decode_png_with_libpng(bytes);
    ASSERT_TRUE(reference) << n;
    auto decoded = decode_png(as_span(bytes));
    ASSERT_TRUE(decoded) << n << ": " << decoded.error();
    ASSERT_EQ(decoded->pixels, reference->pixels)
        << n << ": colour type " << p.color_type << ", " << p.bit_depth << " bits, " << p.width
        << "x" << p.height << (p.interlaced ? " interlaced" : "");
  }
}

// Each kind of tRNS is checked against expected_rgba: a palette alpha table, a 4-bit grey key, an
// exact 16-bit grey key and an RGB triple.
TEST(DecodePng, TransparencyChunkBecomesAlpha) {
  PngPicture palette = random_picture(PNG_COLOR_TYPE_PALETTE, 8, false, 5);
  // Three alpha entries for a five-entry palette.
  palette.palette_alpha = {0, 128, 255};  // entries 3 and 4 stay opaque
  PngPicture grey = random_picture(PNG_COLOR_TYPE_GRAY, 4, false, 6);
  grey.trns_colour = std::vector<uint16_t>{3};
  PngPicture grey16 = random_picture(PNG_COLOR_TYPE_GRAY, 16, false, 7);
  grey16.samples[0] = 0x1234;
  grey16.samples[1] = 0x12FF;  // same high byte, different value: stays opaque
  grey16.trns_colour = std::vector<uint16_t>{0x1234};
  PngPicture rgb = random_picture(PNG_COLOR_TYPE_RGB, 8, false, 8);
  // The comma operator sets the first pixel to exactly the tRNS triple, so at least one pixel
  // turns clear.
  rgb.samples[0] = 1, rgb.samples[1] = 2, rgb.samples[2] = 3;
  rgb.trns_colour = std::vector<uint16_t>{1, 2, 3};
  for (const PngPicture* p : {&palette, &grey, &grey16, &rgb}) {
    auto decoded = decode_png(as_span(test::encode_png(*p)));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->pixels, expected_rgba(*p)) << "colour type " << p->color_type;
  }
  // Checks two alpha bytes directly, not only through expected_rgba. Byte 3 is pixel 0's alpha and
  // byte 7 is pixel 1's.
  auto decoded = decode_png(as_span(test::encode_png(grey16)));
  EXPECT_EQ(decoded->pixels[3], 0);
  EXPECT_EQ(decoded->pixels[7], 255);
}

// A 512x512 picture encoded with its alpha channel must decode to the very bytes it was built
// from.
TEST(DecodePng, TrayIconSizedRgbaRoundTrips) {
  const auto icon =
      test::grey_image(512, 512, test::make_pattern(test::Pattern::relief, 512, 512, 3));
  auto decoded = decode_png(as_span(test::encode_png(icon, /*with_alpha=*/true)));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->pixels, icon.pixels);
}

// The 301x97 picture is capped on each side separately, so the aspect ratio is not kept. Cap 100
// gives 100x97, cap 96 trims only the height, and cap 5000 leaves it whole.
TEST(SizeCap, EachSideIsCappedOnItsOwnWithTheSamePixelsAsAFullDecodeAndResize) {
  const uint32_t w = 301, h = 97;
  const auto picture =
      test::grey_image(w, h, test::make_pattern(test::Pattern::uniform_noise, w, h, 4));
  const std::string png = test::encode_png(picture);
  const std::string interlaced_png = test::encode_png(picture, false, /*interlaced=*/true);
  const std::string webp = test::encode_webp_lossless(picture);
  for (const uint32_t cap : {1u, 50u, 96u, 97u, 100u, 300u, 301u, 5000u}) {
    const uint32_t tw = std::min(w, cap), th = std::min(h, cap);
    // The expectation is a nearest-neighbour resize of the full picture, so a capped decode that
    // skips rows must land on the same pixels.
    const RgbaImage expected = resize_nearest(picture, tw, th);
    for (const auto& [name, bytes, format] :
         {std::tuple{"png", &png, Format::png},
          std::tuple{"interlaced png", &interlaced_png, Format::png},
          std::tuple{"webp", &webp, Format::webp}}) {
      auto decoded = decode(as_span(*bytes), format, {.max_side = cap});
      ASSERT_TRUE(decoded) << name << ": " << decoded.error();
      // The source size is reported uncapped whatever the cap.
      EXPECT_EQ(decoded->source_width, w);
      EXPECT_EQ(decoded->source_height, h);
      EXPECT_EQ(decoded->image.width, tw) << name << " cap " << cap;
      EXPECT_EQ(decoded->image.height, th) << name << " cap " << cap;
      EXPECT_EQ(decoded->image.pixels, expected.pixels) << name << " cap " << cap;
    }
  }
}

// Keeping only red gives the red of the RGBA decode, for every layout and with or without a cap.
TEST(RedOnly, IsTheRedOfTheRgbaDecode) {
  const uint32_t w = 61, h = 23;
  RgbaImage colour{w, h, {}};
  std::mt19937 random(5);
  // Random RGB with every fourth byte set to 255, so the picture is fully opaque.
  for (size_t i = 0; i < size_t{4} * w * h; ++i) {
    colour.pixels.push_back(static_cast<uint8_t>(i % 4 == 3 ? 255 : random() % 256));
  }
  const std::string files[] = {
      test::encode_png(colour),
      test::encode_png(colour, /*with_alpha=*/true),
      test::encode_png(colour, /*with_alpha=*/true, /*interlaced=*/true),
      test::encode_png(random_picture(PNG_COLOR_TYPE_GRAY, 8, false, 6)),
      test::encode_png(random_picture(PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 7)),
      test::encode_png(random_picture(PNG_COLOR_TYPE_PALETTE, 8, false, 7)),
      test::encode_png(random_picture(PNG_COLOR_TYPE_PALETTE, 4, true, 8)),
      test::encode_png(random_picture(PNG_COLOR_TYPE_GRAY, 2, false, 9)),
      test::encode_png(random_picture(PNG_COLOR_TYPE_RGB, 16, false, 10)),
      test::encode_webp_lossless(colour),
      test::encode_webp_lossy(colour, 80),
      test::encode_webp_lossy_with_alpha(colour, 80),
  };
  for (size_t f = 0; f < std::size(files); ++f) {
    const auto bytes = as_span(files[f]);
    // Detecting the format from the bytes assumes every file here is recognised; value() would
    // throw otherwise.
    const Format format = format_from_signature(bytes)->value();
    // UINT32_MAX leaves the picture uncapped. 11 caps both sides, giving 11x11 from 61x23 and from
    // 13x7.
    for (const uint32_t cap : {UINT32_MAX, 11u}) {
      auto rgba = decode(bytes, format, {.max_side = cap});
      auto red = decode(bytes, format, {.max_side = cap, .red_only = true});
      ASSERT_TRUE(rgba && red) << "file " << f;
      ASSERT_EQ(red->image.width, rgba->image.width);
      ASSERT_EQ(red->image.height, rgba->image.height);
      std::vector<uint8_t> expected;
      // Every fourth byte from index 0 is the red of one RGBA pixel.
      for (size_t i = 0; i < rgba->image.pixels.size(); i += 4) {
        expected.push_back(rgba->image.pixels[i]);
      }
      EXPECT_EQ(red->image.pixels, expected) << "file " << f << " cap " << cap;
    }
  }
}

// A lossless WebP whose header says it has no alpha while its pixels carry some: capped or not,
// the picture comes out opaque and the capped one is the uncapped one sampled.
TEST(SizeCap, AWebpWhoseHeaderDeniesAlphaIsOpaqueCappedOrNot) {
  auto picture = test::grey_image(40, 30, test::make_pattern(test::Pattern::relief, 40, 30, 8));
  // Every second pixel (alpha bytes 3, 11, 19, and so on) gets alpha 17, so the lossless file
  // carries real alpha.
  for (size_t i = 3; i < picture.pixels.size(); i += 8) picture.pixels[i] = 17;
  std::string webp = test::encode_webp_lossless(picture);
  // RIFF header (12 bytes), chunk header (8), signature byte, then the size and flags: the alpha
  // flag is bit 28 of that little-endian word.
  ASSERT_EQ(webp.substr(12, 4), "VP8L");
  // Twelve RIFF bytes, eight chunk header bytes and one signature byte put the 32-bit word at
  // bytes 21 to 24. Bit 28 is bit 4 of its last byte, hence byte 24 and mask 0x10.
  ASSERT_TRUE(webp[24] & 0x10);
  webp[24] = static_cast<char>(webp[24] & ~0x10);
  auto whole = decode(as_span(webp), Format::webp);
  auto capped = decode(as_span(webp), Format::webp, {.max_side = 16});
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_TRUE(capped) << capped.error();
  // Every alpha byte must read 255 although half the stored pixels have 17.
  for (size_t i = 3; i < whole->image.pixels.size(); i += 4) {
    ASSERT_EQ(whole->image.pixels[i], 255) << i;
  }
  // 40x30 capped at 16 gives 16x16, which must be the whole decode sampled by nearest neighbour.
  EXPECT_EQ(capped->image.pixels, resize_nearest(whole->image, 16, 16).pixels);
}

TEST(SizeCap, NearestNeighbourTakesThePixelUnderEachCentre) {
  // Halving picks the second of each pair; a 2048-wide row capped at 1024 likewise.
  std::vector<uint8_t> row(8);
  for (uint8_t i = 0; i < 8; ++i) row[i] = i;
  // Resizing 8 to 4 takes source pixels 1, 3, 5 and 7. Output pixel k's red sits at byte 4k, so
  // bytes 0, 4 and 12 hold 1, 3 and 7.
  const RgbaImage half = resize_nearest(test::grey_image(8, 1, row), 4, 1);
  EXPECT_EQ(half.pixels[0], 1);
  EXPECT_EQ(half.pixels[4], 3);
  EXPECT_EQ(half.pixels[12], 7);
  // The checked values fit source = floor((2 * index + 1) * source_size / (2 * target_size)). For
  // example, index 2 of 3 over 9 gives 5 * 9 / 6 = 7.
  EXPECT_EQ(nearest_source(0, 3, 9), 1u);  // thirds: the middle of each
  EXPECT_EQ(nearest_source(2, 3, 9), 7u);
  EXPECT_EQ(nearest_source(0, 1, 1000), 500u);
  EXPECT_EQ(nearest_source(1023, 1024, 2048), 2047u);
}

// A cap of zero yields a 0x0 image, but the stream is still decoded fully.
TEST(SizeCap, CapOfZeroGivesAnEmptyImageAfterDecoding) {
  const auto picture = test::filled_image(4, 3, 7);
  auto decoded = decode(as_span(test::encode_png(picture)), Format::png, {.max_side = 0});
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->image.width, 0u);
  EXPECT_EQ(decoded->image.height, 0u);
  EXPECT_TRUE(decoded->image.pixels.empty());
  // The data is still decoded: a corrupt picture fails even with nothing to keep.
  std::string corrupt = test::encode_png(picture);
  // Dropping the last 20 bytes leaves a file that must still fail, which proves the data is read
  // even when nothing is kept.
  corrupt.resize(corrupt.size() - 20);
  EXPECT_FALSE(decode(as_span(corrupt), Format::png, {.max_side = 0}));
}

// Lossless WebP must round-trip exactly. Lossy WebP is only checked for its size and an opaque
// first pixel.
TEST(DecodeWebp, LosslessRoundTripsAndLossyKeepsItsSize) {
  const auto picture =
      test::grey_image(64, 48, test::make_pattern(test::Pattern::relief, 64, 48, 2));
  auto lossless = decode(as_span(test::encode_webp_lossless(picture)), Format::webp);
  ASSERT_TRUE(lossless) << lossless.error();
  EXPECT_EQ(lossless->image.pixels, picture.pixels);
  auto lossy = decode(as_span(test::encode_webp_lossy(picture, 80)), Format::webp);
  ASSERT_TRUE(lossy) << lossy.error();
  EXPECT_EQ(lossy->image.width, 64u);
  EXPECT_EQ(lossy->image.height, 48u);
  EXPECT_EQ(lossy->image.pixels[3], 255);
}

// ---- size limits and corrupt data ------------------------------------------------------------

TEST(MemoryLimit, HugeClaimedSizesFailFromTheHeaderAtOnce) {
  // These files hold only headers claiming huge sizes. 40000x40000 at 4 bytes per pixel is 6.4e9
  // bytes, and 16383 is the largest side WebP can state.
  const std::string png = test::png_claiming(40000, 40000);
  const std::string webp = test::webp_claiming(16383, 16383);
  EXPECT_LT(png.size(), 100u);
  // The timing shows the refusal comes from the header, before any pixel buffer of the claimed
  // size is made.
  const auto start = std::chrono::steady_clock::now();
  auto png_result = decode(as_span(png), Format::png);
  auto webp_result = decode(as_span(webp), Format::webp);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(png_result);
  ASSERT_FALSE(webp_result);
  // 536870912 is the limit used when the options give none, and it appears in the text with the
  // claimed size.
  EXPECT_EQ(png_result.error(),
            "Memory limit exceeded: a 40000x40000 picture needs more than 536870912 bytes");
  EXPECT_EQ(webp_result.error(),
            "Memory limit exceeded: a 16383x16383 picture needs more than 536870912 bytes");
  // Nothing of the claimed size was allocated or touched (6.4 GB would take far longer).
  EXPECT_LT(elapsed, std::chrono::seconds(1));
}

// The picture as stored (palette and tRNS expanded) may need exactly the limit. Tall pictures
// under a small cap show it alone: their rows are read one at a time into a small output, so
// nothing else comes near the limit.
TEST(MemoryLimit, ThePictureMayNeedExactlyTheLimit) {
  // 10 x 30000 pixels at 3 bytes is exactly 900000 bytes. That many bytes passes, one fewer fails.
  // The 16 cap keeps the output at 10x16.
  const std::string rgb_png = test::encode_png(test::filled_image(10, 30000, 1));  // 3 bytes each
  EXPECT_TRUE(decode(as_span(rgb_png), Format::png, {.memory_limit = 900000, .max_side = 16}));
  EXPECT_FALSE(decode(as_span(rgb_png), Format::png, {.memory_limit = 899999, .max_side = 16}));
  PngPicture grey16;
  grey16.width = 13;
  grey16.height = 20000;
  grey16.color_type = PNG_COLOR_TYPE_GRAY;
  grey16.bit_depth = 16;
  grey16.samples.assign(size_t{13} * 20000, 0x1234);
  const std::string grey16_png = test::encode_png(grey16);  // 2 bytes each
  // 13 x 20000 grey pixels at 2 bytes is exactly 520000 bytes, with the same one-byte boundary.
  EXPECT_TRUE(decode(as_span(grey16_png), Format::png, {.memory_limit = 520000, .max_side = 16}));
  EXPECT_FALSE(decode(as_span(grey16_png), Format::png, {.memory_limit = 519999, .max_side = 16}));
  // Decoding a WebP takes libwebp's working memory beside the picture, so a picture never gets
  // through with just its own size.
  const std::string webp = test::encode_webp_lossy(test::filled_image(10, 10, 1), 50);
  // A 10x10 WebP is refused under a 300-byte limit. The text gives the stated size and the limit,
  // not the bytes counted.
  auto refused = decode(as_span(webp), Format::webp, {.memory_limit = 300});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Memory limit exceeded: a 10x10 picture needs more than 300 bytes");
}

TEST(DecodePng, NothingPastTheCompletePictureIsInflated) {
  // 64 MiB of data past the one row, then the file is cut: a decoder that inflated on to the
  // end of the stream would spend its time on the zeros and then fail at the cut.
  const std::string png = test::png_inflating_past_its_picture(uint64_t{64} << 20);
  // The whole file stays small although it inflates to 64 MiB past the picture, so only a decoder
  // that stops early can pass both checks quickly.
  ASSERT_LT(png.size(), 200'000u);
  auto decoded = decode(as_span(png), Format::png);
  ASSERT_TRUE(decoded) << decoded.error();
  // The picture is a single mid-grey opaque pixel.
  EXPECT_EQ(decoded->image.pixels, (std::vector<uint8_t>{0x80, 0x80, 0x80, 0xFF}));
}

TEST(CorruptData, FailsWithTheDecodersText) {
  const auto picture =
      test::grey_image(32, 32, test::make_pattern(test::Pattern::uniform_noise, 32, 32, 1));
  std::string png = test::encode_png(picture);
  std::string truncated_png = png.substr(0, png.size() / 2);
  std::string bad_crc = png;
  // Eight signature bytes, eight chunk header bytes and 13 IHDR data bytes end at byte 28, so byte
  // 30 falls in IHDR's CRC.
  bad_crc[30] ^= 0x55;  // inside IHDR
  std::string webp = test::encode_webp_lossless(picture);
  std::string truncated_webp = webp.substr(0, webp.size() / 2);
  struct Case {
    const char* name;
    const std::string* bytes;
    Format format;
    const char* prefix;
  };
  const Case cases[] = {
      {"truncated png", &truncated_png, Format::png, "PNG: "},
      {"png with a bad CRC", &bad_crc, Format::png, "PNG: "},
      {"webp bytes as png", &webp, Format::png, "PNG: "},
      {"truncated webp", &truncated_webp, Format::webp, "WebP: "},
      {"png bytes as webp", &png, Format::webp, "WebP: "},
  };
  // The error prefix follows the format asked for, not what the bytes really are, so WebP bytes
  // read as PNG fail with "PNG: ".
  for (const Case& c : cases) {
    auto result = decode(as_span(*c.bytes), c.format);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << c.name << ": " << result.error();
  }
  // An empty input fails for both formats.
  EXPECT_FALSE(decode(std::span<const uint8_t>(), Format::png));
  EXPECT_FALSE(decode(std::span<const uint8_t>(), Format::webp));
}

TEST(FormatRecognition, SignatureFirstThenExtension) {
  using namespace std::literals;
  const auto head = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(format_from_signature(head("\x89PNG\r\n\x1a\nrest"))->value(), Format::png);
  // The sv literal keeps the embedded zero bytes; a plain char pointer would end the view at the
  // first zero.
  EXPECT_EQ(format_from_signature(head("RIFF\x10\0\0\0WEBPVP8 "sv))->value(), Format::webp);
  // RIFF alone is not enough; the form type must be WEBP.
  EXPECT_FALSE(format_from_signature(head("RIFF\x10\0\0\0WAVE"sv)).has_value());
  // A truncated signature and an empty input give an empty optional, meaning "unknown", not an
  // error.
  EXPECT_FALSE(format_from_signature(head("\x89PN")).has_value());
  EXPECT_FALSE(format_from_signature(head("")).has_value());
  // A recognised but unsupported format gives an optional holding an error, not an empty optional.
  auto jpeg = format_from_signature(head("\xFF\xD8\xFF\xE0"));
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->error(), "The image format Jpeg is not supported");

  EXPECT_EQ(format_from_extension("/a/map.png").value(), Format::png);
  // Extensions are matched without regard to case.
  EXPECT_EQ(format_from_extension("/a/map.WebP").value(), Format::webp);
  EXPECT_EQ(format_from_extension("/a/map.jpg").error(),
            "The file extension .jpg was not recognized as an image format");
  EXPECT_EQ(format_from_extension("/a/map").error(), "The image format could not be determined");
  // A name that is only ".png" counts as having no extension.
  EXPECT_EQ(format_from_extension("/a/.png").error(), "The image format could not be determined");
}

// ---- progress ------------------------------------------------------------------------------

// What a decode told its on_rows, with a copy of each row taken when it was told final.
struct Progress {
  // Every row count passed to on_rows, in the order given.
  std::vector<uint32_t> reports;
  std::vector<uint8_t> rows_when_told;  // the rows in order, as they were when told final
  // Set at the first report: whether the output already held all width * height rows by then.
  bool allocated_at_start = false;
  Result<> result;
  DecodedImage out;
};

// Decodes through decode_into with an on_rows hook that records each report and copies the newly
// final rows at the moment they are reported.
Progress decode_with_progress(std::span<const uint8_t> bytes, Format format,
                              DecodeOptions options) {
  Progress p;
  options.on_rows = [&](uint32_t rows) {
    const RgbaImage& image = p.out.image;
    // One byte per pixel when only red is kept, four otherwise.
    const size_t row_bytes = size_t{options.red_only ? 1u : 4u} * image.width;
    if (p.reports.empty()) {
      p.allocated_at_start = image.pixels.size() == row_bytes * image.height;
    } else {
      // Copies the rows between the previous count and this one. Reports 0, 40 and 100 copy rows 0
      // to 39, then rows 40 to 99.
      const uint8_t* from = image.pixels.data() + row_bytes * p.reports.back();
      p.rows_when_told.insert(p.rows_when_told.end(), from,
                              from + row_bytes * (rows - p.reports.back()));
    }
    p.reports.push_back(rows);
  };
  // Decoding into p.out lets the hook read the image while it is still being filled.
  p.result = decode_into(bytes, format, options, p.out);
  return p;
}

TEST(Progress, RowsAreToldInOrderOnceFinalAndTheImageIsThatOfAPlainDecode) {
  const auto relief = [](uint32_t w, uint32_t h, uint32_t seed) {
    return test::grey_image(w, h, test::make_pattern(test::Pattern::relief, w, h, seed));
  };
  const auto wide = relief(1024, 512, 3);
  const auto small = relief(300, 200, 4);
  struct Case {
    const char* name;
    std::string bytes;
    Format format;
    uint32_t max_side;
    bool red_only;
    // When false, only the start report 0 and the final height are expected. This is the case for
    // interlaced PNG, whole RGBA lossless WebP and lossy WebP.
    bool in_steps;  // told of rows before the end
  };
  const Case cases[] = {
      {"png", test::encode_png(small), Format::png, UINT32_MAX, false, true},
      {"png, red only, capped", test::encode_png(small), Format::png, 64, true, true},
      {"tall png, capped: rows skipped", test::encode_png(relief(90, 300, 5)), Format::png, 64,
       true, true},
      {"interlaced png", test::encode_png(small, false, true), Format::png, UINT32_MAX, true,
       false},
      {"interlaced png, capped", test::encode_png(small, true, true), Format::png, 100, false,
       false},
      {"lossless webp, red only, capped", test::encode_webp_lossless(wide), Format::webp, 256, true,
       true},
      {"lossless webp, red only", test::encode_webp_lossless(wide), Format::webp, UINT32_MAX, true,
       true},
      {"lossless webp, whole rgba", test::encode_webp_lossless(small), Format::webp, UINT32_MAX,
       false, false},
      {"lossy webp, red only, capped", test::encode_webp_lossy(wide, 80), Format::webp, 256, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeOptions options{.max_side = c.max_side, .red_only = c.red_only};
    const auto plain = decode(as_span(c.bytes), c.format, options);
    ASSERT_TRUE(plain) << plain.error();
    const Progress p = decode_with_progress(as_span(c.bytes), c.format, options);
    ASSERT_TRUE(p.result) << p.result.error();
    EXPECT_EQ(p.out.image.width, plain->image.width);
    EXPECT_EQ(p.out.image.height, plain->image.height);
    EXPECT_TRUE(p.out.image.pixels == plain->image.pixels);
    // At least the start and the end are reported.
    ASSERT_GE(p.reports.size(), 2u);
    EXPECT_EQ(p.reports.front(), 0u);
    EXPECT_TRUE(p.allocated_at_start);
    EXPECT_EQ(p.reports.back(), plain->image.height);
    // Counts must strictly increase, so no row range is reported twice.
    for (size_t i = 1; i < p.reports.size(); ++i) EXPECT_LT(p.reports[i - 1], p.reports[i]);
    EXPECT_EQ(p.reports.size() > 2, c.in_steps) << p.reports.size() << " reports";
    // Every row was already what it ends as when it was told final.
    EXPECT_TRUE(p.rows_when_told == plain->image.pixels);
  }
}

// A file cut in half reports some rows before failing, and fails with exactly the plain decode's
// text.
TEST(Progress, AFileCutShortFailsWithThePlainDecodesTextAfterItsWholeRows) {
  const auto picture =
      test::grey_image(400, 300, test::make_pattern(test::Pattern::relief, 400, 300, 7));
  const std::string png = test::encode_png(picture);
  const std::string webp = test::encode_webp_lossless(picture);
  const std::pair<std::string, Format> cases[] = {
      {png.substr(0, png.size() / 2), Format::png},
      {webp.substr(0, webp.size() / 2), Format::webp},
  };
  for (const auto& [bytes, format] : cases) {
    SCOPED_TRACE(format == Format::png ? "png" : "webp");
    const DecodeOptions options{.max_side = 256, .red_only = true};
    const auto plain = decode(as_span(bytes), format, options);
    ASSERT_FALSE(plain);
    const Progress p = decode_with_progress(as_span(bytes), format, options);
    ASSERT_FALSE(p.result);
    EXPECT_EQ(p.result.error(), plain.error());
    ASSERT_GE(p.reports.size(), 2u) << "rows of the first half are told";
    // Under the 256 cap the 400x300 picture would end at 256 rows, so the last count must stay
    // below that.
    EXPECT_LT(p.reports.back(), 256u);
    // The rows told are those of the whole picture.
    const auto whole = decode(as_span(format == Format::png ? png : webp), format, options);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(
        std::equal(p.rows_when_told.begin(), p.rows_when_told.end(), whole->image.pixels.begin()));
  }
}

}  // namespace
}  // namespace zarivo::image
