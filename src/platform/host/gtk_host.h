#pragma once
// Inside the GTK backend: the application handle (GtkHost), which owns the web context, the
// windows (gtk_window.h) and the tray (gtk_tray.h). Everything that touches GTK, GDK or WebKit
// runs on the main thread; the public operations hand over through the MainQueue.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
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

}  // namespace zarivo::host
