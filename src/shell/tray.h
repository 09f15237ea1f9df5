#pragma once
// The tray icon: our icon, a menu of four entries (next wallpaper, refresh, settings, quit) and
// the two handlers the framework calls from its event loop. The slow entries run as tasks that
// call the content pipeline's routines directly.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/host/app_handle.h"
#include "platform/host/tray.h"
#include "runtime/runtime.h"

namespace zarivo::shell {

// The menu's items in order: "next", "refresh", "settings", "quit".
std::vector<host::MenuItem> tray_menu();

// The embedded icon, a 512 x 512 RGBA PNG (drawn at build time).
std::span<const uint8_t> tray_icon_png();

// Builds the tray icon and registers it with the application; the framework's error otherwise.
// An icon that does not decode stops the program ("无法加载托盘图标: ...").
Result<> create_tray(host::AppHandle& app);

// A left click (press or release) shows and focuses "main"; every other event does nothing.
void on_tray_icon_event(host::AppHandle& app, const host::TrayIconEvent& event);
// By the item id, compared exactly; other ids do nothing.
void on_tray_menu_event(host::AppHandle& app, const std::string& menu_id);

// next_info without counting a display; a failure goes to standard error.
runtime::Task<void> tray_next_wallpaper(host::AppHandle& app);
// refresh_items without forcing a rebuild; a failure goes to standard error.
runtime::Task<void> tray_refresh(host::AppHandle& app);

// Shows "main", then gives it the focus, ignoring failures of either; nothing without "main".
void show_main_window(host::AppHandle& app);

}  // namespace zarivo::shell
