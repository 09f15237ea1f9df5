#pragma once
// The maker's site as the demo serves it: the about manifest and its Markdown pages, the update
// manifest, and a small page for each news story.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "demo_service/content.h"

namespace zarivo::demo {

inline constexpr std::string_view kAboutFolder = "/client/desktop/about";
inline constexpr std::string_view kUpdateManifestPath = "/client/desktop/update.json";
inline constexpr std::string_view kDownloadsFolder = "/downloads";

struct SitePage {
  std::string path;
  std::string body;
  std::string content_type;
};

// "about.json" and every page it names, for a site at `site_url`.
std::vector<SitePage> about_pages(std::string_view site_url);

// One platform's package of an update.
struct UpdatePackage {
  std::string platform;   // "linux-x86_64", "windows-x86_64", …
  std::string file_name;  // served at kDownloadsFolder + "/" + file_name
  uint64_t size = 0;
  std::string signature;  // the whole text of its minisign signature file
};

// The update manifest offering `version` with its release notes, publication date and
// `packages`, downloaded from `origin` ("https://127.0.0.1:<port>").
std::string update_manifest(std::string_view version, const std::vector<UpdatePackage>& packages,
                            std::string_view origin);

// A plain HTML page with the story's title and text.
std::string news_page(const Story& story);

}  // namespace zarivo::demo
