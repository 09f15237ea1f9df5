/*
 * Serves the about page's tab list and Markdown pages from the local copies under the data
 * folder's "about" folder, or from the built-in manifest and text. Each answer spawns a background
 * refresh of the same file from the site. fetch_text folds a failed request and a non-2xx status
 * into one "not answered" case. store_if_changed writes on a blocking thread and reports whether
 * the bytes differed, and only a change leads to an event for the pages.
 */
#include "fetcher/about.h"

#include <asio/this_coro.hpp>
#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "common/folder_lock.h"
#include "common/output.h"
#include "common/text.h"
#include "fetcher/http_client.h"
#include "fetcher/service.h"
#include "fetcher/url.h"
#include "model/json_writer.h"
#include "runtime/blocking.h"

namespace zarivo {
namespace {

// The community chat group named in the built-in text.
constexpr std::string_view kCommunityGroup = "000000000";

std::filesystem::path about_folder(const std::filesystem::path& data_folder) {
  return data_folder / "about";
}

// The site's host, for the link text (the address as it stands when it does not read).
std::string domain_of(const std::string& site) {
  auto origin = url::origin_of(site);
  return origin ? origin->host : site;
}

// store_about_copy off the runtime's threads, in the app's data folder.
runtime::Task<bool> store_if_changed(host::AppHandle& app, const std::string& name,
                                     std::string_view text) {
  auto data_folder = app.app_data_dir();
  // Without a data folder nothing is stored and the refresh reports no change, so no event is
  // emitted.
  if (!data_folder) co_return false;
  co_return co_await runtime::run_blocking(
      [&] { return store_about_copy(*data_folder, name, text); });
}

// What a GET of the site brought: `answered` is false when the request failed or the status was
// not 2xx; `text` is empty when the body could not be read.
struct Fetched {
  bool answered = false;
  std::optional<std::string> text;
};

runtime::Task<Fetched> fetch_text(const std::string& url) {
  const auto client = http::build_http_client(http::kRequestTimeout);
  if (!client) co_return Fetched{};  // like a request that failed
  auto response = co_await client->get(url);
  if (!response || !response->is_success()) co_return Fetched{};
  auto text = response->text();
  // A 2xx whose body cannot be read as text counts as answered but has no text, so the refreshers
  // stop without logging a failure.
  if (!text) co_return Fetched{true, std::nullopt};
  co_return Fetched{true, std::move(*text)};
}

}  // namespace

std::vector<AboutTab> default_about_manifest() { return {AboutTab{"关于", "about.md"}}; }

std::string builtin_about_text() {
  const std::string site = service_endpoints().site;
  std::string text = "# zarivo\n\n";
  text += "AI 壁纸桌面客户端，实时画出新闻热点壁纸，让桌面每一刻都充满新意。\n\n";
  text += "- 官网：[";
  text += domain_of(site);
  text += "](";
  text += site;
  text += ")\n- QQ交流群：`";
  text += kCommunityGroup;
  text += "`\n- 验证问题答案：`";
  text += site;
  text += "`";
  return text;
}

bool store_about_copy(const std::filesystem::path& data_folder, const std::string& name,
                      std::string_view text) {
  const std::filesystem::path relative = std::filesystem::path("about") / name;
  // Comparing with the existing copy first makes a repeat fetch of identical text return false. A
  // copy that cannot be read counts as different and is rewritten.
  if (auto local = files::read_file(data_folder / relative); local && *local == text) return false;
  std::error_code ignored;
  // A failure to create the folder is not reported here; the outcome rests only on
  // replace_in_folder's result.
  std::filesystem::create_directories(about_folder(data_folder), ignored);
  return replace_in_folder(data_folder, relative, text).has_value();
}

std::string about_base_url() { return service_endpoints().site + "/client/desktop/about"; }

bool is_plain_file_name(std::string_view name) {
  // The explicit length 4 keeps the NUL inside the set. A string_view built from the literal alone
  // would stop at the NUL and never reject it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

runtime::Task<Result<std::string>> get_about_manifest(host::AppHandle& app) {
  auto data_folder = app.app_data_dir();
  if (!data_folder) co_return fail(data_folder.error());
  std::vector<AboutTab> tabs = default_about_manifest();
  if (auto text = files::read_file(about_folder(*data_folder) / "about.json")) {
    // A local manifest that does not parse leaves the default tabs in place instead of failing the
    // command.
    if (auto local = read_about_manifest(*text)) tabs = std::move(*local);
  }
  const runtime::Executor executor = co_await asio::this_coro::executor;
  // The refresh is spawned on the current executor and not awaited, so the reply uses the tabs
  // read above even if the refresh replaces the copy later.
  runtime::spawn(executor, refresh_about_manifest(app));
  co_return write_about_manifest(tabs);
}

runtime::Task<Result<std::string>> get_about_content(host::AppHandle& app, std::string filename) {
  auto data_folder = app.app_data_dir();
  if (!data_folder) co_return fail(data_folder.error());
  std::string text;
  if (is_plain_file_name(filename)) {
    // A copy that is not UTF-8 counts as unreadable.
    if (auto local = files::read_file(about_folder(*data_folder) / filename);
        local && text::is_valid_utf8(*local)) {
      text = std::move(*local);
    } else if (filename == "about.md") {
      text = builtin_about_text();
    }
    const runtime::Executor executor = co_await asio::this_coro::executor;
    // The refresh starts even when a local copy was served, so an existing page is still compared
    // with the site's version.
    runtime::spawn(executor, refresh_about_content(app, filename));
  }
  std::string reply;
  json::append_string(reply, text);
  co_return reply;
}

runtime::Task<void> refresh_about_manifest(host::AppHandle& app) {
  const Fetched fetched = co_await fetch_text(about_base_url() + "/about.json");
  if (!fetched.answered) {
    output::out("[About] 拉取远程清单失败，使用本地缓存");
    co_return;
  }
  if (!fetched.text) co_return;
  auto tabs = read_about_manifest(*fetched.text);
  // The manifest is parsed before it is stored, so a body that does not read as a manifest never
  // replaces the local copy.
  if (!tabs) co_return;
  if (!co_await store_if_changed(app, "about.json", *fetched.text)) co_return;
  output::out("[About] 远程清单已更新，" + std::to_string(tabs->size()) + " 个 tab");
  (void)app.emit("about-manifest-updated", "null");
}

runtime::Task<void> refresh_about_content(host::AppHandle& app, std::string filename) {
  // The name is checked again because it becomes both part of the request address and a path
  // inside the about folder.
  if (!is_plain_file_name(filename)) co_return;
  const Fetched fetched = co_await fetch_text(about_base_url() + "/" + url::path_segment(filename));
  if (!fetched.answered) {
    output::out("[About] 拉取远程内容失败: " + filename);
    co_return;
  }
  if (!fetched.text) co_return;
  if (!co_await store_if_changed(app, filename, *fetched.text)) co_return;
  output::out("[About] 远程内容已更新: " + filename);
  std::string payload;
  // The event payload is the file name encoded as a JSON string.
  json::append_string(payload, filename);
  (void)app.emit("about-content-updated", payload);
}

}  // namespace zarivo
