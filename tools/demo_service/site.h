#pragma once
// The maker's site as the demo serves it: the about manifest and its Markdown pages, the update
// manifest, and a small page for each news story.

#include <string>
#include <string_view>
#include <vector>

#include "demo_service/content.h"

namespace zarivo::demo {

inline constexpr std::string_view kAboutFolder = "/client/desktop/about";
inline constexpr std::string_view kUpdateManifestPath = "/client/desktop/update.json";

struct SitePage {
  std::string path;
  std::string body;
  std::string content_type;
};

// "about.json" and every page it names, for a site at `site_url`.
std::vector<SitePage> about_pages(std::string_view site_url);

// The update manifest. See site.cpp: for now it offers no update.
std::string update_manifest();

// A plain HTML page with the story's title and text.
std::string news_page(const Story& story);

}  // namespace zarivo::demo
