#pragma once
// The application configuration compiled into the program: identity, the four windows, the
// embedded pages, the security settings, the asset scope, the framework operations the pages may
// call, the updater's settings and the default window icon. Built once by `build_app_context` and
// handed to a backend's run function (gtk_app.h) whole; never changed afterwards.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/embedded_pages.h"

namespace zarivo::host {

struct Identity {
  std::string product_name;  // the title of "main"
  std::string version;       // what app.version answers
  std::string identifier;    // data folder name and single-instance key
  std::string package_name;
  std::string package_authors;
  std::string description;
};

// One window of the window table; sizes in logical pixels.
struct WindowConfig {
  std::string label;
  std::string page;  // served as "/" + page
  std::string title;
  double width = 800;
  double height = 600;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool skip_taskbar = false;
  bool shadow = true;
  // The page draws with WebGL: its view gets accelerated compositing (as a transparent view
  // does where the engine needs it, compositing.h).
  bool accelerated = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  // Base64 of a minisign public-key file (comment line and key line).
  std::string public_key;
};

// The framework operations (names with a dot) the pages may call; every other one is refused with
// the framework's text naming it. The program's own commands are not in it: every window may call
// them.
struct AccessList {
  std::vector<std::string> windows;      // the labels the grant covers
  std::vector<std::string> operations;   // "window.show", "app.version", ...
  std::vector<std::string> url_schemes;  // what opener.open_url admits: "http", "https", ...
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;  // created in this order
  EmbeddedPages pages;
  // No content-security policy is sent when empty.
  std::optional<std::string> content_security_policy;
  // Files the asset scheme serves besides those inside the data folder (exact paths).
  std::vector<std::filesystem::path> asset_files;
  AccessList access;
  UpdaterSettings updater;
  // The icon of every window: 32 x 32 RGBA, row by row.
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;
};

// The program's configuration around `pages` (usually `embedded_pages()`). The depth mesh file in
// the temporary folder is the one asset file outside the data folder. The version is the
// program's (version/app_version.h); the updater's manifest address and key are the maker's, or
// the environment's ZARIVO_UPDATE_ENDPOINT and ZARIVO_UPDATE_PUBKEY where they are set and not
// empty (a local service, tests).
AppContext build_app_context(const EmbeddedPages& pages);

}  // namespace zarivo::host
