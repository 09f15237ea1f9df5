#pragma once
// The tray icon as the shell describes it to the framework (AppHandle::add_tray_icon).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/geometry.h"

namespace zarivo::host {

class AppHandle;

enum class MouseButton { left, right, middle };
enum class MouseButtonState { down, up };
enum class TrayIconEventKind { click, double_click, enter, move, leave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::click;
  MouseButton button = MouseButton::left;                // click and double click
  MouseButtonState button_state = MouseButtonState::up;  // click
  std::string id;
  PhysicalPosition position;
};

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct TrayIcon {
  std::vector<MenuItem> menu;
  // RGBA pixels, row by row.
  uint32_t icon_width = 0;
  uint32_t icon_height = 0;
  std::vector<uint8_t> icon_rgba;
  // Both run on the main thread.
  std::function<void(AppHandle&, const std::string& menu_id)> on_menu_event;
  std::function<void(AppHandle&, const TrayIconEvent&)> on_icon_event;
};

}  // namespace zarivo::host
