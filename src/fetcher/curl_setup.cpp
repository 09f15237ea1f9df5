/*
 * Runs libcurl's global init once under a once_flag and keeps its code, so every call answers that
 * same outcome.
 */
#include "fetcher/curl_setup.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <string>

namespace zarivo::curl {
namespace {

std::atomic<bool> set_up_done{false};

}  // namespace

Result<> set_up() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] {
    code = curl_global_init(CURL_GLOBAL_DEFAULT);
    // Set only inside the once body, so is_set_up reads it without waiting on the flag.
    set_up_done = code == CURLE_OK;
  });
  if (code != CURLE_OK) {
    return fail(std::string("libcurl could not be set up: ") + curl_easy_strerror(code));
  }
  return {};
}

bool is_set_up() { return set_up_done; }

}  // namespace zarivo::curl
