#include "depth/image_decode.h"

#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The memory one decode may still take, counted as it is taken: the decoder's own buffers and,
// for PNG, every allocation of libpng.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  bool take(uint64_t bytes) {
    if (bytes > limit_ - used_) {
      refused_ = true;
      return false;
    }
    used_ += bytes;
    return true;
  }
  void give_back(uint64_t bytes) { used_ -= bytes; }
  // Whether a request was refused.
  bool refused() const { return refused_; }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
  bool refused_ = false;
};

std::vector<uint32_t> source_indices(uint32_t size, uint32_t source_size) {
  std::vector<uint32_t> indices(size);
  for (uint32_t i = 0; i < size; ++i) indices[i] = nearest_source(i, size, source_size);
  return indices;
}

// Copies the pixels `columns` of a row of `source_bpp`-byte pixels (RGB or RGBA) into an RGBA
// row; RGB gets an opaque alpha.
void sample_row(const uint8_t* source_row, uint32_t source_bpp, const uint32_t* columns,
                uint32_t width, uint8_t* target_row) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* pixel = source_row + size_t{source_bpp} * columns[x];
    uint8_t* out = target_row + size_t{4} * x;
    std::memcpy(out, pixel, source_bpp);
    if (source_bpp == 3) out[3] = 0xFF;
  }
}

// Copies the first byte (red) of the pixels `columns` of a row of `source_bpp`-byte pixels.
void sample_red_row(const uint8_t* source_row, uint32_t source_bpp, const uint32_t* columns,
                    uint32_t width, uint8_t* target_row) {
  for (uint32_t x = 0; x < width; ++x) target_row[x] = source_row[size_t{source_bpp} * columns[x]];
}

// Fills rows [first, last) of `target` (its size set, its pixels allocated) with the
// nearest-neighbour samples of a source_width x source_height picture of `source_bpp`-byte
// pixels: RGBA, or only red when `red_only`. `columns` holds the source column of each target
// column.
void sample_rows(const uint8_t* source, uint32_t source_bpp, uint32_t source_width,
                 uint32_t source_height, const uint32_t* columns, RgbaImage& target, bool red_only,
                 uint32_t first, uint32_t last) {
  const size_t target_bpp = red_only ? 1 : 4;
  for (uint32_t y = first; y < last; ++y) {
    const uint32_t source_y = nearest_source(y, target.height, source_height);
    const uint8_t* row = source + size_t{source_bpp} * source_width * source_y;
    uint8_t* out = target.pixels.data() + target_bpp * target.width * y;
    if (red_only) {
      sample_red_row(row, source_bpp, columns, target.width, out);
    } else {
      sample_row(row, source_bpp, columns, target.width, out);
    }
  }
}

// All rows of `target` (its size set), as sample_rows.
void sample(const uint8_t* source, uint32_t source_bpp, uint32_t source_width,
            uint32_t source_height, RgbaImage& target, bool red_only = false) {
  target.pixels.resize((red_only ? 1 : 4) * size_t{target.width} * target.height);
  const std::vector<uint32_t> columns = source_indices(target.width, source_width);
  sample_rows(source, source_bpp, source_width, source_height, columns.data(), target, red_only, 0,
              target.height);
}

// Tells DecodeOptions::on_rows of the output rows that are final, only in rising counts.
class RowReport {
 public:
  explicit RowReport(const DecodeOptions& options) : on_rows_(options.on_rows) {}
  // The output is allocated: no rows yet.
  void start() const {
    if (on_rows_) on_rows_(0);
  }
  void rows(uint32_t count) {
    if (!on_rows_ || count <= told_) return;
    told_ = count;
    on_rows_(count);
  }

 private:
  const std::function<void(uint32_t)>& on_rows_;
  uint32_t told_ = 0;
};

// ---- PNG -------------------------------------------------------------------------------------
//
// Rows are read from libpng as they are stored (no transformations), one at a time into one row
// buffer, and only the pixels the size cap keeps are converted to RGBA. Every allocation of
// libpng is taken from the decode's memory budget, so a picture whose rows need more than the
// limit fails when libpng asks for them, before anything of that size is touched.
//
// libpng reports errors by longjmp. Every function below that calls into libpng sets its own
// jump point and holds no object with a destructor, so the jump skips nothing that needs
// cleaning up; all buffers belong to the caller.

struct PngContext {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  // Rows of picture data still to come (every row of every non-empty interlace pass). Once it
  // reaches 0 the picture is complete, and libpng is stopped when it asks for more input: it
  // would otherwise inflate the rest of the compressed stream just to find its end, which a
  // small file can make take gigabytes.
  uint64_t rows_left = UINT64_MAX;
  bool stopped = false;  // the jump came from that stop, not from an error
  char message[256] = {};
};

void png_read_bytes(png_structp png, png_bytep out, size_t count) {
  auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
  if (context->rows_left == 0) {
    context->stopped = true;
    png_longjmp(png, 1);
  }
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

// Called by libpng for each row of picture data once it is inflated and unfiltered; it changes
// nothing and only counts the rows.
void png_count_row(png_structp png, png_row_infop, png_bytep) {
  auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
  if (context->rows_left > 0) --context->rows_left;
}

// The rows libpng decodes: all of them, or for an interlaced picture those of each pass that
// holds any pixel.
uint64_t png_data_rows(uint32_t width, uint32_t height, bool interlaced) {
  if (!interlaced) return height;
  uint64_t rows = 0;
  for (int pass = 0; pass < 7; ++pass) {
    if (PNG_PASS_COLS(width, pass) > 0) rows += PNG_PASS_ROWS(height, pass);
  }
  return rows;
}

// libpng's allocations, taken from the budget. Each block starts with its size.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

png_voidp png_take(png_structp png, png_alloc_size_t size) {
  auto* budget = static_cast<MemoryBudget*>(png_get_mem_ptr(png));
  if (size > SIZE_MAX - kBlockHeader || !budget->take(size + kBlockHeader)) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) {
    budget->give_back(size + kBlockHeader);
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  return block + kBlockHeader;
}

void png_give_back(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<uint8_t*>(pointer) - kBlockHeader;
  png_alloc_size_t size;
  std::memcpy(&size, block, sizeof size);
  static_cast<MemoryBudget*>(png_get_mem_ptr(png))->give_back(size + kBlockHeader);
  std::free(block);
}

// The picture's layout as stored, and what its samples become in RGBA.
struct PngPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int channels = 0;
  bool interlaced = false;
  bool has_trns = false;
  // Palette pictures: RGBA of each index (black past the palette, opaque past the tRNS values).
  std::array<std::array<uint8_t, 4>, 256> palette{};
  // Grey and RGB pictures with tRNS: the transparent sample values, cut to the bit depth.
  bool has_trns_colour = false;
  uint16_t trns_grey = 0;
  std::array<uint16_t, 3> trns_rgb{};

  uint64_t bits_per_pixel() const { return uint64_t(channels) * uint64_t(bit_depth); }
  uint64_t row_bytes() const { return (uint64_t{width} * bits_per_pixel() + 7) / 8; }
};

bool png_read_header(png_structp png, png_infop info, PngPixels* pixels) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  PngPixels& p = *pixels;
  p.width = png_get_image_width(png, info);
  p.height = png_get_image_height(png, info);
  p.bit_depth = png_get_bit_depth(png, info);
  p.color_type = png_get_color_type(png, info);
  p.channels = png_get_channels(png, info);
  p.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  png_bytep trns_alpha = nullptr;
  int trns_count = 0;
  png_color_16p trns_colour = nullptr;
  const bool has_trns =
      png_get_tRNS(png, info, &trns_alpha, &trns_count, &trns_colour) & PNG_INFO_tRNS;
  p.has_trns = has_trns;
  if (p.color_type == PNG_COLOR_TYPE_PALETTE) {
    png_colorp colours = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &colours, &count);
    for (int i = 0; i < 256; ++i) {
      if (i < count) p.palette[i] = {colours[i].red, colours[i].green, colours[i].blue, 0xFF};
      p.palette[i][3] = has_trns && trns_alpha && i < trns_count ? trns_alpha[i] : 0xFF;
    }
  } else if (has_trns && trns_colour) {
    const uint16_t mask =
        p.bit_depth == 16 ? 0xFFFF : static_cast<uint16_t>((1 << p.bit_depth) - 1);
    p.has_trns_colour = true;
    p.trns_grey = trns_colour->gray & mask;
    p.trns_rgb = {static_cast<uint16_t>(trns_colour->red & mask),
                  static_cast<uint16_t>(trns_colour->green & mask),
                  static_cast<uint16_t>(trns_colour->blue & mask)};
  }
  return true;
}

// Bytes per pixel of the picture in its decoded form: its channels at 1 or 2 bytes each, with
// palette and tRNS expanded.
uint32_t png_decoded_bytes_per_pixel(const PngPixels& p) {
  uint32_t channels =
      p.color_type == PNG_COLOR_TYPE_PALETTE ? 3 : static_cast<uint32_t>(p.channels);
  if (p.has_trns && (p.color_type & PNG_COLOR_MASK_ALPHA) == 0) ++channels;
  return channels * (p.bit_depth == 16 ? 2 : 1);
}

// Sample `index` (pixel * channels + channel) of a stored row.
uint16_t stored_sample(const uint8_t* row, uint64_t index, int bit_depth) {
  switch (bit_depth) {
    case 16:
      return static_cast<uint16_t>(row[2 * index] << 8 | row[2 * index + 1]);
    case 8:
      return row[index];
    default: {
      const uint64_t bit = index * static_cast<uint64_t>(bit_depth);
      return static_cast<uint16_t>((row[bit / 8] >> (8 - bit_depth - bit % 8)) &
                                   ((1 << bit_depth) - 1));
    }
  }
}

// A sample at the picture's bit depth as 8 bits: 16-bit samples keep their high byte, samples
// below 8 bits are scaled up (1 bit: 0 or 255; 2 bits: times 85; 4 bits: times 17).
uint8_t to_8_bits(uint16_t value, int bit_depth) {
  if (bit_depth == 16) return static_cast<uint8_t>(value >> 8);
  if (bit_depth == 8) return static_cast<uint8_t>(value);
  return static_cast<uint8_t>(value * (255 / ((1 << bit_depth) - 1)));
}

void convert_pixel(const PngPixels& p, const uint8_t* row, uint32_t x, uint8_t* out) {
  const uint64_t first = uint64_t{x} * static_cast<uint64_t>(p.channels);
  const auto at = [&](uint64_t channel) {
    return stored_sample(row, first + channel, p.bit_depth);
  };
  switch (p.color_type) {
    case PNG_COLOR_TYPE_PALETTE:
      std::memcpy(out, p.palette[at(0) & 0xFF].data(), 4);
      return;
    case PNG_COLOR_TYPE_GRAY: {
      const uint16_t grey = at(0);
      out[0] = out[1] = out[2] = to_8_bits(grey, p.bit_depth);
      out[3] = p.has_trns_colour && grey == p.trns_grey ? 0 : 0xFF;
      return;
    }
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      out[0] = out[1] = out[2] = to_8_bits(at(0), p.bit_depth);
      out[3] = to_8_bits(at(1), p.bit_depth);
      return;
    case PNG_COLOR_TYPE_RGB: {
      const std::array<uint16_t, 3> rgb{at(0), at(1), at(2)};
      for (int c = 0; c < 3; ++c) out[c] = to_8_bits(rgb[c], p.bit_depth);
      out[3] = p.has_trns_colour && rgb == p.trns_rgb ? 0 : 0xFF;
      return;
    }
    default:  // RGBA
      for (int c = 0; c < 4; ++c) out[c] = to_8_bits(at(c), p.bit_depth);
      return;
  }
}

// Converts the pixels `columns` of a whole stored row, with one loop per common layout.
void convert_row(const PngPixels& p, const uint8_t* row, const uint32_t* columns, uint32_t count,
                 uint8_t* out) {
  if (p.bit_depth == 8 && !p.has_trns_colour) {
    switch (p.color_type) {
      case PNG_COLOR_TYPE_RGB:
        for (uint32_t k = 0; k < count; ++k, out += 4) {
          std::memcpy(out, row + size_t{3} * columns[k], 3);
          out[3] = 0xFF;
        }
        return;
      case PNG_COLOR_TYPE_RGBA:
        for (uint32_t k = 0; k < count; ++k, out += 4) {
          std::memcpy(out, row + size_t{4} * columns[k], 4);
        }
        return;
      case PNG_COLOR_TYPE_GRAY:
        for (uint32_t k = 0; k < count; ++k, out += 4) {
          out[0] = out[1] = out[2] = row[columns[k]];
          out[3] = 0xFF;
        }
        return;
      case PNG_COLOR_TYPE_PALETTE:
        for (uint32_t k = 0; k < count; ++k, out += 4) {
          std::memcpy(out, p.palette[row[columns[k]]].data(), 4);
        }
        return;
      default:
        break;
    }
  }
  for (uint32_t k = 0; k < count; ++k) convert_pixel(p, row, columns[k], out + size_t{4} * k);
}

// The red of the pixels `columns` of a whole stored row, with one loop per common layout (the
// others through the RGBA row `rgba`).
void convert_row_red(const PngPixels& p, const uint8_t* row, const uint32_t* columns,
                     uint32_t count, uint8_t* rgba, uint8_t* out) {
  if (p.bit_depth == 8 && !p.has_trns_colour) {
    const auto take = [&](size_t bytes_per_pixel) {
      for (uint32_t k = 0; k < count; ++k) out[k] = row[bytes_per_pixel * columns[k]];
    };
    switch (p.color_type) {
      case PNG_COLOR_TYPE_RGB:
        return take(3);
      case PNG_COLOR_TYPE_RGBA:
        return take(4);
      case PNG_COLOR_TYPE_GRAY:
        return take(1);
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        return take(2);
      case PNG_COLOR_TYPE_PALETTE:
        for (uint32_t k = 0; k < count; ++k) out[k] = p.palette[row[columns[k]]][0];
        return;
      default:
        break;
    }
  }
  convert_row(p, row, columns, count, rgba);
  for (uint32_t k = 0; k < count; ++k) out[k] = rgba[size_t{4} * k];
}

// Where the decoded rows go: source row `source_row_of_target[k]` becomes output row k, with the
// pixels `columns` converted to RGBA.
struct PngRowPlan {
  const PngPixels* pixels = nullptr;
  int passes = 1;
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  const uint32_t* source_row_of_target = nullptr;
  const uint32_t* columns = nullptr;
  uint8_t* row = nullptr;  // one stored row
  uint8_t* output = nullptr;
  // Only red is kept: each output row is converted into `rgba_row` first, and its red taken.
  bool red_only = false;
  uint8_t* rgba_row = nullptr;  // 4 * target_width bytes, when red_only
  // Told of each output row once it is final (a non-interlaced picture's rows are final as they
  // are read; an interlaced one's only after the last pass).
  RowReport* report = nullptr;
};

bool png_start_rows(png_structp png, png_infop info, int* passes, size_t* row_bytes) {
  if (setjmp(png_jmpbuf(png))) return false;
  *passes = png_set_interlace_handling(png);
  png_set_read_user_transform_fn(png, png_count_row);
  png_read_update_info(png, info);  // allocates libpng's row buffers
  *row_bytes = png_get_rowbytes(png, info);
  return true;
}

// Converts the kept row `next` of the plan from the stored row just read.
void png_convert_kept_row(const PngRowPlan* plan, uint32_t next, uint32_t y, int pass) {
  const PngPixels& p = *plan->pixels;
  const uint32_t width = plan->target_width;
  if (plan->red_only) {
    uint8_t* out = plan->output + size_t{width} * next;
    if (!p.interlaced) {
      convert_row_red(p, plan->row, plan->columns, width, plan->rgba_row, out);
      return;
    }
    if (!PNG_ROW_IN_INTERLACE_PASS(y, pass)) return;
    for (uint32_t k = 0; k < width; ++k) {
      const uint32_t x = plan->columns[k];
      if (!PNG_COL_IN_INTERLACE_PASS(x, pass)) continue;
      convert_pixel(p, plan->row, x, plan->rgba_row);
      out[k] = plan->rgba_row[0];
    }
    return;
  }
  uint8_t* out = plan->output + size_t{4} * width * next;
  if (!p.interlaced) {
    convert_row(p, plan->row, plan->columns, width, out);
    return;
  }
  // An interlaced pass writes only its own pixels into the row.
  if (!PNG_ROW_IN_INTERLACE_PASS(y, pass)) return;
  for (uint32_t k = 0; k < width; ++k) {
    const uint32_t x = plan->columns[k];
    if (PNG_COL_IN_INTERLACE_PASS(x, pass)) convert_pixel(p, plan->row, x, out + size_t{4} * k);
  }
}

// Where the row loop is; kept outside png_read_rows so that it survives libpng's jump.
struct PngRowCursor {
  int pass = 0;
  uint32_t y = 0;
  uint32_t next = 0;  // the next kept row
  bool reading_kept = false;
};

bool png_read_rows(png_structp png, const PngRowPlan* plan, PngRowCursor* at) {
  if (setjmp(png_jmpbuf(png))) {
    auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
    if (!context->stopped) return false;
    // The picture was complete: the row being read when libpng was stopped is whole.
    if (at->reading_kept) png_convert_kept_row(plan, at->next - 1, at->y, at->pass);
    return true;
  }
  const PngPixels& p = *plan->pixels;
  for (; at->pass < plan->passes; ++at->pass) {
    for (at->next = 0, at->y = 0; at->y < p.height; ++at->y) {
      at->reading_kept =
          at->next < plan->target_height && plan->source_row_of_target[at->next] == at->y;
      if (!at->reading_kept) {
        png_read_row(png, nullptr, nullptr);
        continue;
      }
      ++at->next;
      png_read_row(png, plan->row, nullptr);
      at->reading_kept = false;
      png_convert_kept_row(plan, at->next - 1, at->y, at->pass);
      if (!p.interlaced) plan->report->rows(at->next);
    }
  }
  return true;
}

struct PngStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngStructs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// The largest number of bytes deflate can expand one byte into: a 258-byte match coded in two
// bits. A file can therefore hold no picture whose data exceeds this many times its size.
constexpr uint64_t kMaxDeflateRatio = 1032;

Result<> decode_png_capped(std::span<const uint8_t> bytes, const DecodeOptions& options,
                           DecodedImage& result) {
  MemoryBudget budget(options.memory_limit);
  PngContext context;
  context.data = bytes.data();
  context.size = bytes.size();
  PngStructs s;
  s.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &context, png_on_error, png_on_warning,
                                   &budget, png_take, png_give_back);
  if (!s.png) return fail("PNG: cannot create the decoder");
  s.info = png_create_info_struct(s.png);
  if (!s.info) return fail("PNG: cannot create the decoder");
  png_set_read_fn(s.png, &context, png_read_bytes);
  // Our own memory limit decides what is too large, not libpng's default side limit.
  png_set_user_limits(s.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);

  PngPixels pixels;
  if (!png_read_header(s.png, s.info, &pixels)) return fail(std::string("PNG: ") + context.message);
  const uint32_t width = pixels.width;
  const uint32_t height = pixels.height;
  if (exceeds_limit(width, height, png_decoded_bytes_per_pixel(pixels), options.memory_limit)) {
    return fail(limit_text(width, height, options.memory_limit));
  }
  // A header that claims more data than the file can hold fails before anything is allocated.
  const uint64_t capacity_bits = (uint64_t{bytes.size()} + 1) * kMaxDeflateRatio * 8;
  if (uint64_t{width} * height > capacity_bits / pixels.bits_per_pixel()) {
    return fail("PNG: the file is too short for a " + std::to_string(width) + "x" +
                std::to_string(height) + " picture");
  }

  result.source_width = width;
  result.source_height = height;
  RgbaImage& image = result.image;
  image.width = std::min(width, options.max_side);
  image.height = std::min(height, options.max_side);
  const uint64_t output_bytes = uint64_t{options.red_only ? 1u : 4u} * image.width * image.height;
  const uint64_t index_bytes = sizeof(uint32_t) * (uint64_t{image.width} + image.height);
  const uint64_t rgba_row_bytes = options.red_only ? uint64_t{4} * image.width : 0;
  if (!budget.take(output_bytes + index_bytes + pixels.row_bytes() + rgba_row_bytes)) {
    return fail(limit_text(width, height, options.memory_limit));
  }
  int passes = 1;
  size_t row_bytes = 0;
  if (!png_start_rows(s.png, s.info, &passes, &row_bytes)) {
    if (budget.refused()) return fail(limit_text(width, height, options.memory_limit));
    return fail(std::string("PNG: ") + context.message);
  }
  if (row_bytes != pixels.row_bytes()) return fail("PNG: unexpected row layout");

  image.pixels.resize(output_bytes);
  const std::vector<uint32_t> rows = source_indices(image.height, height);
  const std::vector<uint32_t> columns = source_indices(image.width, width);
  const std::unique_ptr<uint8_t[]> row(new uint8_t[row_bytes]);
  const std::unique_ptr<uint8_t[]> rgba_row(new uint8_t[rgba_row_bytes]);
  PngRowPlan plan;
  plan.pixels = &pixels;
  plan.passes = passes;
  plan.target_width = image.width;
  plan.target_height = image.height;
  plan.source_row_of_target = rows.data();
  plan.columns = columns.data();
  plan.row = row.get();
  plan.output = image.pixels.data();
  plan.red_only = options.red_only;
  plan.rgba_row = rgba_row.get();
  RowReport report(options);
  plan.report = &report;
  report.start();
  context.rows_left = png_data_rows(width, height, pixels.interlaced);
  PngRowCursor cursor;
  if (!png_read_rows(s.png, &plan, &cursor)) return fail(std::string("PNG: ") + context.message);
  report.rows(image.height);
  return {};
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

// What libwebp itself takes while it decodes a picture, beyond the output buffer (measured on
// libwebp 1.2, with margins): a lossy picture keeps a few macroblock rows of each plane, and its
// alpha plane whole, twice over when the plane is compressed; a lossless picture is decoded
// whole as 32-bit pixels, beside the sub-images of its transforms and entropy codes.
uint64_t webp_working_bytes(const WebPBitstreamFeatures& features) {
  const auto width = static_cast<uint64_t>(features.width);
  const uint64_t pixels = width * static_cast<uint64_t>(features.height);
  if (features.format == 2) return 5 * pixels + 128 * width + (uint64_t{1} << 20);
  uint64_t bytes = 256 * width + (uint64_t{256} << 10);
  if (features.has_alpha) bytes += 2 * pixels + 128 * width;
  return bytes;
}

// Decodes into config's output with libwebp's incremental decoder, handing it the file in a
// few growing parts (more parts cost more: each stop repeats the rows since the decoder's last
// saved state), and tells `decoded` after each part how many rows of the picture are done.
// Returns false when it did not end in success.
bool webp_decode_in_steps(std::span<const uint8_t> bytes, WebPDecoderConfig& config,
                          const std::function<void(uint32_t)>& decoded) {
  constexpr size_t kSteps = 16;
  // Deleted also when `decoded` throws.
  const std::unique_ptr<WebPIDecoder, void (*)(WebPIDecoder*)> decoder(
      WebPIDecode(nullptr, 0, &config), WebPIDelete);
  if (decoder == nullptr) return false;
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  for (size_t step = 1; step <= kSteps && status == VP8_STATUS_SUSPENDED; ++step) {
    status = WebPIUpdate(decoder.get(), bytes.data(), bytes.size() * step / kSteps);
    int last_y = 0;
    if (status == VP8_STATUS_OK || status == VP8_STATUS_SUSPENDED) {
      if (WebPIDecGetRGB(decoder.get(), &last_y, nullptr, nullptr, nullptr) != nullptr) {
        decoded(static_cast<uint32_t>(std::max(last_y, 0)));
      }
    }
  }
  return status == VP8_STATUS_OK;
}

Result<> decode_webp_capped(std::span<const uint8_t> bytes, const DecodeOptions& options,
                            DecodedImage& result) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return fail("WebP: decoder version mismatch");
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
  if (status != VP8_STATUS_OK) return fail(webp_status_text(status));
  if (config.input.has_animation) return fail("WebP: animated pictures are not supported");
  const auto width = static_cast<uint32_t>(config.input.width);
  const auto height = static_cast<uint32_t>(config.input.height);
  // Bytes per pixel of the decoded picture: without alpha it needs only RGB.
  const uint32_t bpp = config.input.has_alpha ? 4 : 3;
  if (exceeds_limit(width, height, bpp, options.memory_limit)) {
    return fail(limit_text(width, height, options.memory_limit));
  }
  result.source_width = width;
  result.source_height = height;
  RgbaImage& image = result.image;
  image.width = std::min(width, options.max_side);
  image.height = std::min(height, options.max_side);
  // A capped picture, or one of which only red is kept, is decoded whole into a buffer of its
  // own (never cleared: the decoder writes every byte), as RGB when it has no alpha, and then
  // sampled; an uncapped RGBA one straight into the output. When rows are to be reported, a
  // capped lossless picture is decoded in steps and its rows sampled as they come; should that
  // fail, the whole decode that follows gives the error (and any rows not yet sampled).
  const bool capped = image.width != width || image.height != height || options.red_only;
  const uint64_t full_size = uint64_t{bpp} * width * height;
  const uint64_t output_size = uint64_t{options.red_only ? 1u : 4u} * image.width * image.height;
  MemoryBudget budget(options.memory_limit);
  if (!budget.take(webp_working_bytes(config.input)) || !budget.take(output_size) ||
      (capped && !budget.take(full_size + sizeof(uint32_t) * uint64_t{image.width}))) {
    return fail(limit_text(width, height, options.memory_limit));
  }
  std::unique_ptr<uint8_t[]> scratch;
  std::vector<uint32_t> columns;
  image.pixels.resize(output_size);
  if (capped) {
    scratch.reset(new uint8_t[full_size]);
    columns = source_indices(image.width, width);
    config.output.colorspace = bpp == 4 ? MODE_RGBA : MODE_RGB;
    config.output.u.RGBA.rgba = scratch.get();
    config.output.u.RGBA.stride = static_cast<int>(size_t{bpp} * width);
    config.output.u.RGBA.size = full_size;
  } else {
    config.output.colorspace = MODE_RGBA;
    config.output.u.RGBA.rgba = image.pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(size_t{4} * width);
    config.output.u.RGBA.size = output_size;
  }
  config.output.is_external_memory = 1;
  RowReport report(options);
  report.start();
  uint32_t sampled = 0;  // output rows sampled so far
  const auto sample_decoded = [&](uint32_t decoded_rows) {
    uint32_t rows = sampled;
    while (rows < image.height && nearest_source(rows, image.height, height) < decoded_rows) ++rows;
    sample_rows(scratch.get(), bpp, width, height, columns.data(), image, options.red_only, sampled,
                rows);
    sampled = rows;
    report.rows(rows);
  };
  const bool in_steps = capped && options.on_rows && config.input.format == 2 &&
                        webp_decode_in_steps(bytes, config, sample_decoded);
  if (!in_steps) status = WebPDecode(bytes.data(), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return fail(webp_status_text(status));
  if (capped) {
    sample_decoded(height);
  } else if (bpp == 3) {
    // A lossless picture whose header says it has no alpha may still carry alpha values, which
    // RGB leaves out; the uncapped picture is made as opaque as the capped one.
    for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 0xFF;
  }
  report.rows(image.height);
  return {};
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

Result<> decode_into(std::span<const uint8_t> bytes, Format format, const DecodeOptions& options,
                     DecodedImage& out) {
  return format == Format::png ? decode_png_capped(bytes, options, out)
                               : decode_webp_capped(bytes, options, out);
}

Result<DecodedImage> decode(std::span<const uint8_t> bytes, Format format,
                            const DecodeOptions& options) {
  DecodedImage out;
  if (auto decoded = decode_into(bytes, format, options, out); !decoded) {
    return fail(std::move(decoded.error()));
  }
  return out;
}

Result<RgbaImage> decode_png(std::span<const uint8_t> bytes) {
  auto decoded = decode(bytes, Format::png);
  if (!decoded) return fail(std::move(decoded.error()));
  return std::move(decoded->image);
}

RgbaImage resize_nearest(const RgbaImage& source, uint32_t width, uint32_t height) {
  RgbaImage target;
  target.width = width;
  target.height = height;
  sample(source.pixels.data(), 4, source.width, source.height, target);
  return target;
}

}  // namespace zarivo::image
