// A web-view window of the GTK backend: its GTK window, its web view, the page it shows and the
// window operations, with the X11 properties the window table asks for.

#include "platform/host/gtk_window.h"

#include <cmath>

#include "common/output.h"
#include "platform/host/bridge_messages.h"
#include "platform/host/engine_features.h"
#include "platform/host/framework_access.h"
#include "platform/host/gtk_host.h"
#include "platform/host/layer_surface.h"
#include "platform/host/page_delivery.h"

// After our headers: Xlib defines macros with common names.
#include <gdk/gdkx.h>

namespace zarivo::host {

namespace {

constexpr std::string_view kPageOrigin = "zarivo://localhost/";
constexpr std::string_view kMovedEvent = "zarivo:window-moved";
constexpr const char* kLoadedScript =
    "window.addEventListener('load', () => "
    "window.webkit.messageHandlers.zarivoLoaded.postMessage(''), {once: true});";

// ShowWindow commands of the Win32 desktop model.
constexpr int kHide = 0, kShowMinimized = 2, kMinimize = 6, kShowMinNoActive = 7,
              kForceMinimize = 11, kShowNoActivate = 4, kShowNa = 8;

// While any page is shown in the window that has the focus, the engine holds its timed garbage
// collections back for the idle time after a rendering update. Here that time never comes: with
// the main window shown and focused the pages' shared heap was not collected for many minutes,
// and every reply and event the pages had dropped stayed in memory meanwhile. Every view turns
// that scheduling off, since the engine holds back as long as one page has it; the collections
// then run on their timers, as they do while no window of ours has the focus.
constexpr std::string_view kHeldBackCollections = "OpportunisticSweepingAndGarbageCollection";
// A GL-composited view redraws only what changed in a frame instead of the whole view: on a
// software GL a small animation otherwise costs whole frames of its window. Only on X11: a view on
// a Wayland surface shows no more than the damaged parts of each frame, the rest of it blank.
constexpr std::string_view kDamagedCompositing = "UseDamagingInformationForCompositing";

void set_feature_or_say(WebKitSettings* settings, std::string_view identifier, bool enabled) {
  if (auto set = set_engine_feature(settings, identifier, enabled); !set) output::err(set.error());
}

std::string closed_text(const std::string& label) { return "the window " + label + " is closed"; }

GdkPixbuf* icon_pixbuf(const AppContext& context) {
  if (context.icon_rgba.size() != size_t{context.icon_width} * context.icon_height * 4 ||
      context.icon_width == 0)
    return nullptr;
  GBytes* bytes = g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(context.icon_width),
      static_cast<int>(context.icon_height), static_cast<int>(context.icon_width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

WebWindow::WebWindow(GtkHost& host, WindowConfig config)
    : host_(host), config_(std::move(config)), queue_(host.queue()) {}

WebWindow::~WebWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

void WebWindow::create(WebKitWebContext* context, WebKitWebView* first) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.title.c_str());
  const int width = static_cast<int>(std::lround(config_.width));
  const int height = static_cast<int>(std::lround(config_.height));
  gtk_window_set_default_size(window, width, height);
  if (!config_.resizable) gtk_widget_set_size_request(window_, width, height);
  gtk_window_set_resizable(window, config_.resizable);
  gtk_window_set_decorated(window, config_.decorations);
  gtk_window_set_skip_taskbar_hint(window, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config_.skip_taskbar);
  if (GdkPixbuf* icon = icon_pixbuf(host_.context())) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  if (config_.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
      gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  take_layer_surface();

  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, "script-message-received::zarivo", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, "zarivo");
  // The page's scripts have run when its load event fires (module scripts run before it; the
  // engine may report the load finished earlier): only then are replies and events delivered.
  g_signal_connect(content_, "script-message-received::zarivoLoaded", G_CALLBACK(on_loaded), this);
  webkit_user_content_manager_register_script_message_handler(content_, "zarivoLoaded");
  WebKitUserScript* loaded =
      webkit_user_script_new(kLoadedScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, loaded);
  webkit_user_script_unref(loaded);
  make_view(context, first);
  // The view of a window created hidden stays hidden, so its page is laid out at no size (and a
  // full-screen canvas takes no memory) until the window is first shown.
  if (config_.visible) gtk_widget_show(GTK_WIDGET(view_));

  // Every way of showing the window shows the view too; the show commands below do it first, so
  // the window maps with its page sized.
  g_signal_connect(window_, "show", G_CALLBACK(on_window_show), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure_event), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map_change), this);
  g_signal_connect(window_, "unmap-event", G_CALLBACK(on_map_change), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "property-notify-event", G_CALLBACK(on_property), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);

  // Realised now, so the X window exists (and is known to the desktop model) while hidden too.
  // Property changes are watched for the window manager's frame extents.
  gtk_widget_add_events(window_, GDK_PROPERTY_CHANGE_MASK);
  gtk_widget_realize(window_);
  note_geometry();
  last_frame_ = live_geometry().frame;
  const int scale = gtk_widget_get_scale_factor(window_);
  sink_ = make_window_sink(weak_from_this(), queue_);
  hwnd_ = win32::native::register_window("zarivo", config_.title, last_frame_.x * scale,
                                         last_frame_.y * scale, last_frame_.width * scale,
                                         last_frame_.height * scale, config_.visible, sink_);

  load_page();
  if (config_.visible) gtk_widget_show(window_);
}

void WebWindow::make_view(WebKitWebContext* context, WebKitWebView* related) {
  // Each view has settings of its own. A page that draws with WebGL gets accelerated
  // compositing (a GL surface per view), and so does a transparent view where the engine's
  // software painting keeps what the page removed (compositing.h). The other views paint in
  // software, which keeps memory and the cost of each frame low.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  set_feature_or_say(settings, kHeldBackCollections, false);
  const bool accelerated =
      composites_with_gl(config_.accelerated, config_.transparent,
                         host_.options().transparent_painting, running_engine());
  if (accelerated && host_.display_path() != DisplayPath::layer_shell)
    set_feature_or_say(settings, kDamagedCompositing, true);
  webkit_settings_set_hardware_acceleration_policy(
      settings, accelerated ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                            : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A related view shares the web process of the view it is related to.
  GObject* view = G_OBJECT(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, related ? "related-view" : "web-context",
                   related ? static_cast<gpointer>(related) : static_cast<gpointer>(context),
                   "settings", settings, "user-content-manager", content_, nullptr));
  g_object_unref(settings);
  view_ = WEBKIT_WEB_VIEW(view);
  if (config_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  follow_pointer();
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);
}

void WebWindow::load_page() {
  std::string uri(kPageOrigin);
  uri += config_.page;
  webkit_web_view_load_uri(view_, uri.c_str());
}

void WebWindow::reload_page() {
  process_gone_ = false;
  // The page's address is loaded afresh: the engine's reload of a view whose first page had
  // not been shown yet (its process ended before that) starts a new process and loads nothing.
  load_page();
}

void WebWindow::renew_view(WebKitWebView* related) {
  process_gone_ = false;
  const bool shown = gtk_widget_get_visible(GTK_WIDGET(view_)) != 0;
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(view_));
  make_view(nullptr, related);
  if (!seen_) gtk_widget_set_child_visible(GTK_WIDGET(view_), FALSE);
  if (shown) gtk_widget_show(GTK_WIDGET(view_));
  load_page();
}

void WebWindow::set_seen(bool seen) {
  if (seen == seen_ || !view_) return;
  seen_ = seen;
  gtk_widget_set_child_visible(GTK_WIDGET(view_), seen);
}

ScreenRect WebWindow::screen_area() const {
  const Geometry now = live_geometry();
  return {now.frame.x * now.scale, now.frame.y * now.scale, now.frame.width * now.scale,
          now.frame.height * now.scale};
}

void WebWindow::show_window() {
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_show(window_);
}

bool WebWindow::shows_embedded_page() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && std::string_view(uri).starts_with(kPageOrigin);
}

unsigned long WebWindow::x11_id() const {
  GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
  return gdk && GDK_IS_X11_WINDOW(gdk) ? GDK_WINDOW_XID(gdk) : 0;
}

// ---- Hand-off to the main thread

template <class T>
Result<T> WebWindow::query(std::function<Result<T>()> task) {
  auto self = shared_from_this();
  return queue_->query<T>([self, task = std::move(task)]() -> Result<T> {
    if (self->closed()) return fail(closed_text(self->label()));
    return task();
  });
}

Result<> WebWindow::change(std::function<void()> task) {
  auto self = shared_from_this();
  if (queue_->on_main_thread()) {
    if (closed()) return fail(closed_text(label()));
    task();
    return {};
  }
  queue_->post([self, task = std::move(task)] {
    if (!self->closed()) task();
  });
  return {};
}

Result<> WebWindow::show() {
  return change([this] { show_window(); });
}

Result<> WebWindow::hide() {
  return change([this] { gtk_widget_hide(window_); });
}

Result<> WebWindow::set_focus() {
  return change([this] {
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_window_present(gtk_window());
  });
}

Result<bool> WebWindow::is_visible() {
  return query<bool>([this]() -> Result<bool> { return gtk_widget_get_visible(window_) != 0; });
}

// ---- Geometry

WebWindow::Geometry WebWindow::live_geometry() const {
  Geometry now;
  if (layer_surface_) {
    const GdkPoint origin = layer_surface_origin(gtk_window());
    now.frame.x = origin.x;
    now.frame.y = origin.y;
    gtk_window_get_size(gtk_window(), &now.frame.width, &now.frame.height);
  } else {
    gdk_window_get_frame_extents(gtk_widget_get_window(window_), &now.frame);
  }
  now.scale = gtk_widget_get_scale_factor(window_);
  now.open = true;
  return now;
}

void WebWindow::note_geometry() {
  const Geometry now = live_geometry();
  std::lock_guard lock(geometry_mutex_);
  geometry_ = now;
}

template <class T>
Result<T> WebWindow::read_geometry(T (*read)(const Geometry&)) {
  if (queue_->on_main_thread()) {
    if (closed()) return fail(closed_text(label()));
    return read(live_geometry());
  }
  if (queue_->closed()) return fail(kLoopEndedText);
  std::lock_guard lock(geometry_mutex_);
  if (!geometry_.open) return fail(closed_text(label()));
  return read(geometry_);
}

Result<PhysicalPosition> WebWindow::outer_position() {
  return read_geometry<PhysicalPosition>([](const Geometry& g) {
    return PhysicalPosition{g.frame.x * g.scale, g.frame.y * g.scale};
  });
}

Result<PhysicalSize> WebWindow::outer_size() {
  return read_geometry<PhysicalSize>([](const Geometry& g) {
    return PhysicalSize{static_cast<uint32_t>(g.frame.width * g.scale),
                        static_cast<uint32_t>(g.frame.height * g.scale)};
  });
}

Result<double> WebWindow::scale_factor() {
  return read_geometry<double>([](const Geometry& g) { return double(g.scale); });
}

Result<std::optional<Monitor>> WebWindow::current_monitor() {
  return query<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gtk_widget_get_display(window_);
    return gdk_monitor_of(
        gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window_)));
  });
}

Result<std::optional<Monitor>> WebWindow::primary_monitor() {
  return query<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    return gdk_monitor_of(gdk_display_get_primary_monitor(gtk_widget_get_display(window_)));
  });
}

Result<std::vector<Monitor>> WebWindow::available_monitors() {
  return query<std::vector<Monitor>>(
      []() -> Result<std::vector<Monitor>> { return gdk_monitors(); });
}

Result<std::optional<Monitor>> WebWindow::monitor_from_point(double x, double y) {
  return query<std::optional<Monitor>>([x, y]() -> Result<std::optional<Monitor>> {
    for (const auto& monitor : gdk_monitors()) {
      if (x >= monitor.position.x && y >= monitor.position.y &&
          x < monitor.position.x + double(monitor.size.width) &&
          y < monitor.position.y + double(monitor.size.height))
        return monitor;
    }
    return std::optional<Monitor>();
  });
}

Result<> WebWindow::set_position(Position position) {
  return change([this, position] {
    const double scale = position.logical ? 1.0 : gtk_widget_get_scale_factor(window_);
    move_to(static_cast<int>(std::lround(position.x / scale)),
            static_cast<int>(std::lround(position.y / scale)));
  });
}

Result<> WebWindow::set_size(Size size) {
  return change([this, size] {
    const double scale = size.logical ? 1.0 : gtk_widget_get_scale_factor(window_);
    const int width = std::max(1, static_cast<int>(std::lround(size.width / scale)));
    const int height = std::max(1, static_cast<int>(std::lround(size.height / scale)));
    // A window that is not resizable keeps exactly its requested size.
    if (!config_.resizable) gtk_widget_set_size_request(window_, width, height);
    gtk_window_resize(gtk_window(), width, height);
  });
}

Result<> WebWindow::set_ignore_cursor_events(bool ignore) {
  return change([this, ignore] {
    click_through_ = ignore;
    if (ignore)
      let_pointer_through();
    else
      gdk_window_input_shape_combine_region(gtk_widget_get_window(window_), nullptr, 0, 0);
  });
}

Result<win32::HWND> WebWindow::hwnd() {
  if (win32::HWND handle = hwnd_.load()) return handle;
  return fail(closed_text(label()));
}

Result<> WebWindow::emit(std::string_view event, std::string_view payload_json) {
  if (!is_json(payload_json)) return fail("the event payload is not JSON");
  auto message = event_message(event, payload_json);
  auto self = shared_from_this();
  queue_->run_or_post(
      [self, message = std::move(message)]() mutable { self->deliver(std::move(message)); });
  return {};
}

Result<> WebWindow::start_dragging() {
  if (press_button_ == 0) return fail("no pointer button is pressed");
  gtk_window_begin_move_drag(gtk_window(), static_cast<gint>(press_button_), press_x_, press_y_,
                             press_time_);
  return {};
}

// ---- Page delivery

void WebWindow::deliver(std::string message, std::uint64_t generation) {
  if (closed() || (generation != 0 && generation != generation_)) return;
  if (!loaded_) {
    waiting_.push_back(std::move(message));
    return;
  }
  deliver_to_page(view_, std::move(message));
}

void WebWindow::on_load_changed(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new page: what was meant for the one before is dropped.
    ++generation_;
    loaded_ = false;
    waiting_.clear();
  }
}

void WebWindow::on_page_ready() {
  if (loaded_ || !shows_embedded_page()) return;
  loaded_ = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& message : waiting) deliver(std::move(message));
  host_.note_page_loaded();
}

// ---- Desktop model requests (physical pixels)

void WebWindow::apply_move_resize(int x, int y, int width, int height) {
  const int scale = gtk_widget_get_scale_factor(window_);
  move_to(x / scale, y / scale);
  set_size({double(width), double(height), false});
}

void WebWindow::apply_keep_below() {
  keep_below_ = true;
  gtk_window_set_keep_below(gtk_window(), TRUE);
}

void WebWindow::apply_tool_window(bool tool_window) {
  gtk_window_set_skip_taskbar_hint(gtk_window(), tool_window);
  gtk_window_set_skip_pager_hint(gtk_window(), tool_window);
}

void WebWindow::apply_desktop_layer(bool desktop_layer) {
  // Set on the GDK window directly: GTK only takes a type hint before the window is mapped.
  gdk_window_set_type_hint(gtk_widget_get_window(window_), desktop_layer
                                                               ? GDK_WINDOW_TYPE_HINT_DESKTOP
                                                               : GDK_WINDOW_TYPE_HINT_NORMAL);
}

void WebWindow::apply_show_command(int command) {
  switch (command) {
    case kHide:
      gtk_widget_hide(window_);
      break;
    case kShowMinimized:
    case kMinimize:
    case kShowMinNoActive:
    case kForceMinimize:
      show_window();
      gtk_window_iconify(gtk_window());
      break;
    case kShowNoActivate:
    case kShowNa:
      gtk_window_set_focus_on_map(gtk_window(), FALSE);
      show_window();
      gtk_window_deiconify(gtk_window());
      gtk_window_set_focus_on_map(gtk_window(), TRUE);
      break;
    default:
      show_window();
      gtk_window_deiconify(gtk_window());
      break;
  }
}

// ---- Signals

void WebWindow::fire(WindowEventKind kind) {
  WindowEvent event{kind, false};
  host_.window_event(*this, event);
}

void WebWindow::report_visibility() {
  if (win32::HWND handle = hwnd_.load())
    win32::native::window_visibility(handle, gtk_widget_get_mapped(window_) != 0, minimised_);
}

void WebWindow::on_configure() {
  note_geometry();
  const GdkRectangle frame = live_geometry().frame;
  const bool moved = frame.x != last_frame_.x || frame.y != last_frame_.y;
  const bool resized = frame.width != last_frame_.width || frame.height != last_frame_.height;
  last_frame_ = frame;
  if (!moved && !resized) return;
  if (resized && click_through_) let_pointer_through();
  const int scale = gtk_widget_get_scale_factor(window_);
  if (win32::HWND handle = hwnd_.load())
    win32::native::window_moved(handle, frame.x * scale, frame.y * scale, frame.width * scale,
                                frame.height * scale);
  if (moved) {
    fire(WindowEventKind::moved);
    const std::string payload = "{\"x\":" + std::to_string(frame.x * scale) +
                                ",\"y\":" + std::to_string(frame.y * scale) + "}";
    if (!closed()) deliver(event_message(kMovedEvent, payload));
  }
  if (resized && !closed()) fire(WindowEventKind::resized);
}

void WebWindow::on_destroyed() {
  if (!window_) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  window_ = nullptr;
  view_ = nullptr;
  waiting_.clear();
  {
    std::lock_guard lock(geometry_mutex_);
    geometry_.open = false;
  }
  if (win32::HWND handle = hwnd_.exchange(nullptr)) win32::native::unregister_window(handle);
  host_.window_destroyed(*this);
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  WindowEvent event{WindowEventKind::close_requested, false};
  window->host_.window_event(*window, event);
  // Not prevented: GTK destroys the window, which then closes for good.
  return event.prevent_close ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  auto keep = window->shared_from_this();
  WindowEvent event{WindowEventKind::destroyed, false};
  window->host_.window_event(*window, event);
  window->on_destroyed();
}

gboolean WebWindow::on_configure_event(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->on_configure();
  return FALSE;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->fire(WindowEventKind::focused);
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->fire(WindowEventKind::unfocused);
  return FALSE;
}

gboolean WebWindow::on_map_change(GtkWidget*, GdkEvent* event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->note_geometry();
  // A keep-below asked between the map request and the window manager taking the window in is
  // lost (the manager only reads the state property when it takes a window in, and a state
  // message for a window it does not manage yet is dropped): once mapped, it is asked again.
  if (event->type == GDK_MAP && window->keep_below_)
    gtk_window_set_keep_below(window->gtk_window(), TRUE);
  window->report_visibility();
  return FALSE;
}

gboolean WebWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->minimised_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  window->note_geometry();
  window->report_visibility();
  return FALSE;
}

gboolean WebWindow::on_property(GtkWidget*, GdkEventProperty* event, gpointer self) {
  static GdkAtom frame_extents = gdk_atom_intern_static_string("_NET_FRAME_EXTENTS");
  if (event->atom == frame_extents) static_cast<WebWindow*>(self)->note_geometry();
  return FALSE;
}

void WebWindow::on_scale_changed(GObject*, GParamSpec*, gpointer self) {
  static_cast<WebWindow*>(self)->note_geometry();
}

gboolean WebWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->press_button_ = event->button;
  window->press_x_ = static_cast<gint>(event->x_root);
  window->press_y_ = static_cast<gint>(event->y_root);
  window->press_time_ = event->time;
  return FALSE;
}

void WebWindow::on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  static_cast<WebWindow*>(self)->on_load_changed(event);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kPageOrigin))
    return FALSE;
  // Nothing replaces the embedded page: other addresses (links, dropped files) are not followed,
  // and a link meant for a new window goes to the URL opener when its scheme is admitted.
  webkit_policy_decision_ignore(decision);
  if (const auto& told = window->host_.options().on_navigation_refused) told(window->label(), uri);
  // As the pages' link hook: a left click (or none, from a script), without Alt or Meta.
  // X carries Super (the Meta of other systems) as Mod4.
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool plain_click = click_opens_link(
      {.button = webkit_navigation_action_get_mouse_button(action),
       .alt = (modifiers & GDK_MOD1_MASK) != 0,
       .meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0});
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && plain_click) {
    if (auto opened = window->host_.open_url(uri); !opened) g_message("%s", opened.error().c_str());
  }
  return TRUE;
}

void WebWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->host_.page_message(*window, webkit_javascript_result_get_js_value(result));
}

void WebWindow::on_loaded(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  static_cast<WebWindow*>(self)->on_page_ready();
}

void WebWindow::on_window_show(GtkWidget*, gpointer self) {
  gtk_widget_show(GTK_WIDGET(static_cast<WebWindow*>(self)->view_));
}

void WebWindow::on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason,
                                    gpointer self) {
  // The page is gone with its process: nothing more reaches it, replies to its calls included,
  // until a page is loaded again (the host does it for every view that lost the process).
  auto* window = static_cast<WebWindow*>(self);
  window->process_gone_ = true;
  window->loaded_ = false;
  ++window->generation_;
  window->waiting_.clear();
  window->host_.web_process_gone();
}

// ---- The Wayland paths

void WebWindow::take_layer_surface() {
  if (host_.display_path() != DisplayPath::layer_shell || !is_layer_widget(label())) return;
  make_layer_surface(gtk_window(), label());
  layer_surface_ = true;
}

void WebWindow::follow_pointer() {
  if (!pointer_from_window_events(host_.display_path())) return;
  gtk_widget_add_events(GTK_WIDGET(view_), GDK_ENTER_NOTIFY_MASK | GDK_POINTER_MOTION_MASK);
  for (const char* signal : {"enter-notify-event", "motion-notify-event"})
    g_signal_connect(view_, signal, G_CALLBACK(on_pointer_event), this);
}

void WebWindow::move_to(int x, int y) {
  if (!layer_surface_) {
    gtk_window_move(gtk_window(), x, y);
    return;
  }
  move_layer_surface(gtk_window(), x, y);
  // The compositor tells a surface nothing of its place: the place asked is the place.
  on_configure();
}

void WebWindow::let_pointer_through() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  cairo_region_t* kept = cairo_region_create();
  if (pointer_from_window_events(host_.display_path())) {
    for (const BandRect& band : hover_band(gdk_window_get_width(gdk), gdk_window_get_height(gdk))) {
      const cairo_rectangle_int_t rect{band.x, band.y, band.width, band.height};
      cairo_region_union_rectangle(kept, &rect);
    }
  }
  gdk_window_input_shape_combine_region(gdk, kept, 0, 0);
  cairo_region_destroy(kept);
}

std::pair<int, int> WebWindow::global_point(GdkWindow* at, double x, double y, double x_root,
                                            double y_root) const {
  const int scale = gtk_widget_get_scale_factor(window_);
  if (!layer_surface_)
    return {static_cast<int>(std::lround(x_root * scale)),
            static_cast<int>(std::lround(y_root * scale))};
  // A layer surface's events are in its own coordinates: from the view's window up to the
  // toplevel's, then from the place the surface was given.
  GdkWindow* top = gtk_widget_get_window(window_);
  for (GdkWindow* each = at; each && each != top; each = gdk_window_get_parent(each))
    gdk_window_coords_to_parent(each, x, y, &x, &y);
  const GdkPoint origin = layer_surface_origin(gtk_window());
  return {static_cast<int>(std::lround((origin.x + x) * scale)),
          static_cast<int>(std::lround((origin.y + y) * scale))};
}

gboolean WebWindow::on_pointer_event(GtkWidget*, GdkEvent* event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  double x = 0, y = 0, x_root = 0, y_root = 0;
  if (!gdk_event_get_coords(event, &x, &y) || !gdk_event_get_root_coords(event, &x_root, &y_root))
    return FALSE;
  const auto [global_x, global_y] = window->global_point(event->any.window, x, y, x_root, y_root);
  pointer_seen(global_x, global_y);
  return FALSE;
}

}  // namespace zarivo::host
