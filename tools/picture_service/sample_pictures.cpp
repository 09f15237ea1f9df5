/*
 * Builds small, complete image files in memory for tests to serve. The PNG is generated: a
 * gradient of raw RGB rows, each led by a filter byte, is deflated with zlib's compress and
 * wrapped in length-prefixed chunks whose CRC-32 covers type and data. The JPEG, WebP and GIF are
 * fixed byte sequences put together with the `bytes` helper.
 */
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "picture_service/picture_service.h"

namespace zarivo::picture_service {
namespace {

// Writes the most significant byte first: 0x01020304 becomes 01 02 03 04, the byte order PNG uses
// for lengths and sizes.
void put_u32_be(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The length counts only the data, while the CRC covers the four type bytes and the data together.
void put_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32_be(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  put_u32_be(out, static_cast<std::uint32_t>(crc));
}

// Turns a list of byte values into a string; values above 127 become negative chars with their
// bits unchanged.
std::string bytes(std::initializer_list<unsigned char> values) {
  std::string out;
  for (unsigned char value : values) out += static_cast<char>(value);
  return out;
}

}  // namespace

std::string sample_png(unsigned width, unsigned height) {
  // A zero dimension becomes 1, so the image always has at least one pixel.
  if (width == 0) width = 1;
  if (height == 0) height = 1;
  std::string raw;
  // Each row holds one filter byte plus three bytes per pixel: a 2x2 image needs 2 * (1 + 6) = 14
  // bytes.
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * width));
  for (unsigned y = 0; y < height; ++y) {
    raw += '\0';  // filter type: none
    for (unsigned x = 0; x < width; ++x) {
      // Red rises with x and never reaches 255: width 4 gives 0, 63, 127, 191. Green does the same
      // with y, and blue stays 128.
      raw += static_cast<char>(x * 255 / width);
      raw += static_cast<char>(y * 255 / height);
      raw += static_cast<char>(128);
    }
  }
  // compressBound gives an upper limit of the deflated size; the buffer is then shrunk to the size
  // compress reports in packed_size.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
           reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  packed.resize(packed_size);

  std::string header;
  put_u32_be(header, width);
  put_u32_be(header, height);
  header += bytes({8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter set, no interlace

  std::string png = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  put_png_chunk(png, "IHDR", header);
  put_png_chunk(png, "IDAT", packed);
  // IEND carries no data, so its chunk is only a zero length, the type and a CRC.
  put_png_chunk(png, "IEND", "");
  return png;
}

std::string sample_jpeg() {
  // One 8x8 grey block whose coefficients are all zero, with one-code Huffman tables.
  std::string jpeg = bytes({0xFF, 0xD8,                                         // SOI
                            0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0,  // APP0 JFIF
                            0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                            0xFF, 0xDB, 0x00, 0x43, 0x00});  // DQT, table 0
  // The 64 entries of quantization table 0, each 1.
  jpeg += std::string(64, '\x01');
  jpeg += bytes({0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01,  // SOF0 8x8, 1 comp
                 0x01, 0x11, 0x00, 0xFF, 0xC4, 0x00, 0x14, 0x00,  // DHT DC 0: one code of length 1
                                                                  // for category 0
                 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xFF, 0xC4, 0x00, 0x14,
                 0x10,  // DHT AC 0: one code of length 1 for
                        // end-of-block
                 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xFF, 0xDA, 0x00, 0x08,
                 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00,  // SOS
                 0x3F,                                // DC 0, EOB, padding
                 0xFF, 0xD9});                        // EOI
  return jpeg;
}

// Fixed bytes, returned as they are; nothing is computed.
std::string sample_webp() {
  return bytes({'R',  'I',  'F',  'F',  0x1A, 0x00, 0x00, 0x00, 'W',  'E',  'B',  'P',
                'V',  'P',  '8',  'L',  0x0D, 0x00, 0x00, 0x00, 0x2F, 0x00, 0x00, 0x00,
                0x10, 0x07, 0x10, 0x11, 0x11, 0x88, 0x88, 0xFE, 0x07, 0x00});
}

std::string sample_gif() {
  return bytes({'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80,
                0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04,
                0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01,
                0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});
}

}  // namespace zarivo::picture_service
