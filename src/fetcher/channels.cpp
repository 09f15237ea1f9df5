/*
 * Implements the channel commands on top of the live configuration. Each fetch copies the
 * configuration, derives the service base from it and joins relative addresses to that base once
 * the document is read. preview_source and get_channel_info share fetch_feed, which uses
 * fetch_json_with_retry with the VIP token. The catalogue builds its own client and passes a
 * request-and-parse attempt to retry_with_backoff.
 */
#include "fetcher/channels.h"

#include <utility>

#include "common/output.h"
#include "model/catalogue.h"
#include "model/channel_response.h"
#include "wallpaper/wallpaper.h"

namespace zarivo {
namespace {

// The feed document at the page's address, made absolute against the service base.
runtime::Task<Result<ChannelResponse>> fetch_feed(AppState& state, std::string url,
                                                  FetchOptions options) {
  // The base and the token come from one copy, so they stay consistent even if the configuration
  // changes during the fetch.
  auto config = copy_live_config(state);
  if (!config) co_return fail(config.error());
  const std::string base = service_base_url(*config);
  auto document =
      co_await fetch_json_with_retry(resolve_service_url(url, base), config->vip_token, options);
  // Only a document that was fetched and read is rewritten; an error passes through unchanged.
  if (document) {
    strip_local_paths(*document);
    resolve_service_urls(*document, base);
  }
  co_return document;
}

}  // namespace

runtime::Task<Result<std::string>> fetch_discover_channels(AppState& state, FetchOptions options) {
  auto config = copy_live_config(state);
  if (!config) co_return fail(config.error());
  const std::string base = service_base_url(*config);
  const std::string url = base + "/feeds/thumb.json";
  const auto made = http::build_http_client(options.request_timeout, options.connect_timeout);
  if (!made) co_return fail("获取 thumb feed 失败: " + made.error());
  const http::HttpClient& client = *made;

  // One attempt: a new request each time.
  auto attempt = [&]() -> runtime::Task<Result<ThumbFeedResponse>> {
    auto response = co_await client.get(url);
    if (!response) co_return fail("获取 thumb feed 失败: " + response.error());
    if (!response->is_success()) {
      co_return fail("thumb feed 返回非 200: " + response->status_text());
    }
    auto body = std::move(*response).bytes();
    if (!body) co_return fail("解析 thumb feed 失败: " + body.error());
    auto catalogue = read_thumb_feed_response(*body);
    if (!catalogue) co_return fail("解析 thumb feed 失败: error decoding response body");
    co_return catalogue;
  };
  auto fetched = co_await retry_with_backoff(options.retry, attempt);
  if (!fetched) co_return fail(fetched.error());
  resolve_service_urls(fetched->groups, base);
  co_return write_thumb_groups(fetched->groups);
}

runtime::Task<Result<std::string>> preview_source(AppState& state, std::string url,
                                                  FetchOptions options) {
  auto document = co_await fetch_feed(state, std::move(url), options);
  if (!document) co_return fail(document.error());
  // resize keeps the first three items in feed order; a shorter feed passes whole.
  if (document->items.size() > 3) document->items.resize(3);
  co_return write_item_list(document->items);
}

runtime::Task<Result<std::string>> get_channel_info(AppState& state, std::string url,
                                                    FetchOptions options) {
  auto document = co_await fetch_feed(state, std::move(url), options);
  if (!document) co_return fail(document.error());
  co_return write_channel_info(document->channel);
}

Result<std::string> set_current_index(host::AppHandle& app, AppState& state, uint64_t index) {
  {
    // The item-list lock is held while the index is checked and set, so the bound is checked
    // against the same list. Both locks are released at the end of the block, before set_wallpaper
    // is called.
    auto items = state.item_list.lock();
    if (items.poisoned()) return fail(std::string(kPoisonedLockText));
    if (index >= items->size()) return fail("Index out of bounds");
    auto current = state.current_index.lock();
    if (current.poisoned()) return fail(std::string(kPoisonedLockText));
    *current = index;
  }
  if (auto set = set_wallpaper(state); !set) return fail(set.error());
  // A failed emit is only logged; the command still answers null because the wallpaper has already
  // changed.
  if (auto emitted = app.emit("data-updated", "\"refresh\""); !emitted) {
    output::out("Failed to emit data-updated: " + emitted.error());
  }
  return std::string("null");
}

}  // namespace zarivo
