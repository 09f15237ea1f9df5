#pragma once
// The rules for the native core's requests to the picture service: the two endpoints and the
// maker's site (settings), the service base chosen by `use_vip_route`, the bearer rule, the retry
// rule, and the address operations the pipeline shares.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/output.h"
#include "common/result.h"
#include "fetcher/http_client.h"
#include "model/app_config.h"
#include "model/catalogue.h"
#include "model/channel_response.h"
#include "runtime/clock.h"

namespace zarivo {

// The service's two origins and the maker's site, each without a trailing "/". Compiled-in
// defaults, overridden by the environment variables ZARIVO_CDN_ENDPOINT, ZARIVO_DIRECT_ENDPOINT and
// ZARIVO_SITE_URL (read once), and replaceable at run time (tests point them at 127.0.0.1).
struct ServiceEndpoints {
  std::string cdn;
  std::string direct;
  std::string site;
};

ServiceEndpoints service_endpoints();
void set_service_endpoints(ServiceEndpoints endpoints);

// The direct endpoint when `use_vip_route` is set, else the content-delivery endpoint.
std::string service_base_url(const AppConfig& config);

// True when the address's scheme, host and port are those of either service endpoint.
bool is_service_url(std::string_view url);

// The request headers of the bearer rule: "Authorization: Bearer <token>" exactly when the token
// is non-empty and the address belongs to the service.
http::Headers bearer_headers(std::string_view url, std::string_view token);

// "/vip/channel/x/" -> "/vip/feeds/x", "/channel/x" -> "/feeds/x", else without trailing "/".
std::string to_feeds_url(std::string_view url);
bool is_vip_url(std::string_view url);

// Joins every present value that begins with "/" to `base`: the channel's favicon and each item's
// image, news, depth and icon addresses; in the catalogue the sources' icons and the channels'
// feed addresses, icons and thumbnails.
void resolve_service_urls(ChannelResponse& document, std::string_view base);
void resolve_service_urls(std::vector<ThumbGroup>& groups, std::string_view base);
// Forgets the local file paths a document from the network may carry: only this program fills
// them, from its own cache.
void strip_local_paths(ChannelResponse& document);
// The same rule for one address.
std::string resolve_service_url(std::string_view value, std::string_view base);

struct RetryPolicy {
  uint32_t limit;                             // retries after the first attempt
  std::chrono::milliseconds first_wait{500};  // doubled before each further retry
};
inline constexpr RetryPolicy kFetchRetries{2};
inline constexpr RetryPolicy kDownloadRetries{3};

// The wait before retry `k` (1-based): first_wait * 2^(k-1), saturating.
std::chrono::milliseconds retry_wait(const RetryPolicy& policy, uint32_t k);

// Runs `attempt` (a callable returning Task<Result<T>>) until it succeeds or `policy.limit`
// retries have failed, printing "请求失败 (尝试 k/L): <failure>，<wait>ms 后重试" before each retry
// and sleeping on `clock` (the task, never the thread). Answers the first success or the last
// failure.
template <class Attempt>
auto retry_with_backoff(RetryPolicy policy, Attempt attempt,
                        runtime::Clock& clock = runtime::steady_clock()) -> decltype(attempt()) {
  for (uint32_t k = 0;; ++k) {
    auto result = co_await attempt();
    if (result || k >= policy.limit) co_return result;
    const auto wait = retry_wait(policy, k + 1);
    output::out("请求失败 (尝试 " + std::to_string(k + 1) + "/" + std::to_string(policy.limit) +
                "): " + result.error() + "，" + std::to_string(wait.count()) + "ms 后重试");
    co_await clock.sleep(wait);
  }
}

// Settings of one fetch: the client's and the retry policy (tests shorten both).
struct FetchOptions {
  std::chrono::milliseconds request_timeout = http::kRequestTimeout;
  std::chrono::milliseconds connect_timeout = http::kConnectTimeout;
  RetryPolicy retry = kFetchRetries;
};

// GETs a feed document with the bearer rule and `kFetchRetries`.
runtime::Task<Result<ChannelResponse>> fetch_json_with_retry(std::string url, std::string token,
                                                             FetchOptions options = {});

}  // namespace zarivo
