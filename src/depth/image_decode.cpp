#include "depth/image_decode.h"

#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace zarivo::image {
namespace {

bool starts_with(std::span<const uint8_t> head, std::string_view prefix) {
  return head.size() >= prefix.size() &&
         std::memcmp(head.data(), prefix.data(), prefix.size()) == 0;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// True when a picture of width x height at `bytes_per_pixel` needs more than `limit` bytes.
bool exceeds_limit(uint32_t width, uint32_t height, uint32_t bytes_per_pixel, uint64_t limit) {
  const uint64_t pixels = uint64_t{width} * height;  // < 2^64: each side < 2^32
  return pixels > limit / bytes_per_pixel;
}

std::string limit_text(uint32_t width, uint32_t height, uint64_t limit) {
  return "Memory limit exceeded: a " + std::to_string(width) + "x" + std::to_string(height) +
         " picture needs more than " + std::to_string(limit) + " bytes";
}

std::vector<uint32_t> source_columns(uint32_t width, uint32_t source_width) {
  std::vector<uint32_t> columns(width);
  for (uint32_t x = 0; x < width; ++x) columns[x] = nearest_source(x, width, source_width);
  return columns;
}

void sample_row(const uint8_t* source_row, const uint32_t* columns, uint32_t width,
                uint8_t* target_row) {
  for (uint32_t x = 0; x < width; ++x) {
    std::memcpy(target_row + size_t{4} * x, source_row + size_t{4} * columns[x], 4);
  }
}

// Fills `target` (its size set) with the nearest-neighbour samples of a source_width x
// source_height RGBA picture.
void sample(const uint8_t* source, uint32_t source_width, uint32_t source_height,
            RgbaImage& target) {
  target.pixels.resize(size_t{4} * target.width * target.height);
  const std::vector<uint32_t> columns = source_columns(target.width, source_width);
  for (uint32_t y = 0; y < target.height; ++y) {
    const uint32_t source_y = nearest_source(y, target.height, source_height);
    sample_row(source + size_t{4} * source_width * source_y, columns.data(), target.width,
               target.pixels.data() + size_t{4} * target.width * y);
  }
}

// ---- PNG -------------------------------------------------------------------------------------
//
// libpng reports errors by longjmp. Every function below that calls into libpng sets its own
// jump point and holds no object with a destructor, so the jump skips nothing that needs
// cleaning up; all buffers belong to the caller.

struct PngContext {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  char message[256] = {};
};

void png_read_bytes(png_structp png, png_bytep out, size_t count) {
  auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
  if (count > context->size - context->position) png_error(png, "unexpected end of file");
  std::memcpy(out, context->data + context->position, count);
  context->position += count;
}

[[noreturn]] void png_on_error(png_structp png, png_const_charp message) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(context->message, sizeof context->message, "%s", message);
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 0;
  int color_type = 0;
  bool has_trns = false;
  bool interlaced = false;
};

bool png_read_header(png_structp png, png_infop info, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->bit_depth = png_get_bit_depth(png, info);
  header->color_type = png_get_color_type(png, info);
  header->has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  header->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  return true;
}

// Bytes per pixel of the picture as stored, after palette and tRNS expansion.
uint32_t png_decoded_bytes_per_pixel(const PngHeader& header) {
  uint32_t channels = 0;
  switch (header.color_type) {
    case PNG_COLOR_TYPE_GRAY:
      channels = 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      channels = 2;
      break;
    case PNG_COLOR_TYPE_PALETTE:
    case PNG_COLOR_TYPE_RGB:
      channels = 3;
      break;
    default:
      channels = 4;
      break;
  }
  if (header.has_trns && (header.color_type & PNG_COLOR_MASK_ALPHA) == 0) ++channels;
  return channels * (header.bit_depth == 16 ? 2 : 1);
}

// Sets up the conversion to 8-bit RGBA; reports the number of interlace passes and the
// converted row's size.
bool png_start_rgba(png_structp png, png_infop info, const PngHeader& header, int* passes,
                    size_t* row_bytes) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  if ((header.color_type & PNG_COLOR_MASK_ALPHA) == 0 && !header.has_trns) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  *passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *row_bytes = png_get_rowbytes(png, info);
  return true;
}

// Where the decoded rows go. Source row `source_row_of_target[k]` is the k-th row kept; a kept
// row is read into `kept_rows + k * kept_stride` (the output row itself when no column is
// dropped), every other row into `scratch`.
struct PngRowPlan {
  uint32_t source_height = 0;
  int passes = 1;
  uint32_t target_height = 0;
  const uint32_t* source_row_of_target = nullptr;
  uint8_t* kept_rows = nullptr;
  size_t kept_stride = 0;
  uint8_t* scratch = nullptr;
  // Non-interlaced pictures with dropped columns sample each kept row as soon as it is read.
  bool sample_at_once = false;
  const uint32_t* columns = nullptr;
  uint32_t target_width = 0;
  uint8_t* output = nullptr;
};

bool png_read_rows(png_structp png, const PngRowPlan* plan) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < plan->passes; ++pass) {
    uint32_t next = 0;  // the next kept row
    for (uint32_t y = 0; y < plan->source_height; ++y) {
      const bool kept = next < plan->target_height && plan->source_row_of_target[next] == y;
      if (!kept) {
        png_read_row(png, plan->scratch, nullptr);
        continue;
      }
      if (plan->sample_at_once) {
        png_read_row(png, plan->scratch, nullptr);
        sample_row(plan->scratch, plan->columns, plan->target_width,
                   plan->output + size_t{4} * plan->target_width * next);
      } else {
        png_read_row(png, plan->kept_rows + plan->kept_stride * next, nullptr);
      }
      ++next;
    }
  }
  return true;
}

struct PngStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngStructs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

Result<DecodedImage> decode_png_capped(std::span<const uint8_t> bytes,
                                       const DecodeOptions& options) {
  PngContext context;
  context.data = bytes.data();
  context.size = bytes.size();
  PngStructs s;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, png_on_error, png_on_warning);
  if (!s.png) return fail("PNG: cannot create the decoder");
  s.info = png_create_info_struct(s.png);
  if (!s.info) return fail("PNG: cannot create the decoder");
  png_set_read_fn(s.png, &context, png_read_bytes);
  // Our own memory limit decides what is too large, not libpng's default side limit.
  png_set_user_limits(s.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);

  PngHeader header;
  if (!png_read_header(s.png, s.info, &header)) return fail(std::string("PNG: ") + context.message);
  if (exceeds_limit(header.width, header.height, png_decoded_bytes_per_pixel(header),
                    options.memory_limit)) {
    return fail(limit_text(header.width, header.height, options.memory_limit));
  }
  int passes = 1;
  size_t row_bytes = 0;
  if (!png_start_rgba(s.png, s.info, header, &passes, &row_bytes)) {
    return fail(std::string("PNG: ") + context.message);
  }
  if (row_bytes != size_t{4} * header.width) return fail("PNG: unexpected row layout");

  DecodedImage result;
  result.source_width = header.width;
  result.source_height = header.height;
  RgbaImage& image = result.image;
  image.width = std::min(header.width, options.max_side);
  image.height = std::min(header.height, options.max_side);
  image.pixels.resize(size_t{4} * image.width * image.height);

  std::vector<uint32_t> rows(image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    rows[y] = nearest_source(y, image.height, header.height);
  }
  const bool drop_columns = image.width != header.width;
  std::vector<uint32_t> columns;
  if (drop_columns) columns = source_columns(image.width, header.width);
  std::vector<uint8_t> scratch(row_bytes);
  std::vector<uint8_t> kept;  // full-width kept rows of an interlaced picture

  PngRowPlan plan;
  plan.source_height = header.height;
  plan.passes = passes;
  plan.target_height = image.height;
  plan.source_row_of_target = rows.data();
  plan.scratch = scratch.data();
  plan.columns = columns.data();
  plan.target_width = image.width;
  plan.output = image.pixels.data();
  if (!drop_columns) {
    plan.kept_rows = image.pixels.data();
    plan.kept_stride = row_bytes;
  } else if (passes == 1) {
    plan.sample_at_once = true;
  } else {
    kept.resize(row_bytes * image.height);
    plan.kept_rows = kept.data();
    plan.kept_stride = row_bytes;
  }
  if (!png_read_rows(s.png, &plan)) return fail(std::string("PNG: ") + context.message);
  if (!kept.empty()) {
    for (uint32_t y = 0; y < image.height; ++y) {
      sample_row(kept.data() + row_bytes * y, columns.data(), image.width,
                 image.pixels.data() + size_t{4} * image.width * y);
    }
  }
  return result;
}

// ---- WebP ------------------------------------------------------------------------------------

std::string webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "WebP: out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "WebP: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "WebP: invalid or corrupt data";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "WebP: unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "WebP: decoding suspended";
    case VP8_STATUS_USER_ABORT:
      return "WebP: decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "WebP: not enough data";
    default:
      return "WebP: decoding failed";
  }
}

Result<DecodedImage> decode_webp_capped(std::span<const uint8_t> bytes,
                                        const DecodeOptions& options) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return fail("WebP: decoder version mismatch");
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) return fail(webp_status_text(status));
  if (config.input.has_animation) return fail("WebP: animated pictures are not supported");
  const auto width = static_cast<uint32_t>(config.input.width);
  const auto height = static_cast<uint32_t>(config.input.height);
  if (exceeds_limit(width, height, config.input.has_alpha ? 4 : 3, options.memory_limit)) {
    return fail(limit_text(width, height, options.memory_limit));
  }
  DecodedImage result;
  result.source_width = width;
  result.source_height = height;
  RgbaImage& image = result.image;
  image.width = std::min(width, options.max_side);
  image.height = std::min(height, options.max_side);
  const bool capped = image.width != width || image.height != height;
  // A capped picture is decoded whole into a scratch buffer (never cleared: the decoder writes
  // every byte) and then sampled.
  const size_t full_size = size_t{4} * width * height;
  std::unique_ptr<uint8_t[]> scratch;
  uint8_t* full = nullptr;
  if (capped) {
    scratch.reset(new uint8_t[full_size]);
    full = scratch.get();
  } else {
    image.pixels.resize(full_size);
    full = image.pixels.data();
  }
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = full;
  config.output.u.RGBA.stride = static_cast<int>(size_t{4} * width);
  config.output.u.RGBA.size = full_size;
  status = WebPDecode(bytes.data(), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return fail(webp_status_text(status));
  if (capped) sample(full, width, height, image);
  return result;
}

}  // namespace

std::optional<Result<Format>> format_from_signature(std::span<const uint8_t> head) {
  if (starts_with(head, "\x89PNG\r\n\x1a\n")) return Result<Format>(Format::png);
  if (starts_with(head, "RIFF") && head.size() >= 12 &&
      std::memcmp(head.data() + 8, "WEBP", 4) == 0) {
    return Result<Format>(Format::webp);
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kOthers = {{
      {"\xFF\xD8\xFF", "Jpeg"},
      {"GIF87a", "Gif"},
      {"GIF89a", "Gif"},
      {"BM", "Bmp"},
      {{"II*\0", 4}, "Tiff"},
      {{"MM\0*", 4}, "Tiff"},
  }};
  for (const auto& [signature, name] : kOthers) {
    if (starts_with(head, signature)) {
      return Result<Format>(fail("The image format " + std::string(name) + " is not supported"));
    }
  }
  return std::nullopt;
}

Result<Format> format_from_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  if (extension.size() <= 1) return fail("The image format could not be determined");
  const std::string name = lower_ascii(extension.substr(1));
  if (name == "png") return Format::png;
  if (name == "webp") return Format::webp;
  return fail("The file extension " + extension + " was not recognized as an image format");
}

Result<DecodedImage> decode(std::span<const uint8_t> bytes, Format format,
                            const DecodeOptions& options) {
  return format == Format::png ? decode_png_capped(bytes, options)
                               : decode_webp_capped(bytes, options);
}

Result<RgbaImage> decode_png(std::span<const uint8_t> bytes) {
  auto decoded = decode_png_capped(bytes, DecodeOptions{});
  if (!decoded) return fail(std::move(decoded.error()));
  return std::move(decoded->image);
}

RgbaImage resize_nearest(const RgbaImage& source, uint32_t width, uint32_t height) {
  RgbaImage target;
  target.width = width;
  target.height = height;
  sample(source.pixels.data(), source.width, source.height, target);
  return target;
}

}  // namespace zarivo::image
