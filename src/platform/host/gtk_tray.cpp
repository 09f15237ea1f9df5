// The tray icon over libayatana-appindicator3: the icon from the shell's RGBA pixels (written as
// a PNG into a private folder, since the indicator takes icons by name), a GTK menu of the shell's
// items, and their activation on the main thread. The indicator reports no clicks on the icon
// itself, so `on_icon_event` is never called on this platform.

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>

#include "platform/host/gtk_host.h"

namespace zarivo::host {

namespace {

class IndicatorTray : public Tray {
 public:
  IndicatorTray(GtkHost& host, TrayIcon icon) : host_(host), icon_(std::move(icon)) {}

  ~IndicatorTray() override {
    // The indicator's D-Bus replies may still be on their way and would reach a freed indicator:
    // it and its menu stay alive, passive, for the rest of the process, as a tray does anyway.
    if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    for (auto& [id, widget] : items_) g_signal_handlers_disconnect_by_data(widget, this);
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  Result<> build() {
    if (icon_.icon_rgba.size() != size_t{icon_.icon_width} * icon_.icon_height * 4 ||
        icon_.icon_width == 0)
      return fail("the tray icon's pixels do not match its size");
    gchar* folder = g_dir_make_tmp("zarivo-tray-XXXXXX", nullptr);
    if (!folder) return fail("cannot create a folder for the tray icon");
    folder_ = folder;
    g_free(folder);
    GBytes* bytes = g_bytes_new(icon_.icon_rgba.data(), icon_.icon_rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon_.icon_width),
        static_cast<int>(icon_.icon_height), static_cast<int>(icon_.icon_width * 4));
    g_bytes_unref(bytes);
    const auto file = folder_ / "zarivo-tray.png";
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return fail("cannot write the tray icon");

    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& item : icon_.menu) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_object_set_data_full(G_OBJECT(widget), "zarivo-menu-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      gtk_widget_show(widget);
      items_[item.id] = widget;
    }
    indicator_ =
        app_indicator_new_with_path(host_.context().identity.identifier.c_str(), "zarivo-tray",
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder_.c_str());
    app_indicator_set_title(indicator_, host_.context().identity.product_name.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  bool activate(std::string_view menu_id) override {
    const auto found = items_.find(std::string(menu_id));
    if (found == items_.end() || !gtk_widget_get_sensitive(found->second)) return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(found->second));
    return true;
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zarivo-menu-id"));
    if (id && tray->icon_.on_menu_event) tray->icon_.on_menu_event(tray->host_, id);
  }

  GtkHost& host_;
  TrayIcon icon_;
  std::filesystem::path folder_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
};

}  // namespace

Result<std::unique_ptr<Tray>> make_tray(GtkHost& host, TrayIcon icon) {
  auto tray = std::make_unique<IndicatorTray>(host, std::move(icon));
  if (auto built = tray->build(); !built) return fail(built.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace zarivo::host
