/*
 * Builds the pictures the depth tests use: PNG and WebP encoders, a libpng reference decoder,
 * hand-built PNG and WebP headers that claim more than they hold, grey depth-map patterns and file
 * helpers. PNG encoding takes a PngPicture through pack_row into libpng, whose writer appends to a
 * std::string; the RgbaImage overload first copies its pixels into a PngPicture. png_claiming and
 * png_inflating_past_its_picture assemble bytes by hand, with append_chunk adding each chunk's
 * big-endian length and CRC. decode_png_with_libpng feeds libpng from a string_view that
 * read_from_view consumes, and turns each libpng error into a longjmp back to
 * read_with_transformations. Patterns come from an mt19937 seeded by the caller, so one seed gives
 * the same plane on each run.
 */
#include "depth/image_fixtures.h"

#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace zarivo::test {
namespace {

// libpng's write callback: the io pointer is the std::string set by png_set_write_fn in
// encode_png, so every written byte lands in that string.
void append_to_string(png_structp png, png_bytep data, size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), size);
}

// Output goes to memory, so a flush has nothing to do.
void flush_nothing(png_structp) {}

// Packs one row of samples at the picture's bit depth, most significant bits first.
std::vector<uint8_t> pack_row(const PngPicture& picture, uint32_t y) {
  // Samples are read from picture.samples at one per channel, so the row's sample count is width
  // times channels.
  const int channels = channels_of(picture.color_type);
  const size_t per_row = size_t{picture.width} * channels;
  const uint16_t* samples = picture.samples.data() + per_row * y;
  const int bits = picture.bit_depth;
  // Rounds the bit count up to whole bytes, zero-filled so that the sub-byte case can OR samples
  // in: 5 grey samples at 1 bit give (5 + 7) / 8 = 1 byte.
  std::vector<uint8_t> row((per_row * bits + 7) / 8, 0);
  for (size_t i = 0; i < per_row; ++i) {
    if (bits == 16) {
      row[2 * i] = static_cast<uint8_t>(samples[i] >> 8);
      row[2 * i + 1] = static_cast<uint8_t>(samples[i] & 0xFF);
    } else if (bits == 8) {
      row[i] = static_cast<uint8_t>(samples[i]);
    } else {
      // Sub-byte depths put sample i at bit offset i * bits from the left of the row: at 2 bits,
      // sample 1 starts at bit 2 and is shifted left by 8 - 2 - 2 = 4 inside byte 0.
      const size_t bit = i * bits;
      row[bit / 8] |= static_cast<uint8_t>(samples[i] << (8 - bits - bit % 8));
    }
  }
  return row;
}

void append_be32(std::string& out, uint32_t v) {
  // Writes the most significant byte first, the byte order PNG uses for lengths, sizes and CRCs.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void append_chunk(std::string& png, const char* type, const std::string& data) {
  // The length counts only the data, while the CRC below covers the four type bytes plus the data.
  append_be32(png, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  append_be32(png, static_cast<uint32_t>(
                       crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

int channels_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      // Palette pictures store one index per pixel, hence one sample like grey.
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      // RGBA and any value not listed above both count as 4.
      return 4;
  }
}

std::string png_claiming(uint32_t width, uint32_t height, int color_type, int bit_depth) {
  // The fixed PNG signature that every PNG starts with.
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  append_be32(ihdr, width);
  append_be32(ihdr, height);
  ihdr.push_back(static_cast<char>(bit_depth));
  ihdr.push_back(static_cast<char>(color_type));
  // The last three header bytes are compression method, filter method and interlace method, all 0.
  ihdr += std::string(3, '\0');  // deflate, adaptive filtering, not interlaced
  append_chunk(png, "IHDR", ihdr);
  // A fixed eight-byte IDAT body, far less than the header's size claims, so readers must cope
  // with the picture data running out.
  append_chunk(png, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  append_chunk(png, "IEND", "");
  return png;
}

std::string png_inflating_past_its_picture(uint64_t trailing_zeros) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  append_be32(ihdr, 1);
  append_be32(ihdr, 1);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, not interlaced
  append_chunk(png, "IHDR", ihdr);

  // The stream stays open until the sync flush below, which sends all pending output but writes no
  // final block, so the stream never ends.
  z_stream stream{};
  deflateInit(&stream, Z_BEST_COMPRESSION);
  std::string compressed;
  // The 64 KiB output buffer is reused; feed keeps calling deflate while it fills the buffer
  // completely, since then more output may be waiting.
  std::vector<uint8_t> out(1 << 16);
  const auto feed = [&](const uint8_t* data, size_t size, int flush) {
    stream.next_in = const_cast<uint8_t*>(data);
    stream.avail_in = static_cast<uInt>(size);
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      deflate(&stream, flush);
      compressed.append(reinterpret_cast<const char*>(out.data()), out.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  // One 1 x 1 8-bit grey row is a filter byte followed by one sample, so everything after these
  // two bytes inflates past the picture.
  const uint8_t row[] = {0, 0x80};  // filter "none", one grey sample
  feed(row, sizeof row, Z_NO_FLUSH);
  // Zeros are fed in 1 MiB pieces, so any 64-bit count can be reached with a fixed buffer: 2.5 MiB
  // becomes two full pieces and one half piece.
  const std::vector<uint8_t> zeros(1 << 20, 0);
  for (uint64_t left = trailing_zeros; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    feed(zeros.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  feed(nullptr, 0, Z_SYNC_FLUSH);
  deflateEnd(&stream);

  // The chunk's length and type are written but no CRC and no IEND follow, so the file ends right
  // after the unfinished compressed stream.
  append_be32(png, static_cast<uint32_t>(compressed.size()));
  png += "IDAT";
  png += compressed;
  return png;
}

std::string encode_png(const PngPicture& picture) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp to this point; the write struct is freed before the exception
  // leaves.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG encoding failed");
  }
  png_set_write_fn(png, &out, append_to_string, flush_nothing);
  // Raises libpng's size limits to the PNG maximum so wide or tall test pictures are not refused.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // pictures of any width
  png_set_check_for_invalid_index(png, 0);  // palette indices past the palette are written too
  png_set_IHDR(png, info, picture.width, picture.height, picture.bit_depth, picture.color_type,
               picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!picture.palette.empty()) {
    // Each entry takes three palette bytes; any one or two bytes left over at the end are ignored.
    std::vector<png_color> colours(picture.palette.size() / 3);
    for (size_t i = 0; i < colours.size(); ++i) {
      colours[i] = {picture.palette[3 * i], picture.palette[3 * i + 1], picture.palette[3 * i + 2]};
    }
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
  }
  // Palette alpha takes precedence: trns_colour is used only when palette_alpha is empty.
  if (!picture.palette_alpha.empty()) {
    png_set_tRNS(png, info, picture.palette_alpha.data(),
                 static_cast<int>(picture.palette_alpha.size()), nullptr);
  } else if (picture.trns_colour) {
    png_color_16 colour{};
    const auto& v = *picture.trns_colour;
    // One value is the grey key; any other size is read as red, green, blue from its first three
    // values.
    if (v.size() == 1) {
      colour.gray = v[0];
    } else {
      colour.red = v[0], colour.green = v[1], colour.blue = v[2];
    }
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  png_write_info(png, info);
  // The packed rows are kept in this vector until png_write_image has run, so the row pointers
  // stay valid; png_write_image makes the interlace passes itself from these full rows.
  std::vector<std::vector<uint8_t>> rows(picture.height);
  std::vector<png_bytep> pointers(picture.height);
  for (uint32_t y = 0; y < picture.height; ++y) {
    rows[y] = pack_row(picture, y);
    pointers[y] = rows[y].data();
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {

void read_from_view(png_structp png, png_bytep out, size_t count) {
  auto* view = static_cast<std::string_view*>(png_get_io_ptr(png));
  // Running out of input raises a libpng error, which the decoder's error handler turns into a
  // longjmp, so a cut file ends the read instead of reading past the view.
  if (count > view->size()) png_error(png, "unexpected end of file");
  std::memcpy(out, view->data(), count);
  // Consumes the bytes read, so the next call continues where this one stopped.
  view->remove_prefix(count);
}

// The jump point of libpng's errors; the buffers live in the caller, so the jump skips nothing.
bool read_with_transformations(png_structp png, png_infop info, image::RgbaImage* image,
                               std::vector<uint8_t>* pixels, std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  const int color_type = png_get_color_type(png, info);
  // Whether tRNS is present has to be checked before the transforms, because its expansion already
  // produces an alpha channel.
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // Expands palettes to RGB, grey below 8 bits to 8 bits and tRNS to an alpha channel.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  // Only pictures with neither an alpha channel nor tRNS get a filler alpha of 255, so every
  // output pixel ends up with four bytes.
  if ((color_type & PNG_COLOR_MASK_ALPHA) == 0 && !trns)
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  // Makes png_read_image combine interlaced passes into full rows.
  png_set_interlace_handling(png);
  // Row sizes and channels are recomputed from the transforms set above; without this the sizes
  // read next would describe the file, not the output.
  png_read_update_info(png, info);
  image->width = png_get_image_width(png, info);
  image->height = png_get_image_height(png, info);
  pixels->resize(size_t{4} * image->width * image->height);
  rows->resize(image->height);
  for (uint32_t y = 0; y < image->height; ++y) {
    (*rows)[y] = pixels->data() + size_t{4} * image->width * y;
  }
  png_read_image(png, rows->data());
  return true;
}

}  // namespace

std::optional<image::RgbaImage> decode_png_with_libpng(std::string_view bytes) {
  // Silent: an error only ends the read, a warning is dropped.
  png_structp png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
      [](png_structp, png_const_charp) {});
  png_infop info = png_create_info_struct(png);
  // libpng gets the address of the local view, so read_from_view shrinks this copy as it reads,
  // not the caller's bytes.
  png_set_read_fn(png, &bytes, read_from_view);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  image::RgbaImage image;
  std::vector<png_bytep> rows;
  const bool read = read_with_transformations(png, info, &image, &image.pixels, &rows);
  // The read struct is freed whether or not the read succeeded.
  png_destroy_read_struct(&png, &info, nullptr);
  if (!read) return std::nullopt;
  return image;
}

std::string encode_png(const image::RgbaImage& image, bool with_alpha, bool interlaced) {
  PngPicture picture;
  picture.width = image.width;
  picture.height = image.height;
  // The bit depth is left at PngPicture's default of 8.
  picture.color_type = with_alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB;
  picture.interlaced = interlaced;
  const size_t count = size_t{image.width} * image.height;
  picture.samples.reserve(count * (with_alpha ? 4 : 3));
  for (size_t i = 0; i < count; ++i) {
    // Copies the first three or four bytes of each RGBA pixel: with_alpha false turns (10, 20, 30,
    // 40) into samples 10, 20, 30.
    for (int k = 0; k < (with_alpha ? 4 : 3); ++k)
      picture.samples.push_back(image.pixels[4 * i + k]);
  }
  return encode_png(picture);
}

std::string encode_webp_lossless(const image::RgbaImage& image) {
  uint8_t* data = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width),
                                             static_cast<int>(image.height),
                                             static_cast<int>(4 * image.width), &data);
  // libwebp returns size 0 on failure; on success the buffer it allocated is copied into the
  // result and then released with WebPFree.
  if (size == 0) throw std::runtime_error("WebP encoding failed");
  std::string out(reinterpret_cast<char*>(data), size);
  WebPFree(data);
  return out;
}

std::string webp_claiming(uint32_t width, uint32_t height, bool with_alpha) {
  // Packs width minus one into the low 14 bits, height minus one from bit 14 and the alpha flag at
  // bit 28: 1 x 1 with alpha gives 1 << 28.
  const uint32_t bits = (width - 1) | ((height - 1) << 14) | (uint32_t{with_alpha} << 28);
  std::string vp8l = "\x2f";
  for (int shift = 0; shift < 32; shift += 8) vp8l.push_back(static_cast<char>(bits >> shift));
  // One leading byte, four header bytes and 17 zeros make 22, an even chunk size.
  vp8l += std::string(17, '\0');  // keeps the chunk an even size
  std::string riff = "WEBPVP8L";
  for (int shift = 0; shift < 32; shift += 8)
    riff.push_back(static_cast<char>(vp8l.size() >> shift));
  riff += vp8l;
  std::string out = "RIFF";
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>(riff.size() >> shift));
  return out + riff;
}

std::string encode_webp_lossy_with_alpha(const image::RgbaImage& image, float quality) {
  uint8_t* data = nullptr;
  const size_t size = WebPEncodeRGBA(image.pixels.data(), static_cast<int>(image.width),
                                     static_cast<int>(image.height),
                                     static_cast<int>(4 * image.width), quality, &data);
  if (size == 0) throw std::runtime_error("WebP encoding failed");
  std::string out(reinterpret_cast<char*>(data), size);
  WebPFree(data);
  return out;
}

std::string encode_webp_lossy(const image::RgbaImage& image, float quality) {
  std::vector<uint8_t> rgb;
  rgb.reserve(size_t{3} * image.width * image.height);
  for (size_t i = 0; i < size_t{image.width} * image.height; ++i) {
    // Drops the alpha byte of every pixel into a packed RGB buffer, so the row stride below is 3 *
    // width.
    rgb.insert(rgb.end(), image.pixels.begin() + 4 * i, image.pixels.begin() + 4 * i + 3);
  }
  uint8_t* data = nullptr;
  const size_t size =
      WebPEncodeRGB(rgb.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                    static_cast<int>(3 * image.width), quality, &data);
  if (size == 0) throw std::runtime_error("WebP encoding failed");
  std::string out(reinterpret_cast<char*>(data), size);
  WebPFree(data);
  return out;
}

image::RgbaImage grey_image(uint32_t width, uint32_t height, const std::vector<uint8_t>& grey) {
  image::RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(size_t{4} * width * height);
  // Pixels past grey.size() keep the zeros from the resize, alpha included.
  for (size_t i = 0; i < grey.size(); ++i) {
    image.pixels[4 * i] = image.pixels[4 * i + 1] = image.pixels[4 * i + 2] = grey[i];
    image.pixels[4 * i + 3] = 255;
  }
  return image;
}

image::RgbaImage filled_image(uint32_t width, uint32_t height, uint8_t grey) {
  return grey_image(width, height, std::vector<uint8_t>(size_t{width} * height, grey));
}

std::vector<uint8_t> make_pattern(Pattern pattern, uint32_t width, uint32_t height, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> grey(size_t{width} * height, 0);
  const auto at = [&](uint32_t x, uint32_t y) -> uint8_t& { return grey[size_t{width} * y + x]; };
  switch (pattern) {
    case Pattern::uniform_noise:
      // Keeps the low 8 bits of each draw, so every value 0 to 255 can occur.
      for (auto& g : grey) g = static_cast<uint8_t>(random() & 0xFF);
      break;
    case Pattern::sparse_bright: {
      static constexpr uint8_t kValues[] = {9, 10, 11, 40, 128, 200, 255};
      for (auto& g : grey) {
        // About one pixel in 50 is lit; the draw that picks the value is separate from the draw
        // that decides.
        if (random() % 50 == 0) g = kValues[random() % std::size(kValues)];
      }
      break;
    }
    case Pattern::thresholds: {
      static constexpr uint8_t kValues[] = {0, 0, 0, 8, 9, 10, 11, 255};
      // 0 fills three of the eight slots, so about three pixels in eight stay black.
      for (auto& g : grey) g = kValues[random() % std::size(kValues)];
      break;
    }
    case Pattern::checkerboard:
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) at(x, y) = ((x + y) & 1) ? 255 : 0;
      }
      break;
    case Pattern::descending_bars:
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x)
          at(x, y) = x % 2 ? 0 : static_cast<uint8_t>(250 - x % 240);
      }
      break;
    case Pattern::rising_bars:
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x)
          at(x, y) = y % 3 ? 5 : static_cast<uint8_t>(12 + y % 240);
      }
      break;
    case Pattern::relief: {
      // A few smooth hills over a tilted floor, with terraces that make sharp edges.
      struct Hill {
        float x, y, radius, height;
      };
      std::vector<Hill> hills;
      std::uniform_real_distribution<float> unit(0.0f, 1.0f);
      for (int i = 0; i < 12; ++i) {
        // Twelve hills with centres anywhere in the picture, radii from 5 to 30 percent of the
        // longer side and heights from 60 to 200.
        hills.push_back({unit(random) * width, unit(random) * height,
                         (0.05f + 0.25f * unit(random)) * std::max(width, height),
                         60 + 140 * unit(random)});
      }
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          // The floor rises from 0 at the top row towards 30 at the bottom.
          float value = 30.0f * y / std::max<uint32_t>(height, 1);
          for (const Hill& h : hills) {
            const float dx = (x - h.x) / h.radius, dy = (y - h.y) / h.radius;
            const float q = dx * dx + dy * dy;
            // Inside its radius a hill adds height * (1 - q)^2, which falls smoothly to 0 at the
            // rim.
            if (q < 1) value += h.height * (1 - q) * (1 - q);
          }
          // Values whose integer part over 40 is odd are raised by 25: 50 becomes 75, while 85
          // stays 85.
          if (static_cast<int>(value) / 40 % 2 == 1) value += 25;  // terraces
          value += static_cast<float>(random() % 5);
          // A 0 to 4 noise step is added before clamping at 255.
          at(x, y) = static_cast<uint8_t>(std::min(255.0f, value));
        }
      }
      break;
    }
  }
  return grey;
}

const char* pattern_name(Pattern pattern) {
  switch (pattern) {
    case Pattern::uniform_noise:
      return "uniform_noise";
    case Pattern::sparse_bright:
      return "sparse_bright";
    case Pattern::thresholds:
      return "thresholds";
    case Pattern::checkerboard:
      return "checkerboard";
    case Pattern::descending_bars:
      return "descending_bars";
    case Pattern::rising_bars:
      return "rising_bars";
    case Pattern::relief:
      return "relief";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream writes all the bytes and closes at the end of this statement.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // Copies the whole file through its stream buffer into the string.
  out << in.rdbuf();
  return out.str();
}

}  // namespace zarivo::test
