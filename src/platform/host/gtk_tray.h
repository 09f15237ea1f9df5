#pragma once
// The tray icon over the indicator.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/host/tray.h"

namespace zarivo::host {

class GtkHost;

class Tray {
 public:
  virtual ~Tray() = default;
  virtual bool activate(std::string_view menu_id) = 0;
  // The indicator's title ("" for none) and the file its icon is read from.
  virtual std::string title() const = 0;
  virtual std::filesystem::path icon_file() const = 0;
  // Removes the icon's file; the process is about to end.
  virtual void remove_icon_file() = 0;
};

Result<std::unique_ptr<Tray>> make_tray(GtkHost& host, TrayIcon icon);

}  // namespace zarivo::host
