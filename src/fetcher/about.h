#pragma once
// The about page's tabs and Markdown pages, published on the maker's site under
// "<site>/client/desktop/about". The commands answer at once from the local copies in the data
// folder's "about" folder (or the built-in manifest and text) and start a background refresh from
// the site, which stores and announces a copy only when it differs from the local one, so that
// the page's answer to the announcement does not set off the next announcement.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "model/catalogue.h"
#include "platform/host/app_handle.h"
#include "runtime/runtime.h"

namespace zarivo {

// One tab "关于" showing "about.md".
std::vector<AboutTab> default_about_manifest();
// The text of "about.md" before any copy was fetched: the product, the maker's site (the
// `site` of `service_endpoints()`) and the community group.
std::string builtin_about_text();
// "<site>/client/desktop/about".
std::string about_base_url();

// A name the about folder may hold: not empty, no '/', '\\', ':' or NUL, neither "." nor "..".
bool is_plain_file_name(std::string_view name);

// The tab list (JSON array); starts `refresh_about_manifest` without waiting for it. Fails only
// when the data folder cannot be resolved.
runtime::Task<Result<std::string>> get_about_manifest(host::AppHandle& app);

// The page's Markdown text (a JSON string; empty for a name that is not plain, which is neither
// read nor fetched). A local copy that cannot be read or is not UTF-8 gives the built-in text for
// "about.md" and the empty text for any other page. Starts `refresh_about_content` without waiting
// for it. Fails only when the data folder cannot be resolved.
runtime::Task<Result<std::string>> get_about_content(host::AppHandle& app, std::string filename);

// Stores `text` as the local copy `name` (a plain file name) in the about folder of
// `data_folder` unless the copy already holds exactly it; answers whether the copy changed. The
// copy is replaced whole under the data folder's lock (replace_in_folder), so a reader, another
// refresh of the same page or another process never sees it half-written, and it takes turns with
// the folder's other saves. Blocks: call it off the runtime's threads.
bool store_about_copy(const std::filesystem::path& data_folder, const std::string& name,
                      std::string_view text);

// Background refreshes: fetch, store (`store_about_copy`) and announce ("about-manifest-
// updated" with null, "about-content-updated" with the file name) when the copy changed.
// `app` must outlive them.
runtime::Task<void> refresh_about_manifest(host::AppHandle& app);
runtime::Task<void> refresh_about_content(host::AppHandle& app, std::string filename);

}  // namespace zarivo
