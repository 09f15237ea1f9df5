// libFuzzer target: the address helpers on libcurl's URL parser (addresses come from feeds, the
// catalogue and redirects). The input is read as an address, and each of its "/"-separated pieces
// made a path segment.
//
// - An origin read is in lower case with a port of digits, and the address written from it alone
//   has that same origin (the redirect rule compares origins read this way).
// - A path segment holds only letters, digits, "-._~" and percent escapes, and decodes to its text.

#include <cctype>

#include "fetcher/url.h"
#include "reader_fuzz.h"

namespace zarivo::fuzz {
namespace {

bool lower_case(const std::string& text) {
  for (const unsigned char c : text)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

void check_origin(const std::string& address) {
  const auto origin = url::origin_of(address);
  if (!origin) return;
  require(!origin->scheme.empty() && !origin->host.empty(), "an origin lacks scheme or host");
  require(lower_case(origin->scheme) && lower_case(origin->host), "an origin is not in lower case");
  require(
      !origin->port.empty() && origin->port.find_first_not_of("0123456789") == std::string::npos,
      "an origin's port is not a number");
  // libcurl reads a host written with "%" otherwise once the origin is written again (kept as it
  // stands, or decoded only after the host was tried as an IPv4 number: "333%33" gives "3333",
  // which reads back as a number); every other origin reads back from its parts.
  if (address.find('%') != std::string::npos) return;
  const auto again =
      url::origin_of(origin->scheme + "://" + origin->host + ":" + origin->port + "/");
  require(again && *again == *origin, "the origin alone is not the same origin");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case escapes are not written
}

void check_segment(const std::string& text) {
  const std::string segment = url::path_segment(text);
  std::string decoded;
  for (size_t i = 0; i < segment.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(segment[i]);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      decoded += segment[i];
      continue;
    }
    require(c == '%' && i + 2 < segment.size(), "a path segment holds a byte that is not escaped");
    const int high = hex_value(segment[i + 1]);
    const int low = hex_value(segment[i + 2]);
    require(high >= 0 && low >= 0, "a path segment holds a broken escape");
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  require(decoded == text, "a path segment does not decode to its text");
}

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarivo::fuzz;
  const auto text = as_text(data, size);
  check_origin(std::string(text.substr(0, text.find('\0'))));
  // As the program calls it: with texts of its own (NUL-terminated strings).
  std::string_view rest = text;
  for (;;) {
    const size_t slash = rest.find('/');
    check_segment(std::string(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return 0;
}
