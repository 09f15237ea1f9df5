// The GTK backend's application: the single-instance guard, the web context with its data
// folder, the windows of the window table, the set-up hook and the event loop.

#include "platform/host/gtk_app.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include "common/allocator.h"
#include "common/output.h"
#include "platform/host/app_data.h"
#include "platform/host/framework_access.h"
#include "platform/host/gtk_desktop.h"
#include "platform/host/gtk_host.h"
#include "platform/host/gtk_notice.h"
#include "platform/host/gtk_schemes.h"
#include "platform/host/gtk_tray.h"
#include "platform/host/gtk_visibility.h"
#include "platform/host/gtk_window.h"
#include "platform/host/single_instance.h"

namespace zarivo::host {

namespace {

Result<> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = "cannot open " + uri + ": " + (error ? error->message : "no handler");
  g_clear_error(&error);
  return fail(text);
}

std::string current_directory() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return error ? std::string() : cwd.string();
}

// How long the compositor may take to list what it offers.
constexpr std::chrono::milliseconds kCompositorDeadline{4000};

GtkHost* host_of(AppHandle& app) { return dynamic_cast<GtkHost*>(&app); }

// A session's logout (SIGHUP, SIGTERM) and Ctrl+C (SIGINT) end the program as its quit does:
// the loop ends with status 0 and everything after it runs. Handled on the main loop while the
// sources live.
class StopSignals {
 public:
  explicit StopSignals(AppHandle& app) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP})
      sources_.push_back(g_unix_signal_add(number, &StopSignals::stop, &app));
  }
  ~StopSignals() {
    for (const guint source : sources_) g_source_remove(source);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static gboolean stop(gpointer app) {
    static_cast<AppHandle*>(app)->exit(0);
    return G_SOURCE_CONTINUE;
  }
  std::vector<guint> sources_;
};

// The backend's fatal stops: "message: description", status 101.
int run_failed(std::string_view description) {
  output::err(std::string(kRunFailedText) + ": " + std::string(description));
  return kRunFailedStatus;
}

}  // namespace

GtkHost::GtkHost(AppBuilder builder, AppContext context, GtkAppOptions options)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      options_(std::move(options)),
      queue_(std::make_shared<MainQueue>()) {
  if (!builder_.state) builder_.state = std::make_shared<ManagedState>();
  if (!options_.launch_uri) options_.launch_uri = launch_default;
}

GtkHost::~GtkHost() = default;

Result<> GtkHost::emit(std::string_view event, std::string_view payload_json) {
  for (const auto& [label, window] : windows())
    if (auto sent = window->emit(event, payload_json); !sent) return sent;
  return {};
}

Result<std::filesystem::path> GtkHost::app_data_dir() {
  auto folder = app_data_folder(context_.identity.identifier);
  if (!folder) return fail("unknown path: APPDATA: " + folder.error());
  return folder;
}

void GtkHost::run_on_main_thread(std::function<void()> task) { queue_->post(std::move(task)); }

void GtkHost::layout_widgets() {
  if (builder_.layout_routine) builder_.layout_routine(*this);
}

std::shared_ptr<WebWindow> GtkHost::find_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  for (const auto& window : windows_)
    if (window->label() == label) return window;
  return nullptr;
}

WindowPtr GtkHost::get_window(std::string_view label) { return find_window(label); }

std::vector<std::pair<std::string, WindowPtr>> GtkHost::windows() {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::pair<std::string, WindowPtr>> all;
  for (const auto& window : windows_) all.emplace_back(window->label(), window);
  return all;
}

runtime::Executor GtkHost::executor() {
  if (builder_.runtime) return builder_.runtime->executor();
  std::lock_guard lock(windows_mutex_);
  if (!own_runtime_) own_runtime_ = std::make_unique<runtime::Runtime>(2);
  return own_runtime_->executor();
}

void GtkHost::exit(int code) {
  exit_code_ = code;
  queue_->post([] { gtk_main_quit(); });
}

std::vector<std::string> GtkHost::arguments() { return builder_.arguments; }

Result<> GtkHost::add_tray_icon(TrayIcon icon) {
  return queue_->query<void>([this, icon = std::move(icon)]() mutable -> Result<> {
    auto tray = make_tray(*this, std::move(icon));
    if (!tray) return fail(tray.error());
    tray_ = std::move(*tray);
    return {};
  });
}

void GtkHost::window_event(WebWindow& window, WindowEvent& event) {
  if (builder_.on_window_event) builder_.on_window_event(window, event);
}

void GtkHost::window_destroyed(WebWindow& window) {
  std::lock_guard lock(windows_mutex_);
  std::erase_if(windows_, [&](const auto& each) { return each.get() == &window; });
}

void GtkHost::note_page_loaded() {
  if (pages_loaded_told_ || !running_) return;
  for (const auto& [label, window] : windows())
    if (!static_cast<WebWindow*>(window.get())->web_view().loaded()) return;
  pages_loaded_told_ = true;
  if (options_.on_pages_loaded) options_.on_pages_loaded(*this);
  if (serve_hand_overs_) std::exchange(serve_hand_overs_, nullptr)();
}

void GtkHost::web_process_gone() {
  // Every view that shared the process tells of it: the pages are loaded again once, after all.
  if (revive_posted_) return;
  revive_posted_ = true;
  queue_->post([this] { revive_pages(); });
}

void GtkHost::revive_pages() {
  revive_posted_ = false;
  std::vector<std::shared_ptr<WebWindow>> gone;
  WebKitWebView* lead = nullptr;  // a view whose process runs
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& window : windows_) {
      if (window->closed()) continue;
      if (window->web_view().process_gone())
        gone.push_back(window);
      else if (!lead)
        lead = window->web_view().webkit();
    }
  }
  // A view loaded again gets a process of its own: only the first does, and every other view
  // is made anew related to it, so the pages share one web process again.
  for (const auto& window : gone) {
    if (!lead) {
      window->web_view().reload_page();
      lead = window->web_view().webkit();
    } else {
      window->renew_view(lead);
    }
  }
}

Result<> GtkHost::open_url(const std::string& url) {
  if (auto admitted = check_url(context_.access, url); !admitted) return admitted;
  return options_.launch_uri(url);
}

Result<> GtkHost::start_windows() {
  auto data_dir = app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  data_dir_ = *data_dir;
  // The pages read the cache's pictures and the mesh file; nothing else of the data folder.
  asset_scope_ = {{data_dir_ / "cache"}, context_.asset_files};

  // The web process starts with the web context and inherits the environment as it is now.
  prefer_cpu_rasterising();
  allocator::limit_arenas_of_children();
  // localStorage and the other website data live in the data folder and survive a restart.
  const auto webview_dir = data_dir_ / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (webview_dir / "data").c_str(), "base-cache-directory",
      (webview_dir / "cache").c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_schemes(web_context_, *this);

  // Every view after the first is related to it: the four pages share one web process.
  WebKitWebView* first = nullptr;
  for (const auto& config : context_.windows) {
    auto window = std::make_shared<WebWindow>(*this, config);
    {
      std::lock_guard lock(windows_mutex_);
      windows_.push_back(window);
    }
    window->create(web_context_, first);
    if (!first) first = window->web_view().webkit();
  }
  return {};
}

int GtkHost::run() {
  const StartRequest mine{builder_.arguments, current_directory()};
  // Without the guard a second instance would write the same data folder: no start then.
  auto guard = InstanceGuard::acquire(instance_folder(context_.identity.identifier), mine,
                                      kHandOverLimit, options_.inherited_guard);
  if (!guard) return run_failed("single-instance guard unavailable: " + guard.error());
  if (!*guard) return 0;  // handed over to the running instance
  std::optional<StopSignals> stop_signals(std::in_place, *this);

  const SessionFacts session = read_session_facts(kCompositorDeadline);
  display_path_ = choose_display_path(session);
  if (!session.probe_error.empty())
    output::err("cannot ask the compositor for its layer shell: " + session.probe_error);
  if (const std::string line = describe_display_path(display_path_); !line.empty())
    output::out(line);
  gdk_set_allowed_backends(gdk_backend_for(display_path_));
  if (!gtk_init_check(nullptr, nullptr))
    return run_failed(display_path_ == DisplayPath::layer_shell ? "cannot open the Wayland display"
                                                                : "cannot open the X display");
  // The pages follow GTK's dark preference through prefers-color-scheme.
  if (auto started = start_windows(); !started) return run_failed(started.error());
  start_desktop_watch(*this);
  start_visibility_watch(*this);

  // Hand-overs are read off the main thread; only the finished request comes here.
  auto serve = [this, &guard]() -> Result<> {
    return (*guard)->serve([this](StartRequest request) {
      queue_->post([this, request = std::move(request)] {
        if (builder_.on_second_instance)
          builder_.on_second_instance(*this, request.arguments, request.cwd);
      });
    });
  };
  if (!options_.inherited_guard) {
    if (auto served = serve(); !served) return run_failed(served.error());
  } else {
    serve_hand_overs_ = [serve] {
      if (auto served = serve(); !served)
        output::err("cannot read later starts: " + served.error());
    };
  }

  int status = 0;
  Result<> setup = builder_.setup ? builder_.setup(*this) : Result<>{};
  if (!setup) {
    status = run_failed(setup.error());
  } else {
    running_ = true;
    if (!options_.warning.empty())
      queue_->post(
          [this] { show_warning_window(context_.identity.product_name, options_.warning); });
    queue_->post([this] { note_page_loaded(); });
    gtk_main();
    running_ = false;
    status = exit_code_;
  }
  if (tray_) {
    // The tray's menu speaks on the session bus: the reply it owes for the item that ended the
    // loop (quit) reaches the bus before the process may end.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  // A program may end its process in the hook: nothing of the tray stays behind.
  if (tray_) tray_->remove_icon_file();
  if (options_.on_loop_end) options_.on_loop_end(status);

  stop_signals.reset();
  guard->reset();  // no hand-over reaches the queue after this
  queue_->close();
  stop_visibility_watch();
  stop_desktop_watch();
  tray_.reset();
  std::vector<std::shared_ptr<WebWindow>> closing;
  {
    std::lock_guard lock(windows_mutex_);
    closing = windows_;
  }
  for (auto& window : closing)
    if (!window->closed()) gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
  closing.clear();
  if (web_context_) g_object_unref(web_context_);
  web_context_ = nullptr;
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return status;
}

int run_gtk_app(AppBuilder builder, AppContext context, GtkAppOptions options) {
  auto host = std::make_shared<GtkHost>(std::move(builder), std::move(context), std::move(options));
  return host->run();
}

// ---- Test and benchmark access

Result<std::string> run_page_function(AppHandle& app, std::string_view label, std::string body) {
  GtkHost* host = host_of(app);
  if (!host) return fail("not a GTK application");
  auto window = host->find_window(label);
  if (!window) return fail("no window " + std::string(label));
  struct Call {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<std::string>> result;
    void finish(Result<std::string> value) {
      std::lock_guard lock(mutex);
      result = std::move(value);
      done.notify_all();
    }
  };
  auto call = std::make_shared<Call>();
  host->queue()->post([window, call, body = std::move(body)] {
    if (window->closed()) return call->finish(fail("the window is closed"));
    webkit_web_view_call_async_javascript_function(
        window->web_view().webkit(), body.c_str(), static_cast<gssize>(body.size()), nullptr,
        nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<std::shared_ptr<Call>*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, &error);
          if (!value) {
            (*call)->finish(fail(error ? error->message : "the script failed"));
            g_clear_error(&error);
          } else {
            gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            (*call)->finish(std::string(json ? json : "null"));
            g_free(json);
            g_object_unref(value);
          }
          delete call;
        },
        new std::shared_ptr<Call>(call));
  });
  std::unique_lock lock(call->mutex);
  call->done.wait(lock, [&] { return call->result.has_value(); });
  return std::move(*call->result);
}

Result<unsigned long> x11_window_id(AppHandle& app, std::string_view label) {
  GtkHost* host = host_of(app);
  if (!host) return fail("not a GTK application");
  auto window = host->find_window(label);
  if (!window) return fail("no window " + std::string(label));
  return host->queue()->query<unsigned long>(
      [window]() -> Result<unsigned long> { return window->x11_id(); });
}

Result<bool> pulse_drawn(AppHandle& app, std::string_view label) {
  GtkHost* host = host_of(app);
  if (!host) return fail("not a GTK application");
  auto window = host->find_window(label);
  if (!window) return fail("no window " + std::string(label));
  return host->queue()->query<bool>([window]() -> Result<bool> { return window->pulse_running(); });
}

Result<> activate_tray_item(AppHandle& app, std::string_view id) {
  GtkHost* host = host_of(app);
  if (!host) return fail("not a GTK application");
  return host->queue()->query<void>([host, id = std::string(id)]() -> Result<> {
    if (!host->tray()) return fail("no tray icon");
    if (!host->tray()->activate(id)) return fail("no enabled tray menu item " + id);
    return {};
  });
}

Result<TrayLook> tray_look(AppHandle& app) {
  GtkHost* host = host_of(app);
  if (!host) return fail("not a GTK application");
  return host->queue()->query<TrayLook>([host]() -> Result<TrayLook> {
    if (!host->tray()) return fail("no tray icon");
    return TrayLook{host->tray()->title(), host->tray()->icon_file()};
  });
}

}  // namespace zarivo::host
