#pragma once
// The demo picture service: the fake service's three listeners on 127.0.0.1 (the content-delivery
// endpoint, the direct endpoint and the maker's site) serving the demo's catalogue, feeds that
// gain an item every `new_item_interval`, pictures and depth maps drawn on first request (and
// kept for later ones), channel icons, news pages, the about pages, and the login and token check
// for one demo account made up at start; and beside them the update site, over HTTPS on a port
// of its own, with the update manifest and the update made at build time.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "demo_service/feeds.h"
#include "demo_service/update_site.h"
#include "picture_service/picture_service.h"

namespace zarivo::demo {

using WallClock = std::function<TimePoint()>;

struct DemoOptions {
  std::chrono::seconds new_item_interval{180};
  WallClock clock;  // empty: the system clock; called on the listeners' threads
  // The update site's certificate authority is written here; empty: a private temporary folder.
  std::filesystem::path ca_file;
  std::filesystem::path update_folder = built_update_folder();
};

struct DemoAccount {
  std::string client_id;
  std::string phone;
};

class DemoService {
 public:
  static Result<std::unique_ptr<DemoService>> start(DemoOptions options = {});

  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  std::string cdn_endpoint() const;
  std::string direct_endpoint() const;
  std::string site_url() const;
  const DemoAccount& account() const { return account_; }
  const UpdateSite& update_site() const { return *update_site_; }

  // Shell-readable lines "NAME=value": ZARIVO_CDN_ENDPOINT, ZARIVO_DIRECT_ENDPOINT and
  // ZARIVO_SITE_URL, the update site's ZARIVO_UPDATE_ENDPOINT, ZARIVO_UPDATE_PUBKEY and
  // ZARIVO_UPDATE_CA_FILE, then ZARIVO_DEMO_CLIENT_ID and ZARIVO_DEMO_PHONE of the demo account.
  std::vector<std::string> settings_lines() const;

 private:
  DemoService(WallClock clock, Timeline timeline, DemoAccount account);
  std::optional<picture_service::Document> answer(std::string_view path);
  // Files are made on first request and kept, the oldest dropped first once there are many.
  std::optional<std::string> kept(std::string_view path);
  void keep(std::string path, std::string bytes);

  WallClock clock_;
  Timeline timeline_;
  DemoAccount account_;
  std::mutex files_mutex_;
  std::map<std::string, std::string, std::less<>> files_;  // by path
  std::deque<std::string> files_order_;                    // oldest first
  std::unique_ptr<UpdateSite> update_site_;
  std::unique_ptr<picture_service::PictureService> service_;  // last: stops first
};

}  // namespace zarivo::demo
