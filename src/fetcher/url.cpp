/*
 * Wraps libcurl's URL handle to read an address's origin, and wraps its escaper to make text one
 * path segment. origin_of parses the whole address into a handle that a unique_ptr frees on every
 * return. It then reads scheme, host and port, lowering each and freeing each string libcurl hands
 * back.
 */
#include "fetcher/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace zarivo::url {
namespace {

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

Result<Origin> origin_of(std::string_view address) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return fail("out of memory");
  const std::string text(address);
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
      code != CURLUE_OK) {
    return fail("invalid URL (" + text + "): " + curl_url_strerror(code));
  }
  Origin origin;
  for (auto [part, into, flags] :
       {std::tuple{CURLUPART_SCHEME, &origin.scheme, 0u},
        std::tuple{CURLUPART_HOST, &origin.host, 0u},
        std::tuple{CURLUPART_PORT, &origin.port, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
    char* value = nullptr;
    const CURLUcode code = curl_url_get(handle.get(), part, &value, flags);
    if (code != CURLUE_OK) {
      return fail("invalid URL (" + text + "): " + curl_url_strerror(code));
    }
    *into = lower(value);
    curl_free(value);
  }
  return origin;
}

std::string path_segment(std::string_view text) {
  // libcurl reads a length of 0 as "up to the first NUL".
  if (text.empty()) return {};
  // The size is passed explicitly, so bytes after an embedded NUL are encoded too rather than
  // ending the text.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  // A failed escape answers the same empty text as empty input.
  if (escaped == nullptr) return {};
  std::string segment(escaped);
  curl_free(escaped);
  return segment;
}

}  // namespace zarivo::url
