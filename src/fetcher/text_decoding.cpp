/*
 * Turns a response body into UTF-8 according to the charset parameter of its Content-Type. A
 * leading UTF-8 byte-order mark overrides the header. A missing charset or a UTF-8 label goes
 * through a lossy UTF-8 pass, windows-1252 and Latin-1/ASCII labels go through a table, and other
 * labels go through iconv, with GB labels renamed to GB18030. A label iconv does not know is read
 * as UTF-8. decodes_to_itself answers whether decode_text would return the bytes unchanged.
 */
#include "fetcher/text_decoding.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "common/text.h"
#include "fetcher/http_syntax.h"

namespace zarivo::http {
namespace {

// windows-1252 bytes 0x80 to 0x9F; the rest of the range maps to the same code point.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// charset_of lowers the label before lookup, so these entries must be lower-case.
constexpr std::array<std::string_view, 6> kUtf8Labels = {
    "utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"};

// Every one of these labels, ASCII included, is decoded with the windows-1252 table.
constexpr std::array<std::string_view, 17> kWindows1252Labels = {
    "windows-1252", "iso-8859-1", "iso8859-1", "iso88591",    "iso_8859-1",     "iso_8859-1:1987",
    "latin1",       "l1",         "us-ascii",  "ascii",       "ansi_x3.4-1968", "cp1252",
    "x-cp1252",     "cp819",      "ibm819",    "csisolatin1", "iso-ir-100"};

constexpr std::array<std::string_view, 10> kGb18030Labels = {
    "gb18030",    "gbk",      "x-gbk",           "gb2312",    "gb_2312",
    "gb_2312-80", "csgb2312", "csiso58gb231280", "iso-ir-58", "chinese"};

template <std::size_t N>
bool is_one_of(std::string_view label, const std::array<std::string_view, N>& labels) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Valid input is copied as it is. Otherwise the result depends on how text::to_utf16 and
// text::to_utf8 treat the invalid bytes.
std::string utf8_lossy(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  return text::to_utf8(text::to_utf16(bytes));
}

// Each byte gives exactly one code point. Byte 0xE9 becomes U+00E9, two UTF-8 bytes, while bytes
// 0x80–0x9F are looked up at index byte − 0x80.
std::string windows_1252(std::string_view bytes) {
  std::string result;
  result.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    char32_t code = byte;
    if (byte >= 0x80 && byte <= 0x9F) code = kWindows1252High[byte - 0x80];
    text::append_utf8(result, code);
  }
  return result;
}

// Decodes through glibc's iconv; nullopt when it does not know `charset`.
std::optional<std::string> iconv_decode(std::string_view bytes, const std::string& charset) {
  iconv_t converter = iconv_open("UTF-8", charset.c_str());
  // iconv_open signals an unsupported conversion with (iconv_t)-1. The caller then falls back to
  // UTF-8.
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string result;
  std::array<char, 4096> chunk;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (true) {
    char* out = chunk.data();
    std::size_t out_left = chunk.size();
    // Output is gathered in 4096-byte chunks. Whatever was converted is appended even when the
    // call fails.
    std::size_t done = iconv(converter, in_left ? &in : nullptr, &in_left, &out, &out_left);
    // errno is saved at once, before append can change it.
    int error = errno;
    result.append(chunk.data(), chunk.size() - out_left);
    if (done != static_cast<std::size_t>(-1)) {
      if (in_left == 0) {
        // Flush any shift state, then stop.
        out = chunk.data();
        out_left = chunk.size();
        iconv(converter, nullptr, nullptr, &out, &out_left);
        result.append(chunk.data(), chunk.size() - out_left);
        break;
      }
      continue;
    }
    // E2BIG only means the chunk filled up: it is kept, and conversion goes on into a fresh chunk.
    if (error == E2BIG) continue;
    // An invalid or incomplete sequence: one replacement character, then go on after the byte.
    text::append_utf8(result, U'\uFFFD');
    // EINVAL, an incomplete sequence at the end, stops with one U+FFFD, and so does a bad final
    // byte. Any other bad byte is skipped: "a", bad byte, "b" gives "a", U+FFFD, "b".
    if (error == EINVAL || in_left <= 1) break;
    ++in;
    --in_left;
  }
  iconv_close(converter);
  return result;
}

// Everything before the first ';' is skipped. The name is matched without regard to case, and
// quotes are removed: text/xml; Charset="UTF-8" gives "utf-8", and no charset gives "".
std::string charset_of(std::string_view content_type) {
  std::size_t position = content_type.find(';');
  while (position != std::string_view::npos) {
    std::string_view rest = content_type.substr(position + 1);
    std::size_t next = rest.find(';');
    std::string_view parameter = trim(rest.substr(0, next));
    std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && iequals(trim(parameter.substr(0, equals)), "charset")) {
      std::string_view value = trim(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return to_lower(trim(value));
    }
    // Moves to the next ';' in the whole text, or ends the scan.
    position = next == std::string_view::npos ? next : position + 1 + next;
  }
  return {};
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  // A byte-order mark wins over any declared charset and is dropped.
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
  std::string charset = charset_of(content_type);
  if (charset.empty() || is_one_of(charset, kUtf8Labels)) return utf8_lossy(bytes);
  if (is_one_of(charset, kWindows1252Labels)) return windows_1252(bytes);
  if (is_one_of(charset, kGb18030Labels)) charset = "GB18030";
  // iconv passes on what its own UTF-8 allows (five- and six-byte forms, for UCS-4 and for
  // UTF-8 under names of its own): checked like any other text.
  if (auto decoded = iconv_decode(bytes, charset)) return utf8_lossy(*decoded);
  // An unknown label is read as UTF-8.
  return utf8_lossy(bytes);
}

bool decodes_to_itself(std::string_view bytes, std::string_view content_type) {
  // A byte-order mark is dropped by decode_text, so the output would differ from the input.
  if (bytes.starts_with("\xEF\xBB\xBF")) return false;
  const std::string charset = charset_of(content_type);
  const bool utf8 = charset.empty() || is_one_of(charset, kUtf8Labels);
  return utf8 && text::is_valid_utf8(bytes);
}

}  // namespace zarivo::http
