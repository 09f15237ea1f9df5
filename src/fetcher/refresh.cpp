#include "fetcher/refresh.h"

#include <sys/stat.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "cache_db/cache_db.h"
#include "common/files.h"
#include "common/folder_lock.h"
#include "common/output.h"
#include "common/text.h"
#include "fetcher/database_access.h"
#include "fetcher/downloads.h"
#include "fetcher/service.h"
#include "model/items_file.h"
#include "model/json_writer.h"
#include "runtime/blocking.h"

namespace zarivo {
namespace {

std::optional<struct stat> file_status(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// Modification time in nanoseconds; a time that cannot be read counts as the epoch.
int64_t modified_ns(const std::filesystem::path& path) {
  const auto info = file_status(path);
  if (!info) return 0;
  return int64_t{info->st_mtim.tv_sec} * 1'000'000'000 + info->st_mtim.tv_nsec;
}

// An entity tag is kept only when it is made of visible ASCII characters and tabs.
std::string usable_etag(const http::HttpResponse& response) {
  const auto tag = response.header("etag");
  if (!tag) return {};
  for (const char c : *tag) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return {};
  }
  return std::string(*tag);
}

struct Source {
  const SourceConfig& config;
  std::string feed_key;         // to_feeds_url(url) + ".json"
  std::string request_address;  // the feed key, joined to the base when it is site-relative
};

Source describe(const SourceConfig& config, const std::string& base) {
  std::string key = to_feeds_url(config.url) + ".json";
  std::string address = key.starts_with('/') ? base + key : key;
  return {config, std::move(key), std::move(address)};
}

struct ChangedFeed {
  std::string body;
  std::string etag;
  ChannelResponse document;  // the body, parsed once
};

// One attempt at a source's feed: nullopt when it is unchanged (304).
runtime::Task<Result<std::optional<ChangedFeed>>> request_feed(const http::HttpClient& client,
                                                               const std::string& address,
                                                               const http::Headers& headers) {
  auto response = co_await client.get(address, headers);
  if (!response) co_return fail("获取 feed 失败 (" + address + "): " + response.error());
  if (response->status == 304) co_return std::optional<ChangedFeed>();
  if (response->status == 401) co_return fail("VIP 频道认证失败 (" + address + ")");
  if (!response->is_success()) {
    co_return fail("feed 返回非 200 状态: " + response->status_text() + " (" + address + ")");
  }
  std::string etag = usable_etag(*response);
  auto body = std::move(*response).text();
  if (!body) co_return fail(body.error());
  // A body that is no feed document (a captive portal's page, say) is never stored: it would
  // replace the last good feed and, with its entity tag kept, empty the source for good.
  auto document = read_channel_response(*body);
  if (!document) co_return fail("解析响应失败 (" + address + "): error decoding response body");
  co_return std::optional<ChangedFeed>(
      ChangedFeed{std::move(*body), std::move(etag), std::move(*document)});
}

// The conditional request of one source and the storage of a changed feed. Answers the parsed
// document when the feed changed, nothing when it did not.
runtime::Task<Result<std::optional<ChannelResponse>>> fetch_feed(
    AppState& state, const Source& source, const std::filesystem::path& data_folder,
    const std::string& token, const PipelineOptions& options) {
  const auto made =
      http::build_http_client(options.feed.request_timeout, options.feed.connect_timeout);
  if (!made) co_return fail("获取 feed 失败 (" + source.request_address + "): " + made.error());
  const http::HttpClient& client = *made;

  // The stored tag is sent only while its feed is still in the cache: a tag without its file
  // would be answered 304 for ever, and the source would show nothing.
  auto stored_tag = co_await runtime::run_blocking([&] {
    return with_database(state.database, [&](CacheDb& db) -> std::string {
      auto tag = get_feed_etag(db, source.config.uuid);
      if (!tag || tag->empty()) return {};
      auto cached = lookup_cached_file(db, source.feed_key, data_folder);
      if (!cached || !file_status(*cached)) return {};
      return *tag;
    });
  });
  if (!stored_tag) co_return fail(stored_tag.error());

  http::Headers headers = bearer_headers(source.request_address, token);
  if (!stored_tag->empty()) headers.emplace_back("If-None-Match", *stored_tag);

  auto attempt = [&] { return request_feed(client, source.request_address, headers); };
  auto result = co_await retry_with_backoff(options.feed.retry, attempt);
  if (!result) co_return fail(result.error());
  if (!*result) co_return std::optional<ChannelResponse>();
  ChangedFeed& feed = **result;

  const std::string local_name = cache_path_for_url(source.request_address, options.now());
  const std::filesystem::path in_folder = std::filesystem::path("cache") / local_name;
  const auto path = data_folder / in_folder;
  // The file, its row and its entity tag change together, under the database's lock: refreshes
  // of one source that overlap store one after the other, so the stored tag is always the one
  // that came with the file beside it. (A tag newer than its file would be answered 304 for ever.)
  // The file is written whole through a temporary file, so that no reader sees it half-written,
  // with the data folder's lock held for the write.
  auto stored = co_await runtime::run_blocking([&]() -> Result<> {
    if (auto made = ensure_parent_dir(path); !made) return made;
    return with_database_do(state.database, [&](CacheDb& db) -> Result<> {
      if (auto written = replace_in_folder(data_folder, in_folder, feed.body); !written)
        return written;
      return record_feed(db, source.request_address, local_name, feed.body.size(),
                         source.config.uuid, feed.etag);
    });
  });
  if (!stored) co_return fail(stored.error());
  output::out("Feed 更新: " + source.config.uuid + " (etag: " + feed.etag + ")");
  co_return std::optional<ChannelResponse>(std::move(feed.document));
}

// Whether a cached feed of an enabled source is newer than "items.json".
Result<bool> any_cached_feed_newer(AppState& state, const std::vector<Source>& sources,
                                   const std::filesystem::path& data_folder) {
  const int64_t items_time = modified_ns(data_folder / "items.json");
  for (const auto& source : sources) {
    auto path = with_database(state.database, [&](CacheDb& db) {
      return lookup_cached_file(db, source.feed_key, data_folder);
    });
    if (!path) return fail(path.error());
    if (*path && file_status(**path) && modified_ns(**path) > items_time) return true;
  }
  return false;
}

// The unified list of `documents` (in source order, items in document order): newest first, the
// first item of each uuid kept. The items are ordered by reference and moved once, into the list.
ItemList merge_documents(std::vector<ChannelResponse>& documents) {
  size_t total = 0;
  for (const auto& document : documents) total += document.items.size();
  std::vector<ChannelItem*> order;
  order.reserve(total);
  for (auto& document : documents) {
    for (auto& item : document.items) order.push_back(&item);
  }
  sort_items_by_publish_time(order);
  std::unordered_set<std::string_view> seen;
  seen.reserve(order.size());
  std::erase_if(order, [&](const ChannelItem* item) {
    return item->uuid && !seen.insert(*item->uuid).second;
  });
  ItemList items;
  items.reserve(order.size());
  for (ChannelItem* item : order) items.push_back(std::move(*item));
  return items;
}

// `fresh` holds, per source, the document this run stored for it; the others are read from the
// cache.
Result<ItemList> rebuild_item_list(AppState& state, const std::vector<Source>& sources,
                                   std::vector<std::optional<ChannelResponse>>& fresh,
                                   const std::filesystem::path& data_folder,
                                   const std::string& base) {
  output::out("Rebuilding unified cache...");
  std::vector<ChannelResponse> documents;
  documents.reserve(sources.size());
  for (size_t s = 0; s < sources.size(); ++s) {
    const Source& source = sources[s];
    auto path = with_database(state.database, [&](CacheDb& db) {
      return lookup_cached_file(db, source.feed_key, data_folder);
    });
    if (!path) return fail(path.error());
    if (!*path || !file_status(**path)) continue;
    std::optional<ChannelResponse> document = std::move(fresh[s]);
    if (!document) {
      auto text = files::read_file(**path);
      if (!text) return fail(text.error());
      if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
      auto read = read_channel_response(*text);
      if (!read) continue;
      document = std::move(*read);
    }
    strip_local_paths(*document);
    resolve_service_urls(*document, base);
    for (auto& item : document->items) {
      if (!item.favicon) item.favicon = document->channel.favicon;
    }
    documents.push_back(std::move(*document));
  }
  ItemList items = merge_documents(documents);

  const auto link = [&](std::string_view url, std::optional<std::string>& local) {
    if (url.empty()) return;
    if (auto found = cached_file_for_url(url, data_folder, state.database)) local = *found;
  };
  for (auto& item : items) {
    link(item.image_url, item.local_image_path);
    link(item.depth_url.value_or(""), item.local_depth_path);
    link(item.favicon.value_or(""), item.local_favicon_path);
  }
  if (auto saved = save_items_file(items, data_folder); !saved) return fail(saved.error());
  return items;
}

uint64_t next_index(uint64_t index, size_t length, bool rebuilt, bool least_shown) {
  const uint64_t last = length == 0 ? 0 : length - 1;
  if (rebuilt && !least_shown) return 0;
  if (index < length) return index;
  return least_shown ? last : 0;
}

}  // namespace

void sort_items_by_publish_time(std::vector<ChannelItem*>& items) {
  if (items.size() < 2) return;
  std::stable_sort(items.begin(), items.end(), [](const ChannelItem* a, const ChannelItem* b) {
    const std::string_view ta = a->publish_time ? std::string_view(*a->publish_time) : "";
    const std::string_view tb = b->publish_time ? std::string_view(*b->publish_time) : "";
    return ta > tb;
  });
}

runtime::Task<Result<ItemList>> refresh_items(host::AppHandle& app, AppState& state,
                                              bool force_rebuild, PipelineOptions options) {
  auto copied = copy_live_config(state);
  if (!copied) co_return fail(copied.error());
  const AppConfig config = std::move(*copied);
  const std::string base = service_base_url(config);
  auto data_folder = app.app_data_dir();
  if (!data_folder) co_return fail(data_folder.error());
  if (!file_status(*data_folder)) {
    std::error_code error;
    std::filesystem::create_directories(*data_folder, error);
    if (error) co_return fail(files::system_error_text(error.value()));
  }

  std::vector<Source> sources;
  for (const auto& source : config.sources) {
    if (source.is_enabled) sources.push_back(describe(source, base));
  }

  uint32_t ok = 0, failed = 0;
  bool changed = false;
  std::vector<std::optional<ChannelResponse>> fresh(sources.size());
  for (size_t s = 0; s < sources.size(); ++s) {
    const Source& source = sources[s];
    if (config.vip_token.empty() &&
        (is_vip_url(source.config.url) || is_vip_url(source.feed_key))) {
      ++ok;
      continue;
    }
    auto fetched = co_await fetch_feed(state, source, *data_folder, config.vip_token, options);
    if (fetched) {
      ++ok;
      changed = changed || fetched->has_value();
      fresh[s] = std::move(*fetched);
    } else {
      ++failed;
      output::out("Failed to fetch source " + source.config.name + ": " + fetched.error());
    }
  }
  if (failed != 0) {
    std::string status;
    json::append_string(status, "[后台] " + std::to_string(ok) + "/" + std::to_string(ok + failed) +
                                    " 个订阅源更新成功");
    (void)app.emit("source-fetch-status", status);
  }

  // What follows reads and writes files and the database, and parses: all of it off the
  // runtime's threads.
  auto built = co_await runtime::run_blocking([&]() -> Result<std::pair<ItemList, bool>> {
    bool rebuild = !file_status(*data_folder / "items.json") || changed || force_rebuild;
    if (!rebuild) {
      auto newer = any_cached_feed_newer(state, sources, *data_folder);
      if (!newer) return fail(newer.error());
      rebuild = *newer;
    }
    if (rebuild) {
      auto rebuilt = rebuild_item_list(state, sources, fresh, *data_folder, base);
      if (!rebuilt) return fail(rebuilt.error());
      return std::pair(std::move(*rebuilt), true);
    }
    output::out("Loading from existing unified cache.");
    auto loaded = load_items_file(*data_folder);
    if (!loaded) return fail(loaded.error());
    return std::pair(std::move(*loaded), false);
  });
  if (!built) co_return fail(built.error());
  ItemList items = std::move(built->first);
  const bool rebuild = built->second;

  const bool least_shown = config.switch_strategy == "least_shown";
  {
    auto live = state.item_list.lock();
    *live = items;
    auto index = state.current_index.lock();
    *index = next_index(*index, items.size(), rebuild, least_shown);
  }

  if (auto emitted = app.emit("data-updated", "\"refresh\""); !emitted) {
    output::out("Failed to emit data-updated in refresh_items: " + emitted.error());
  }
  const auto executor = co_await asio::this_coro::executor;
  if (rebuild && !least_shown) runtime::spawn(executor, set_wallpaper_after_refresh(state));
  runtime::spawn(executor, download_missing_files(app, state, options));
  co_return items;
}

runtime::Task<Result<std::string>> refresh_items_command(host::AppHandle& app, AppState& state,
                                                         bool force_rebuild) {
  auto items = co_await refresh_items(app, state, force_rebuild);
  if (!items) co_return fail(items.error());
  co_return write_item_list(*items);
}

}  // namespace zarivo
