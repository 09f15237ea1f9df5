/*
 * Builds the AppContext: identity, a four-entry window table, the pages, the asset scope, the
 * allowed framework operations and URL schemes, the updater settings and the icon. Only the
 * updater's endpoint and key read the environment, through setting.
 */
#include "platform/host/app_context.h"

#include <cstdlib>

#include "depth/depth_mesh.h"
#include "version/app_version.h"

namespace zarivo::host {

namespace {

// The update manifest on the maker's site.
constexpr const char* kUpdaterEndpoint = "https://zarivo.app/client/desktop/update.json";
// Base64 of the minisign public-key file whose secret key signs the update packages.
constexpr const char* kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREI2NDJCNTgzMzg2RkI0OQpSV1JKKzRZeldDdGsyMn"
    "lDdjhyTVc1WlRTQ3JpVWtwbm1NWUhEM2VmYWRnVjNJRC9ySWQ0ajhaMwo=";

// The environment's value of `variable` when it is set and not empty, else `fallback`.
std::string setting(const char* variable, const char* fallback) {
  // getenv returns null when the variable is unset. An empty value also falls back, so exporting
  // an empty variable cannot blank the endpoint or the key.
  const char* value = std::getenv(variable);
  return std::string(value != nullptr && *value != '\0' ? value : fallback);
}

std::vector<WindowConfig> window_table() {
  // Windows are created in table order. Fields not named in each initializer keep WindowConfig's
  // defaults.
  std::vector<WindowConfig> windows(4);
  // The main window starts hidden, with decorations, resizing and the taskbar entry at their
  // defaults.
  windows[0] = {.label = "main",
                .page = "index.html",
                .title = "zarivo",
                .width = 1000,
                .height = 750,
                .visible = false};
  windows[1] = {.label = "widget-news",
                .page = "news.html",
                .title = "News Widget",
                .width = 600,
                .height = 400,
                .decorations = false,
                .transparent = true,
                .resizable = false,
                .skip_taskbar = true,
                .shadow = false};
  windows[2] = {.label = "widget-controller",
                .page = "controller.html",
                .title = "Controller Widget",
                .width = 350,
                .height = 1000,
                .decorations = false,
                .transparent = true,
                .resizable = false,
                .skip_taskbar = true,
                .shadow = false};
  // The depth widget starts hidden and, unlike the other two widgets, is neither transparent nor
  // fixed in size. Its page gets accelerated compositing.
  windows[3] = {.label = "widget-depth",
                .page = "depth.html",
                .title = "Depth Widget",
                .width = 1920,
                .height = 1080,
                .visible = false,
                .decorations = false,
                .skip_taskbar = true,
                .shadow = false,
                .accelerated = true};
  return windows;
}

}  // namespace

AppContext build_app_context(const EmbeddedPages& pages) {
  AppContext context;
  context.identity = {.product_name = "zarivo",
                      .version = std::string(app_version()),
                      .identifier = "com.zarivo.app",
                      .package_name = "zarivo",
                      .package_authors = "zarivo",
                      .description = "zarivo - AI壁纸桌面客户端"};
  context.windows = window_table();
  context.pages = pages;
  // The depth mesh file in the temporary folder is the only exact-path asset outside the data
  // folder.
  context.asset_files = {depth::default_temp_dir() / "depth_mesh.bin"};
  // The grant lists every label of the window table; a window added there also needs its label
  // here.
  context.access.windows = {"main", "widget-news", "widget-controller", "widget-depth"};
  // What the pages' bridge calls; everything else with a dot in its name is refused, among it
  // always-on-top, focus, cursor-event passing, decorations, opening a local path and the process
  // operations.
  context.access.operations = {
      "app.version",           "window.show",         "window.hide",
      "window.start_dragging", "window.set_position", "window.set_size",
      "window.outer_position", "window.outer_size",   "window.set_pulse",
      "autostart.is_enabled",  "autostart.enable",    "autostart.disable",
      "opener.open_url",       "updater.check",       "updater.download_and_install"};
  context.access.url_schemes = {"http", "https", "mailto", "tel"};
  // The updater gets exactly one endpoint.
  context.updater.endpoints = {setting("ZARIVO_UPDATE_ENDPOINT", kUpdaterEndpoint)};
  context.updater.public_key = setting("ZARIVO_UPDATE_PUBKEY", kUpdaterPublicKey);
  // The icon buffer copied below should hold 32 × 32 × 4 = 4096 RGBA bytes to match these
  // dimensions.
  context.icon_width = 32;
  context.icon_height = 32;
  context.icon_rgba.assign(pages.window_icon_rgba.begin(), pages.window_icon_rgba.end());
  return context;
}

}  // namespace zarivo::host
