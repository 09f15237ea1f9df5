#pragma once
// Inside the GTK backend: the application handle (GtkHost), which owns the web context and the
// windows (gtk_window.h), and the parts of the backend in files of their own. Everything that
// touches GTK, GDK or WebKit runs on the main thread; the public operations hand over through the
// MainQueue.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/app_builder.h"
#include "platform/host/app_context.h"
#include "platform/host/asset_scope.h"
#include "platform/host/gtk_app.h"
#include "platform/host/main_queue.h"
#include "platform/host/wayland_session.h"
#include "platform/win32/native_windows.h"

namespace zarivo::host {

class Tray;
class WebWindow;

class GtkHost : public AppHandle, public std::enable_shared_from_this<GtkHost> {
 public:
  GtkHost(AppBuilder builder, AppContext context, GtkAppOptions options);
  ~GtkHost() override;

  // ---- AppHandle
  Result<> emit(std::string_view event, std::string_view payload_json) override;
  Result<std::filesystem::path> app_data_dir() override;
  void run_on_main_thread(std::function<void()> task) override;
  void layout_widgets() override;
  WindowPtr get_window(std::string_view label) override;
  std::vector<std::pair<std::string, WindowPtr>> windows() override;
  runtime::Executor executor() override;
  void exit(int code) override;
  std::vector<std::string> arguments() override;
  ManagedState& managed_state() override { return *builder_.state; }
  Result<> add_tray_icon(TrayIcon icon) override;

  // ---- The backend's own
  int run();
  const std::shared_ptr<MainQueue>& queue() const { return queue_; }
  const AppContext& context() const { return context_; }
  AppBuilder& builder() { return builder_; }
  const AssetScope& asset_scope() const { return asset_scope_; }
  const GtkAppOptions& options() const { return options_; }
  // Main thread: the window-event handler and the bridge's entry.
  void window_event(WebWindow& window, WindowEvent& event);
  void page_message(WebWindow& window, JSCValue* value);
  void window_destroyed(WebWindow& window);
  void note_page_loaded();
  // A view's web process ended: the pages are loaded again, into one shared process.
  void web_process_gone();
  // Opens a URL under the opener's scheme rule.
  Result<> open_url(const std::string& url);
  Tray* tray() { return tray_.get(); }
  DisplayPath display_path() const { return display_path_; }
  std::shared_ptr<WebWindow> find_window(std::string_view label);

 private:
  Result<> start_windows();
  void revive_pages();

  AppBuilder builder_;
  AppContext context_;
  GtkAppOptions options_;
  std::shared_ptr<MainQueue> queue_;
  AssetScope asset_scope_;
  std::filesystem::path data_dir_;
  std::unique_ptr<runtime::Runtime> own_runtime_;
  WebKitWebContext* web_context_ = nullptr;
  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<WebWindow>> windows_;
  std::unique_ptr<Tray> tray_;
  std::atomic<int> exit_code_{0};
  bool pages_loaded_told_ = false;
  std::function<void()> serve_hand_overs_;  // when they are read only once the pages have loaded
  bool revive_posted_ = false;
  bool running_ = false;
  DisplayPath display_path_ = DisplayPath::x11;
};

// ---- Parts of the backend in their own files

// Registers the "zarivo" page scheme and the "asset" scheme on `context` (gtk_schemes.cpp).
void register_schemes(WebKitWebContext* context, GtkHost& host);

// Serves a framework operation (name with a dot) from `window`'s page (gtk_bridge.cpp).
void serve_operation(GtkHost& host, WebWindow& window, Invocation invocation);
// The responder that answers a page's call in `window` (gtk_bridge.cpp).
std::shared_ptr<Responder> make_responder(GtkHost& host, WebWindow& window, std::uint64_t id);

// The desktop model's side of a window (gtk_desktop.cpp).
std::shared_ptr<win32::NativeWindowSink> make_window_sink(std::weak_ptr<WebWindow> window,
                                                          std::shared_ptr<MainQueue> queue);
// Watches the window manager's active window and installs the live desktop (gtk_desktop.cpp).
void start_desktop_watch(GtkHost& host);
void stop_desktop_watch();
// Watches whether the desktop can be seen and tells the views (gtk_visibility.cpp).
void start_visibility_watch(GtkHost& host);
void stop_visibility_watch();

// The pointer where a window's own events last showed it (global physical pixels): what the live
// desktop's cursor reads on the Wayland paths (gtk_desktop.cpp). Once the pointer has left, the
// last place it was seen on a window of ours stands: a widget it left through a band stays as
// that band's place wants it, and wherever it passes through a widget it is seen again on
// entering the widget's band.
void pointer_seen(int x, int y);
// The monitors as the framework reports them (gtk_desktop.cpp).
std::vector<Monitor> gdk_monitors();
std::optional<Monitor> gdk_monitor_of(GdkMonitor* monitor);

// The tray icon over the indicator (gtk_tray.cpp).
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
