/*
 * Finds and fetches signed updates. check downloads the manifest and compares its version with the
 * running one. When the manifest is newer and lists this platform, it stores that package as a
 * numbered offer. download_and_install looks the offer up by id, rejects a bad key, signature or
 * size before downloading, fetches the package with progress events, checks its minisign
 * signature, and writes it under data_folder/updates. Both tasks hold State through a shared_ptr,
 * so they keep it alive on their own; its mutex guards only the offer counter and list. An id
 * works only while it is among the last 16 offers kept.
 */
#include "updater/updater.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/output.h"
#include "fetcher/http_client.h"
#include "model/json_writer.h"
#include "updater/https_get.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/semver.h"

namespace zarivo::updater {

struct Updater::State {
  struct Offer {
    uint32_t id = 0;
    std::string version;
    PlatformPackage package;
  };
  // Offers older than the last 16 are dropped, and downloading one then fails with the
  // expired-offer message.
  static constexpr size_t kKeptOffers = 16;

  UpdaterSettings settings;
  std::filesystem::path updates_folder;

  std::mutex mutex;  // guards the two below
  uint32_t next_id = 1;
  std::deque<Offer> offers;  // the latest last

  uint32_t keep(std::string version, PlatformPackage package) {
    std::lock_guard lock(mutex);
    const uint32_t id = next_id;
    // Wraps from UINT32_MAX to 1, so 0 never names an offer. With only 16 kept, a reused id cannot
    // meet a live one.
    next_id = next_id == UINT32_MAX ? 1 : next_id + 1;
    offers.push_back(Offer{id, std::move(version), std::move(package)});
    if (offers.size() > kKeptOffers) offers.pop_front();
    return id;
  }

  std::optional<Offer> find(uint32_t id) {
    std::lock_guard lock(mutex);
    const auto found = std::find_if(offers.begin(), offers.end(),
                                    [&](const Offer& offer) { return offer.id == id; });
    if (found == offers.end()) return std::nullopt;
    // Returns a copy, so the caller can use the offer after the lock is released, even if it is
    // evicted meanwhile.
    return *found;
  }
};

namespace {

using State = Updater::State;

HttpsGetOptions transfer_options(const UpdaterSettings& settings) {
  HttpsGetOptions options;
  options.user_agent = settings.user_agent;
  options.connect_timeout = settings.connect_timeout;
  options.ca_file = settings.ca_file;
  return options;
}

// Any 2xx status counts as success.
bool is_success(int status) { return status >= 200 && status <= 299; }

std::string status_failure(int status) {
  return "请求返回非 200 状态: " + http::status_text(status);
}

std::unexpected<std::string> refused(const std::string& why) {
  return fail("更新包签名校验失败: " + why);
}

runtime::Task<Result<std::optional<UpdateOffer>>> check_manifest(std::shared_ptr<State> state) {
  const UpdaterSettings& settings = state->settings;
  // Parsed before any request, so a bad configured version fails without network traffic.
  const auto running = parse_semver(settings.current_version);
  if (!running) co_return fail("当前版本号不是语义化版本: \"" + settings.current_version + "\"");

  HttpsGetOptions options = transfer_options(settings);
  options.timeout = settings.manifest_timeout;
  options.max_body_bytes = settings.max_manifest_bytes;
  const std::string& url = settings.endpoint;
  auto reply = co_await https_get(url, std::move(options));
  if (!reply) co_return fail("获取更新清单失败 (" + url + "): " + reply.error());
  if (!is_success(reply->status)) {
    co_return fail("获取更新清单失败 (" + url + "): " + status_failure(reply->status));
  }
  auto manifest = read_manifest(reply->body);
  if (!manifest) co_return fail(manifest.error());

  // An equal or older version gives no offer. Running 0.4.0 and a manifest of 0.4.0+7 compare
  // equal because build metadata is ignored, and 0.4.0-rc.1 ranks lower than 0.4.0.
  if (compare_precedence(manifest->semver, *running) <= 0) co_return std::nullopt;
  const auto package = manifest->platforms.find(settings.platform);
  // A manifest without this platform is not an error; it just offers nothing.
  if (package == manifest->platforms.end()) co_return std::nullopt;
  // Only the version and package are kept; notes and pub_date go straight back to the caller.
  const uint32_t id = state->keep(manifest->version, package->second);
  co_return UpdateOffer{id, manifest->version, manifest->notes, manifest->pub_date};
}

runtime::Task<Result<PlacedPackage>> download_offer(std::shared_ptr<State> state, uint32_t offer_id,
                                                    ProgressSink sink) {
  const UpdaterSettings& settings = state->settings;
  const auto offer = state->find(offer_id);
  if (!offer) co_return fail("更新已失效，请重新检查更新");
  const PlatformPackage& package = offer->package;

  // Whatever can be refused before the download is.
  const auto key = minisign::read_public_key_setting(settings.public_key);
  // A bad configured key is reported as a key problem, not a signature refusal.
  if (!key) co_return fail("更新公钥无效: " + key.error());
  const auto signature = minisign::read_signature(package.signature);
  if (!signature) co_return refused(signature.error());
  if (auto same_key = minisign::check_key_id(*key, *signature); !same_key) {
    co_return refused(same_key.error());
  }
  // The size the manifest declares is checked against the limit before any bytes are fetched.
  if (package.size > settings.max_package_bytes) {
    co_return fail("更新包大小 " + std::to_string(package.size) + " 字节超过上限 " +
                   std::to_string(settings.max_package_bytes) + " 字节");
  }

  // Events are dropped when no sink was given.
  auto report = [sink](DownloadEvent event) {
    if (sink) sink(event);
  };
  HttpsGetOptions options = transfer_options(settings);
  options.stall_timeout = settings.stall_timeout;
  // The body is capped at the declared size.
  options.max_body_bytes = package.size;
  BodyObserver observer{[report](std::optional<uint64_t> length) {
                          report({DownloadEvent::Kind::started, length, 0});
                        },
                        [report](size_t length) {
                          report({DownloadEvent::Kind::progress, std::nullopt, length});
                        }};
  auto reply = co_await https_get(package.url, std::move(options), std::move(observer));
  if (!reply) co_return fail("下载更新失败 (" + package.url + "): " + reply.error());
  if (!is_success(reply->status)) {
    co_return fail("下载更新失败 (" + package.url + "): " + status_failure(reply->status));
  }
  // The exact-size check also catches short bodies: declared 1000 and received 900 fails.
  if (reply->body.size() != package.size) {
    co_return fail("更新包不完整: 收到 " + std::to_string(reply->body.size()) + " 字节，清单写明 " +
                   std::to_string(package.size) + " 字节");
  }
  // Finished is reported before signature verification, so it does not mean the package was
  // accepted.
  report({DownloadEvent::Kind::finished, std::nullopt, 0});

  // Checks the key id again, then the file signature, then the trusted comment's signature.
  if (auto verified = minisign::verify(*key, *signature, reply->body); !verified) {
    co_return refused(verified.error());
  }
  std::error_code error;
  std::filesystem::create_directories(state->updates_folder, error);
  if (error) co_return fail("保存更新包失败: " + error.message());
  // With version 0.4.0, platform linux-x86_64 and URL ".../pkg.tar.gz?x=1", the file is
  // "zarivo-0.4.0-linux-x86_64.tar.gz".
  const auto target =
      state->updates_folder / package_file_name(offer->version, settings.platform, package.url);
  if (auto placed = files::replace_file(target, reply->body); !placed) {
    co_return fail("保存更新包失败: " + placed.error());
  }
  output::out("[更新] v" + offer->version + " 已下载并通过签名校验: " + target.string());
  co_return PlacedPackage{target, offer->version};
}

bool is_alphanumeric(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// The last extension of a file name, with a ".tar" before it: ".exe", ".tar.gz"; empty when it is
// not a short run of letters and digits.
std::string_view extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A name with no dot or only a leading one, like ".bashrc", gets no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = name.substr(dot);
  // The limit of 12 includes the dot; "a.b-c" fails the letter-and-digit test and gives no
  // extension.
  if (extension.size() > 12 || !is_alphanumeric(extension.substr(1))) return {};
  const std::string_view stem = name.substr(0, dot);
  // "pkg.tar.gz" gives ".tar.gz"; ".tar.gz" gives only ".gz" because its stem ".tar" is not longer
  // than 4.
  if (stem.size() > 4 && stem.ends_with(".tar")) return name.substr(dot - 4);
  return extension;
}

}  // namespace

Updater::Updater(UpdaterSettings settings, std::filesystem::path data_folder)
    : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  // Packages go in an "updates" folder under the data folder, created at download time.
  state_->updates_folder = std::move(data_folder) / "updates";
}

const UpdaterSettings& Updater::settings() const { return state_->settings; }

std::filesystem::path Updater::updates_folder() const { return state_->updates_folder; }

runtime::Task<Result<std::optional<UpdateOffer>>> Updater::check() const {
  return check_manifest(state_);
}

runtime::Task<Result<PlacedPackage>> Updater::download_and_install(uint32_t offer_id,
                                                                   ProgressSink sink) const {
  return download_offer(state_, offer_id, std::move(sink));
}

std::string offer_reply_json(const std::optional<UpdateOffer>& offer) {
  std::string out;
  json::Writer writer(out);
  if (!offer) {
    writer.null();
    return out;
  }
  // Writes null when there is no offer, otherwise id, version and notes under "body" (null when
  // absent); pub_date is not written.
  writer.begin_object()
      .key("id")
      .uint(offer->id)
      .key("version")
      .str(offer->version)
      .key("body")
      .optional_str(offer->notes)
      .end_object();
  return out;
}

// Started carries {"contentLength": n or null}, Progress carries {"chunkLength": n}, and Finished
// has no "data".
std::string progress_message_json(const DownloadEvent& event) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object().key("event");
  switch (event.kind) {
    case DownloadEvent::Kind::started:
      writer.str("Started").key("data").begin_object().key("contentLength");
      if (event.content_length) {
        writer.uint(*event.content_length);
      } else {
        writer.null();
      }
      writer.end_object();
      break;
    case DownloadEvent::Kind::progress:
      writer.str("Progress").key("data").begin_object().key("chunkLength").uint(event.chunk_length);
      writer.end_object();
      break;
    case DownloadEvent::Kind::finished:
      writer.str("Finished");
      break;
  }
  writer.end_object();
  return out;
}

std::string package_file_name(std::string_view version, std::string_view platform,
                              std::string_view url) {
  // Query and fragment are cut before the last path segment is taken.
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  // Without a '/', npos + 1 wraps to 0 and the whole path is the segment. A URL ending in '/'
  // gives an empty segment and no extension.
  const std::string_view segment = path.substr(path.rfind('/') + 1);
  return "zarivo-" + std::string(version) + "-" + std::string(platform) +
         std::string(extension_of(segment));
}

}  // namespace zarivo::updater
