/*
 * Runs the demo publishing service. start() draws a random account, starts the update site and a
 * picture service, registers the catalogue and about pages, and then routes every other path to
 * answer(). For pictures, answer() refuses items the timeline has not published yet, serves bytes
 * held by keep(), or makes the bytes and holds them. The held files are shared by the picture
 * service's request threads under files_mutex_, and at most kKeptFiles are kept, the oldest
 * dropped first.
 */
#include "demo_service/demo_service.h"

#include <openssl/rand.h>

#include "common/output.h"
#include "demo_service/pictures.h"
#include "demo_service/site.h"

namespace zarivo::demo {
namespace {

using picture_service::Document;
using picture_service::Listener;

// Upper bound on held files; each new file beyond it evicts the earliest one kept.
constexpr size_t kKeptFiles = 160;  // some 100 MB at most

// `count` random decimal digits, the first one from `first_digits`.
Result<std::string> random_digits(size_t count, std::string_view first_digits) {
  // One random byte per digit. first_digits must not be empty, since its size is used as a
  // modulus.
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail("demo service: no random numbers");
  }
  std::string digits;
  for (size_t i = 0; i < count; ++i) {
    // The first digit is drawn from first_digits and the rest from 0 to 9. With "123456789", the
    // client id never starts with 0.
    digits += i == 0 ? first_digits[bytes[i] % first_digits.size()] : char('0' + bytes[i] % 10);
  }
  return digits;
}

// Makes a 64-character lowercase hex token from 32 random bytes, high nibble first; byte 0xA7
// becomes "a7".
Result<std::string> random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("demo service: no random numbers");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  return token;
}

std::string_view image_type(ImageFormat format) {
  // Any format other than webp is labelled PNG.
  return format == ImageFormat::webp ? "image/webp" : "image/png";
}

}  // namespace

DemoService::DemoService(WallClock clock, Timeline timeline, DemoAccount account)
    : clock_(std::move(clock)), timeline_(timeline), account_(std::move(account)) {}

Result<std::unique_ptr<DemoService>> DemoService::start(DemoOptions options) {
  // Checked first, so a zero or negative interval starts nothing.
  if (options.new_item_interval.count() <= 0) {
    return fail("demo service: the new-item interval must be positive");
  }
  WallClock clock =
      options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); };
  auto client_id = random_digits(8, "123456789");
  auto phone = random_digits(10, "3456789");
  auto token = random_token();
  // A failure of any of the three draws gives the same single error.
  if (!client_id || !phone || !token) return fail("demo service: no random numbers");
  // The timeline starts at the clock's reading here, and the catalogue's ETag is built from that
  // same start time.
  const Timeline timeline{clock(), options.new_item_interval};
  std::unique_ptr<DemoService> demo(
      new DemoService(std::move(clock), timeline, {*client_id, "1" + *phone}));

  auto release = read_update_release(options.update_folder, ZARIVO_DEMO_UPDATE_VERSION);
  if (!release) return fail("demo service: " + release.error());
  auto update_site = UpdateSite::start(std::move(*release), options.ca_file);
  if (!update_site) return fail("demo service: " + update_site.error());
  demo->update_site_ = std::move(*update_site);

  picture_service::PictureService::Options listening;
  listening.keep_alive = std::chrono::seconds(5);
  listening.threads_per_listener = 8;
  listening.log_requests = false;
  auto service = picture_service::PictureService::start(listening);
  if (!service) return fail(service.error());
  demo->service_ = std::move(*service);
  picture_service::PictureService& served = *demo->service_;
  served.add_account(demo->account_.client_id, demo->account_.phone, *token);
  const auto started =
      std::chrono::duration_cast<std::chrono::seconds>(timeline.start.time_since_epoch());
  // The ETag carries the start's seconds since the epoch; a start 1000 seconds after the epoch
  // gives "catalogue-1000".
  served.set_document("/feeds/thumb.json", write_catalogue(make_catalogue()),
                      "\"catalogue-" + std::to_string(started.count()) + "\"");
  // The about pages are given the site URL, which site_url() reads from service_, so this step
  // must follow setting service_.
  for (SitePage& page : about_pages(demo->site_url())) {
    served.set_document(std::move(page.path), std::move(page.body), {},
                        std::move(page.content_type));
  }
  // The source keeps a raw pointer to this object; the unique_ptr keeps the object at the same
  // address after start returns.
  served.set_document_source(
      [self = demo.get()](std::string_view path) { return self->answer(path); });
  return demo;
}

std::string DemoService::cdn_endpoint() const { return service_->base_url(Listener::cdn); }
std::string DemoService::direct_endpoint() const { return service_->base_url(Listener::direct); }
std::string DemoService::site_url() const { return service_->base_url(Listener::other); }

std::vector<std::string> DemoService::settings_lines() const {
  std::vector<std::string> lines = {"ZARIVO_CDN_ENDPOINT=" + cdn_endpoint(),
                                    "ZARIVO_DIRECT_ENDPOINT=" + direct_endpoint(),
                                    "ZARIVO_SITE_URL=" + site_url()};
  // The update site's own settings come between the endpoint lines and the account lines.
  for (std::string& line : update_site_->settings_lines()) lines.push_back(std::move(line));
  lines.push_back("ZARIVO_DEMO_CLIENT_ID=" + account_.client_id);
  lines.push_back("ZARIVO_DEMO_PHONE=" + account_.phone);
  return lines;
}

// Returns nullopt for unknown paths, unpublished items and failed picture making. News pages do
// not read the clock; feeds are rebuilt from the clock on every request.
std::optional<Document> DemoService::answer(std::string_view path) {
  const std::optional<Route> route = parse_route(path);
  if (!route) return std::nullopt;
  if (route->kind == Route::Kind::news) {
    return Document{news_page(*route->story), "text/html; charset=utf-8", {}};
  }
  const TimePoint now = clock_();
  const Channel& channel = *route->channel;
  if (route->kind == Route::Kind::feed) {
    return Document{write_feed(make_feed(channel, timeline_, now)), "application/json",
                    feed_etag(channel, timeline_, now)};
  }
  const bool icon = route->kind == Route::Kind::icon;
  // Icons are always served. For an item, if published(now) returns 12, then item 12 and above are
  // refused until the timeline reaches them.
  if (!icon && route->number >= timeline_.published(now)) return std::nullopt;
  const std::string type = icon ? "image/png" : std::string(image_type(route->format));
  // Looked up by the exact request path before anything is made.
  if (auto bytes = kept(path)) return Document{std::move(*bytes), type, {}};

  Result<std::string> made;
  if (icon) {
    made = icon_file(channel);
  } else if (route->kind == Route::Kind::thumb) {
    made = thumb_file(channel, route->number);
  } else if (auto files = item_files(channel, route->number, route->format)) {
    // Both are kept: a client that takes the picture mostly asks for the depth map next.
    made = route->kind == Route::Kind::depth ? files->depth : files->picture;
    // One build gives both files, each held under the path that picture_path or depth_path
    // returns.
    keep(picture_path(channel, route->number), std::move(files->picture));
    keep(depth_path(channel, route->number), std::move(files->depth));
  } else {
    made = fail(files.error());
  }
  // Failures are logged with the request path and answered as if the path did not exist.
  if (!made) {
    output::err("zarivo-demo-service: " + std::string(path) + ": " + made.error());
    return std::nullopt;
  }
  // Icons and thumbnails are held under the request path; item files were already held above.
  if (icon || route->kind == Route::Kind::thumb) keep(std::string(path), *made);
  return Document{std::move(*made), type, {}};
}

// Two requests for a file not made yet may both make it; the files are the same.
std::optional<std::string> DemoService::kept(std::string_view path) {
  // The bytes are copied out under the lock, so a later eviction cannot touch what the caller got
  // back.
  std::lock_guard lock(files_mutex_);
  auto found = files_.find(path);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

void DemoService::keep(std::string path, std::string bytes) {
  std::lock_guard lock(files_mutex_);
  // If the path is already held, the first bytes stay and the order is left alone, so eviction
  // follows first insertion, not latest use.
  if (!files_.emplace(path, std::move(bytes)).second) return;
  files_order_.push_back(std::move(path));
  // With 160 files held, the 161st insertion evicts the earliest path still recorded.
  while (files_order_.size() > kKeptFiles) {
    files_.erase(files_order_.front());
    files_order_.pop_front();
  }
}

}  // namespace zarivo::demo
