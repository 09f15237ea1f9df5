/*
 * Builds the tray icon and answers its events. create_tray decodes the embedded PNG, stopping the
 * program when it cannot, and registers the menu with the two callbacks. A left click or
 * "settings" shows "main", "refresh" and "next" spawn tasks, "quit" exits with status 0. The tasks
 * look AppState up when they run, end quietly without it and print only failures.
 */
#include "shell/tray.h"

#include <memory>
#include <utility>

#include "common/output.h"
#include "depth/image_decode.h"
#include "fetcher/refresh.h"
#include "shell/fatal.h"
#include "state/app_state.h"
#include "wallpaper/next_info.h"

namespace zarivo::shell {

// The ids must match those compared in on_tray_menu_event; all four entries are enabled.
std::vector<host::MenuItem> tray_menu() {
  return {
      {"next", "\u23ED\uFE0F \u4E0B\u4E00\u5F20\u58C1\u7EB8", true, std::nullopt},  // 下一张壁纸
      {"refresh", "\U0001F504 \u5237\u65B0\u6570\u636E", true, std::nullopt},       // 刷新数据
      {"settings", "\u2699\uFE0F \u8BBE\u7F6E", true, std::nullopt},                // 设置
      {"quit", "\u274C \u9000\u51FA", true, std::nullopt},                          // 退出
  };
}

void show_main_window(host::AppHandle& app) {
  auto main = app.get_window("main");
  // Without a "main" window nothing happens; failures of show and focus are ignored.
  if (!main) return;
  (void)main->show();
  (void)main->set_focus();
}

Result<> create_tray(host::AppHandle& app) {
  host::TrayIcon icon;
  icon.menu = tray_menu();
  auto image = image::decode_png(tray_icon_png());
  if (!image) fatal_stop("无法加载托盘图标", image.error());
  icon.icon_width = image->width;
  icon.icon_height = image->height;
  icon.icon_rgba = std::move(image->pixels);
  icon.on_menu_event = on_tray_menu_event;
  icon.on_icon_event = on_tray_icon_event;
  return app.add_tray_icon(std::move(icon));
}

void on_tray_icon_event(host::AppHandle& app, const host::TrayIconEvent& event) {
  if (event.kind == host::TrayIconEventKind::click && event.button == host::MouseButton::left) {
    show_main_window(app);
  }
}

// Any other id is ignored.
void on_tray_menu_event(host::AppHandle& app, const std::string& menu_id) {
  if (menu_id == "settings") {
    show_main_window(app);
  } else if (menu_id == "refresh") {
    app.spawn(tray_refresh(app));
  } else if (menu_id == "next") {
    app.spawn(tray_next_wallpaper(app));
  } else if (menu_id == "quit") {
    app.exit(0);
  }
}

runtime::Task<void> tray_next_wallpaper(host::AppHandle& app) {
  auto state = app.managed_state().try_get<AppState>();
  if (!state) co_return;
  // next_info runs inline within the task; only its error is printed and the item it answers is
  // dropped.
  if (auto item = next_info(app, *state, /*auto_switch=*/false); !item) {
    output::err("Error switching wallpaper: " + item.error());
  }
}

runtime::Task<void> tray_refresh(host::AppHandle& app) {
  auto state = app.managed_state().try_get<AppState>();
  if (!state) co_return;
  if (auto items = co_await refresh_items(app, *state, /*force_rebuild=*/false); !items) {
    output::err("Error refreshing items: " + items.error());
  }
}

}  // namespace zarivo::shell
