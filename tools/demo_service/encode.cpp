/*
 * Encodes 8-bit pixel buffers as PNG or lossy WebP bytes in a std::string, checking the channel
 * count and the buffer size first. The PNG path builds a table of row pointers and creates
 * libpng's write and info structs. It then hands them to write_png, which arms setjmp and streams
 * the output through append_bytes into the string; the structs are destroyed whether or not
 * writing succeeded. The WebP path fills a WebPPicture, by RGB import or, for grey, by writing the
 * luma and chroma planes itself. It encodes into a memory writer, copies the result out, then
 * frees the picture and the writer.
 */
#include "demo_service/encode.h"

#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace zarivo::demo {
namespace {

// libpng calls this for each piece of output; the io pointer is the std::string given to
// png_set_write_fn, so the pieces are appended in order.
void append_bytes(png_structp png, png_bytep data, size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), size);
}

// Output goes to memory, so there is nothing to flush.
void flush_nothing(png_structp) {}

// After encode_png's check only 1, 3 and 4 arrive here, so the default stands for 4.
int png_colour_type(int channels) {
  switch (channels) {
    case 1:
      return PNG_COLOR_TYPE_GRAY;
    case 3:
      return PNG_COLOR_TYPE_RGB;
    default:
      return PNG_COLOR_TYPE_RGBA;
  }
}

// libpng reports errors by longjmp: nothing with a destructor may live in this frame past setjmp.
bool write_png(png_structp png, png_infop info, std::string* out, uint32_t width, uint32_t height,
               int channels, png_bytep* rows) {
  // A libpng error longjmps back here with a nonzero value and turns into false; the caller still
  // destroys the structs.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, append_bytes, flush_nothing);
  png_set_IHDR(png, info, width, height, 8, png_colour_type(channels), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The fastest zlib level and the single "up" filter, which stores each row as its difference
  // from the row above, favour speed over size.
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Result<std::string> encode_png(uint32_t width, uint32_t height, int channels,
                               std::span<const uint8_t> pixels) {
  if (channels != 1 && channels != 3 && channels != 4) return fail("PNG: unsupported channels");
  const size_t stride = size_t{width} * channels;
  // The buffer must hold exactly width × channels × height bytes: a 16×9 RGB picture needs 16 × 3
  // × 9 = 432.
  if (width == 0 || height == 0 || pixels.size() != stride * height) {
    return fail("PNG: pixel count does not match the size");
  }
  std::vector<png_bytep> rows(height);
  // libpng takes non-const row pointers, but the rows are only read while writing.
  for (uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(&pixels[stride * y]);
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // If either struct could not be made, write_png is skipped and written is false; the destroy
  // call below runs in every case.
  const bool written = info && write_png(png, info, &out, width, height, channels, rows.data());
  png_destroy_write_struct(&png, &info);
  if (!written) return fail("PNG: encoding failed");
  return out;
}

Result<std::string> encode_webp(uint32_t width, uint32_t height, int channels,
                                std::span<const uint8_t> pixels, float quality) {
  // Only grey and RGB have an import path below, so alpha is refused.
  if (channels != 1 && channels != 3) return fail("WebP: unsupported channels");
  if (width == 0 || height == 0 || pixels.size() != size_t{width} * height * channels) {
    return fail("WebP: pixel count does not match the size");
  }
  WebPConfig config;
  WebPPicture picture;
  // Both init functions check that the headers and the linked library agree on the ABI version.
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) return fail("WebP: version mismatch");
  config.quality = quality;
  config.method = 0;  // the fastest; smooth pictures stay small all the same
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  // WebPMemoryWrite appends the encoded output to the writer named by custom_ptr.
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  bool imported = false;
  if (channels == 3) {
    // Rows are tightly packed: width × 3 bytes each.
    imported = WebPPictureImportRGB(&picture, pixels.data(), static_cast<int>(width * 3));
  } else if (WebPPictureAlloc(&picture)) {
    // Grey goes straight into the luma plane (studio range, as decoders expect), with neutral
    // chroma, which spares the colour conversion.
    for (uint32_t y = 0; y < height; ++y) {
      // y_stride may exceed the width, so rows are addressed by stride.
      uint8_t* row = picture.y + size_t(picture.y_stride) * y;
      for (uint32_t x = 0; x < width; ++x) {
        // Maps 0–255 onto 16–235 with rounding: 0 → 16, 255 → 16 + (55845 + 127) / 255 = 235, 128
        // → 16 + 28159 / 255 = 126.
        row[x] = static_cast<uint8_t>(16 + (219 * pixels[size_t{width} * y + x] + 127) / 255);
      }
    }
    // Chroma is subsampled 2×2 and rounded up: a 5×3 picture needs 3 × 2 chroma samples.
    const size_t chroma_rows = (height + 1) / 2, chroma_width = (width + 1) / 2;
    for (size_t y = 0; y < chroma_rows; ++y) {
      // 128 is the zero point of U and V, so the picture stays colourless.
      std::memset(picture.u + size_t(picture.uv_stride) * y, 128, chroma_width);
      std::memset(picture.v + size_t(picture.uv_stride) * y, 128, chroma_width);
    }
    imported = true;
  }
  const bool encoded = imported && WebPEncode(&config, &picture);
  // The bytes are copied out before WebPMemoryWriterClear frees the writer's buffer.
  std::string out = encoded ? std::string(reinterpret_cast<char*>(writer.mem), writer.size) : "";
  WebPPictureFree(&picture);
  WebPMemoryWriterClear(&writer);
  if (!encoded) return fail("WebP: encoding failed");
  return out;
}

}  // namespace zarivo::demo
