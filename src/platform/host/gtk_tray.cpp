// The tray icon over libayatana-appindicator3: the icon from the shell's RGBA pixels (written as
// a PNG into the user's private instance folder, since the indicator takes icons by name: one
// file, replaced at each start and removed when the loop ends, unless another process, a newer
// version during an update, has put its own there since), a GTK menu of the shell's items,
// and their activation on the main thread. The indicator has no title and no tooltip. It reports
// no clicks on the icon itself, so `on_icon_event` is never called on this platform.

#include "platform/host/gtk_tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string_view>

#include "common/owned_file.h"
#include "platform/host/gtk_host.h"
#include "platform/host/single_instance.h"

namespace zarivo::host {

namespace {

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(GtkHost& host, TrayIcon icon) : host_(host), icon_(std::move(icon)) {}

  ~IndicatorTray() override {
    // The indicator's D-Bus replies may still be on their way and would reach a freed indicator:
    // it and its menu stay alive, passive, for the rest of the process, as a tray does anyway.
    if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    for (auto& [id, widget] : items_) g_signal_handlers_disconnect_by_data(widget, this);
    remove_icon_file();
  }

  Result<> build() {
    if (icon_.icon_rgba.size() != size_t{icon_.icon_width} * icon_.icon_height * 4 ||
        icon_.icon_width == 0)
      return fail("the tray icon's pixels do not match its size");
    // The guard's folder is the user's own and private; the icon is written whole into it.
    folder_ = instance_folder(host_.context().identity.identifier) / "tray";
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
      return fail("cannot create a folder for the tray icon");
    GBytes* bytes = g_bytes_new(icon_.icon_rgba.data(), icon_.icon_rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon_.icon_width),
        static_cast<int>(icon_.icon_height), static_cast<int>(icon_.icon_width * 4));
    g_bytes_unref(bytes);
    gchar* png = nullptr;
    gsize png_size = 0;
    const gboolean encoded =
        gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    auto written = encoded ? OwnedFile::write(icon_file(), std::string_view(png, png_size))
                           : Result<OwnedFile>(fail("the icon cannot be encoded"));
    g_free(png);
    if (!written) return fail("cannot write the tray icon: " + written.error());
    picture_ = std::move(*written);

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

  std::string title() const override {
    const gchar* title = indicator_ ? app_indicator_get_title(indicator_) : nullptr;
    return title ? title : "";
  }
  std::filesystem::path icon_file() const override { return folder_ / "zarivo-tray.png"; }
  // The folder stays: it holds the lock that the versions' pictures are written under.
  void remove_icon_file() override { picture_.remove(); }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zarivo-menu-id"));
    if (id && tray->icon_.on_menu_event) tray->icon_.on_menu_event(tray->host_, id);
  }

  GtkHost& host_;
  TrayIcon icon_;
  std::filesystem::path folder_;
  OwnedFile picture_;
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
