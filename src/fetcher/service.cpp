/*
 * Keeps the service endpoints in one mutex-guarded cell, filled from environment variables or
 * built-in defaults the first time it is used, and hands out copies so that no caller holds the
 * lock. The base address, the bearer rule and the service-address check all read that cell, so
 * after set_service_endpoints every later call sees the new endpoints. The address helpers turn
 * channel addresses into feed addresses and join site-relative values to a base.
 * fetch_json_with_retry builds one client and runs a GET through retry_with_backoff until it has a
 * parsed feed document.
 */
#include "fetcher/service.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "fetcher/url.h"

namespace zarivo {
namespace {

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// An unset or empty variable falls back to the default, and trailing slashes are removed either
// way.
std::string setting(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  return without_trailing_slashes(value != nullptr && *value != '\0' ? value : fallback);
}

struct EndpointsCell {
  std::mutex mutex;
  // A function-local static builds these once, on the first call to endpoints_cell, so the
  // environment is read only then.
  ServiceEndpoints endpoints{setting("ZARIVO_CDN_ENDPOINT", "https://cdn.zarivo.app"),
                             setting("ZARIVO_DIRECT_ENDPOINT", "https://api.zarivo.app"),
                             setting("ZARIVO_SITE_URL", "https://zarivo.app")};
};

EndpointsCell& endpoints_cell() {
  static EndpointsCell cell;
  return cell;
}

}  // namespace

// A copy is taken under the lock, so a concurrent set_service_endpoints cannot be seen half-done.
ServiceEndpoints service_endpoints() {
  auto& cell = endpoints_cell();
  std::lock_guard lock(cell.mutex);
  return cell.endpoints;
}

// Normalising before storing keeps the no-trailing-slash rule that joining base + "/feeds/x"
// relies on.
void set_service_endpoints(ServiceEndpoints endpoints) {
  endpoints.cdn = without_trailing_slashes(endpoints.cdn);
  endpoints.direct = without_trailing_slashes(endpoints.direct);
  endpoints.site = without_trailing_slashes(endpoints.site);
  auto& cell = endpoints_cell();
  std::lock_guard lock(cell.mutex);
  cell.endpoints = std::move(endpoints);
}

std::string service_base_url(const AppConfig& config) {
  const auto endpoints = service_endpoints();
  return config.use_vip_route ? endpoints.direct : endpoints.cdn;
}

// Only origins are compared, so paths do not matter. The site endpoint is not checked, so its
// addresses never get a bearer header.
bool is_service_url(std::string_view address) {
  const auto origin = url::origin_of(address);
  if (!origin) return false;
  const auto endpoints = service_endpoints();
  for (const auto& endpoint : {endpoints.cdn, endpoints.direct}) {
    if (auto own = url::origin_of(endpoint); own && *own == *origin) return true;
  }
  return false;
}

http::Headers bearer_headers(std::string_view url, std::string_view token) {
  http::Headers headers;
  if (!token.empty() && is_service_url(url)) {
    headers.emplace_back("Authorization", "Bearer " + std::string(token));
  }
  return headers;
}

std::string to_feeds_url(std::string_view url) {
  for (const auto& [marker, replacement] :
       {std::pair<std::string_view, std::string_view>{"/vip/channel/", "/vip/feeds/"},
        {"/channel/", "/feeds/"}}) {
    const size_t at = url.find(marker);
    if (at != std::string_view::npos) {
      return std::string(url.substr(0, at)) + std::string(replacement) +
             without_trailing_slashes(url.substr(at + marker.size()));
    }
  }
  return without_trailing_slashes(url);
}

// "/vip/" anywhere in the text counts, including in a query or a host path.
bool is_vip_url(std::string_view url) { return url.find("/vip/") != std::string_view::npos; }

std::string resolve_service_url(std::string_view value, std::string_view base) {
  if (!value.empty() && value.front() == '/') return std::string(base) + std::string(value);
  return std::string(value);
}

namespace {

void resolve(std::string& value, std::string_view base) {
  value = resolve_service_url(value, base);
}
// Absent values stay absent.
void resolve(std::optional<std::string>& value, std::string_view base) {
  if (value) resolve(*value, base);
}

}  // namespace

void resolve_service_urls(ChannelResponse& document, std::string_view base) {
  resolve(document.channel.favicon, base);
  for (auto& item : document.items) {
    resolve(item.image_url, base);
    resolve(item.news_url, base);
    resolve(item.depth_url, base);
    resolve(item.favicon, base);
  }
}

void strip_local_paths(ChannelResponse& document) {
  for (auto& item : document.items) {
    item.local_image_path.reset();
    item.local_depth_path.reset();
    item.local_favicon_path.reset();
  }
}

void resolve_service_urls(std::vector<ThumbGroup>& groups, std::string_view base) {
  for (auto& group : groups) {
    for (auto& source : group.sources) {
      resolve(source.favicon, base);
      for (auto& designer : source.designers) {
        for (auto& channel : designer.channels) {
          resolve(channel.feed_url, base);
          resolve(channel.favicon, base);
          for (auto& thumb : channel.items) resolve(thumb.thumb_url, base);
        }
      }
    }
  }
}

// With first_wait 500: k=0 and k=1 give 500, k=2 gives 1000, k=3 gives 2000. Capping at 30
// doublings keeps the shift within int64_t.
std::chrono::milliseconds retry_wait(const RetryPolicy& policy, uint32_t k) {
  const uint32_t doublings = k == 0 ? 0 : std::min<uint32_t>(k - 1, 30);
  const auto wait = policy.first_wait.count() * (int64_t{1} << doublings);
  return std::chrono::milliseconds(wait);
}

runtime::Task<Result<ChannelResponse>> fetch_json_with_retry(std::string url, std::string token,
                                                             FetchOptions options) {
  // The client and headers are built once and shared by every attempt.
  const auto made = http::build_http_client(options.request_timeout, options.connect_timeout);
  if (!made) co_return fail("请求失败 (" + url + "): " + made.error());
  const http::HttpClient& client = *made;
  const http::Headers headers = bearer_headers(url, token);
  // The lambda captures by reference. This is sound because url, headers and client live in this
  // coroutine's frame until retry_with_backoff finishes.
  auto attempt = [&]() -> runtime::Task<Result<ChannelResponse>> {
    auto response = co_await client.get(url, headers);
    if (!response) co_return fail("请求失败 (" + url + "): " + response.error());
    // A 401 is a failure like any other, so the retry policy retries it too.
    if (response->status == 401) co_return fail("VIP 频道认证失败，请检查 Token 是否有效");
    if (!response->is_success()) {
      co_return fail("请求返回非 200 状态: " + response->status_text() + " (" + url + ")");
    }
    auto body = std::move(*response).bytes();
    if (!body) co_return fail("解析响应失败 (" + url + "): " + body.error());
    auto document = read_channel_response(*body);
    if (!document) co_return fail("解析响应失败 (" + url + "): error decoding response body");
    co_return document;
  };
  co_return co_await retry_with_backoff(options.retry, attempt);
}

}  // namespace zarivo
