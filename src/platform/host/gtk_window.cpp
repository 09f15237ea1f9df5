// A window of the GTK backend: its GTK window, which holds the web view, and the window
// operations, with the X11 properties the window table asks for.

#include "platform/host/gtk_window.h"

#include <cmath>

#include "common/output.h"
#include "platform/host/bridge_messages.h"
#include "platform/host/gtk_desktop.h"
#include "platform/host/gtk_host.h"
#include "platform/host/layer_surface.h"

// After our headers: Xlib defines macros with common names.
#include <gdk/gdkx.h>

namespace zarivo::host {

namespace {

// The name of the event handed to the page whenever the window moves; its payload is the new outer
// position in physical pixels.
constexpr std::string_view kMovedEvent = "zarivo:window-moved";

// ShowWindow commands of the Win32 desktop model.
constexpr int kHide = 0, kShowMinimized = 2, kMinimize = 6, kShowMinNoActive = 7,
              kForceMinimize = 11, kShowNoActivate = 4, kShowNa = 8;

// The error text that query, change, read_geometry and hwnd return once the GTK window is gone.
std::string closed_text(const std::string& label) { return "the window " + label + " is closed"; }

// Builds the window icon from the context's RGBA pixels and returns null (no icon is set) unless
// the buffer holds exactly width × height × 4 bytes and the width is non-zero; a 32 × 32 icon, for
// example, needs 4096 bytes.
GdkPixbuf* icon_pixbuf(const AppContext& context) {
  if (context.icon_rgba.size() != size_t{context.icon_width} * context.icon_height * 4 ||
      context.icon_width == 0)
    return nullptr;
  // g_bytes_new copies the pixels, and each row is width × 4 bytes: 8 bits a sample, with alpha.
  GBytes* bytes = g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(context.icon_width),
      static_cast<int>(context.icon_height), static_cast<int>(context.icon_width * 4));
  // The pixbuf keeps its own reference to the bytes, so dropping ours here leaves the pixels alive
  // as long as the pixbuf.
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

// web_view_ is given a reference to config_, which is declared before it in the class and so
// already holds the moved-in config.
WebWindow::WebWindow(GtkHost& host, WindowConfig config)
    : host_(host),
      config_(std::move(config)),
      queue_(host.queue()),
      web_view_(host, *this, config_) {}

// Runs the teardown only when on_destroyed has not yet happened. The handlers are disconnected
// before the widget is destroyed so that GTK's destroy signal does not call back into this
// half-destroyed object.
WebWindow::~WebWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (web_view_.webkit()) g_signal_handlers_disconnect_by_data(web_view_.webkit(), this);
    web_view_.release();
    gtk_widget_destroy(window_);
  }
}

// The order matters: properties and layer surface first, then the view is made and placed, then
// signals, realisation, the desktop model's registration, the page load and, last, the show.
void WebWindow::create(WebKitWebContext* context, WebKitWebView* first) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.title.c_str());
  // The configured size is rounded to whole logical pixels, e.g. 799.6 → 800.
  const int width = static_cast<int>(std::lround(config_.width));
  const int height = static_cast<int>(std::lround(config_.height));
  gtk_window_set_default_size(window, width, height);
  // A fixed window also gets a size request of its configured size, so GTK lays it out at no less
  // than that.
  if (!config_.resizable) gtk_widget_set_size_request(window_, width, height);
  gtk_window_set_resizable(window, config_.resizable);
  gtk_window_set_decorated(window, config_.decorations);
  gtk_window_set_skip_taskbar_hint(window, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config_.skip_taskbar);
  // gtk_window_set_icon takes its own reference, so ours is released at once.
  if (GdkPixbuf* icon = icon_pixbuf(host_.context())) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  // An RGBA visual is used only if the screen offers one; app-paintable keeps GTK from painting
  // its background under a transparent page.
  if (config_.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
      gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  take_layer_surface();
  pulse_.attach(window_);

  // The view is made before hold_view puts it into the window and connects the window's handlers
  // to it.
  web_view_.create(context, first);
  hold_view();
  // The view of a window created hidden stays hidden, so its page is laid out at no size (and a
  // full-screen canvas takes no memory) until the window is first shown.
  if (config_.visible) gtk_widget_show(web_view_.widget());

  // Every way of showing the window shows the view too; the show commands below do it first, so
  // the window maps with its page sized.
  g_signal_connect(window_, "show", G_CALLBACK(on_window_show), this);
  // delete-event lets the host veto the close; destroy ends the window for good.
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
  // A realised window has a GdkWindow, which live_geometry and x11_id need.
  gtk_widget_realize(window_);
  // Fills the copy other threads read, and last_frame_ becomes the baseline, so on_configure
  // reports only real moves and resizes.
  note_geometry();
  last_frame_ = live_geometry().frame;
  const int scale = gtk_widget_get_scale_factor(window_);
  // The sink holds a weak reference, so the desktop model does not keep the window alive;
  // weak_from_this (and shared_from_this in query and change) needs this object to be owned by a
  // shared_ptr.
  sink_ = make_window_sink(weak_from_this(), queue_);
  // Registered in physical pixels: logical frame × scale, e.g. (100, 50, 800, 600) at scale 2 →
  // (200, 100, 1600, 1200).
  hwnd_ = win32::native::register_window("zarivo", config_.title, last_frame_.x * scale,
                                         last_frame_.y * scale, last_frame_.width * scale,
                                         last_frame_.height * scale, config_.visible, sink_);

  web_view_.load_page();
  if (config_.visible) gtk_widget_show(window_);
}

// Shared by create and renew_view. The button press is recorded for start_dragging, and the
// pointer is followed on the paths that need it.
void WebWindow::hold_view() {
  gtk_container_add(GTK_CONTAINER(window_), web_view_.widget());
  pulse_.hold(web_view_.widget());
  g_signal_connect(web_view_.webkit(), "button-press-event", G_CALLBACK(on_button_press), this);
  follow_pointer();
}

void WebWindow::renew_view(WebKitWebView* related) {
  // Read before the old view goes, so the new view is shown only if the old one was.
  const bool shown = gtk_widget_get_visible(web_view_.widget()) != 0;
  g_signal_handlers_disconnect_by_data(web_view_.webkit(), this);
  // The old page's dot is gone with it, so the pulse is stopped.
  pulse_.set_spot(std::nullopt);
  web_view_.renew(related);
  hold_view();
  // A newly added widget is child-visible, so a window that cannot be seen has its new view hidden
  // again to match set_seen.
  if (!seen_) gtk_widget_set_child_visible(web_view_.widget(), FALSE);
  if (shown) gtk_widget_show(web_view_.widget());
  web_view_.load_page();
}

void WebWindow::set_seen(bool seen) {
  // A no-op when the state is unchanged or the view has been released.
  if (seen == seen_ || !web_view_.webkit()) return;
  seen_ = seen;
  // A child that is not child-visible is unmapped but keeps its allocation, so the window keeps
  // its size and place.
  gtk_widget_set_child_visible(web_view_.widget(), seen);
}

void WebWindow::set_pulse(std::optional<PulseSpot> spot) { pulse_.set_spot(spot); }

// The live frame times the scale, e.g. (10, 20, 800, 600) at scale 2 → (20, 40, 1600, 1200).
ScreenRect WebWindow::screen_area() const {
  const Geometry now = live_geometry();
  return {now.frame.x * now.scale, now.frame.y * now.scale, now.frame.width * now.scale,
          now.frame.height * now.scale};
}

void WebWindow::show_window() {
  gtk_widget_show(web_view_.widget());
  gtk_widget_show(window_);
}

unsigned long WebWindow::x11_id() const {
  // Returns 0 when the window is closed or unrealised, or when GDK is not on X11.
  GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
  return gdk && GDK_IS_X11_WINDOW(gdk) ? GDK_WINDOW_XID(gdk) : 0;
}

// ---- Hand-off to the main thread

template <class T>
Result<T> WebWindow::query(std::function<Result<T>()> task) {
  // The shared pointer keeps the window alive until the task has run on the main thread; closed()
  // is checked there because the window may close in between.
  auto self = shared_from_this();
  return queue_->query<T>([self, task = std::move(task)]() -> Result<T> {
    if (self->closed()) return fail(closed_text(self->label()));
    return task();
  });
}

Result<> WebWindow::change(std::function<void()> task) {
  auto self = shared_from_this();
  // On the main thread the task runs at once and a closed window is reported. From other threads
  // it is posted and success is returned without waiting; if the window has closed by then, the
  // task is skipped silently.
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
    gtk_widget_show(web_view_.widget());
    gtk_window_present(gtk_window());
  });
}

Result<bool> WebWindow::is_visible() {
  // GTK's visible flag; a minimised window still counts as visible.
  return query<bool>([this]() -> Result<bool> { return gtk_widget_get_visible(window_) != 0; });
}

// ---- Geometry

WebWindow::Geometry WebWindow::live_geometry() const {
  Geometry now;
  // A layer surface has no frame: its origin is where it was placed, and its size is the window's
  // own. Otherwise the frame extents include the window manager's decorations.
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
  // The copy is written under the mutex that read_geometry takes.
  geometry_ = now;
}

template <class T>
Result<T> WebWindow::read_geometry(T (*read)(const Geometry&)) {
  // The main thread reads the live geometry. Other threads read the copy, and fail once the queue
  // has ended or once the copy is marked not open (before create notes it, or after destruction).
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
    // E.g. a frame at (150, 75) with scale 2 → (300, 150).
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
    // GDK gives the monitor that the window overlaps most.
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
    // Edges are half-open: a monitor at x 0 with width 1920 holds x 0 but not x 1920, which goes
    // to its neighbour. The first monitor that matches wins; none gives an empty optional.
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
    // Physical coordinates are divided by the scale and rounded half away from zero, e.g. (300,
    // 201) at scale 2 → (150, 101); logical ones are used as given.
    const double scale = position.logical ? 1.0 : gtk_widget_get_scale_factor(window_);
    move_to(static_cast<int>(std::lround(position.x / scale)),
            static_cast<int>(std::lround(position.y / scale)));
  });
}

Result<> WebWindow::set_size(Size size) {
  return change([this, size] {
    const double scale = size.logical ? 1.0 : gtk_widget_get_scale_factor(window_);
    // Each side is at least 1: physical 0 → 1, and physical 1 at scale 2 → lround(0.5) = 1.
    const int width = std::max(1, static_cast<int>(std::lround(size.width / scale)));
    const int height = std::max(1, static_cast<int>(std::lround(size.height / scale)));
    // A window that is not resizable keeps exactly its requested size.
    if (!config_.resizable) gtk_widget_set_size_request(window_, width, height);
    gtk_window_resize(gtk_window(), width, height);
  });
}

Result<> WebWindow::set_ignore_cursor_events(bool ignore) {
  return change([this, ignore] {
    // Remembered so that on_configure remakes the pass-through region when the size changes; a
    // null region restores input over the whole window.
    click_through_ = ignore;
    if (ignore)
      let_pointer_through();
    else
      gdk_window_input_shape_combine_region(gtk_widget_get_window(window_), nullptr, 0, 0);
  });
}

Result<win32::HWND> WebWindow::hwnd() {
  // An atomic read, usable from any thread; null before create registers the window and after
  // on_destroyed takes the handle.
  if (win32::HWND handle = hwnd_.load()) return handle;
  return fail(closed_text(label()));
}

Result<> WebWindow::emit(std::string_view event, std::string_view payload_json) {
  // The payload is checked on the calling thread, so a bad payload fails the call instead of being
  // dropped later.
  if (!is_json(payload_json)) return fail("the event payload is not JSON");
  auto message = event_message(event, payload_json);
  auto self = shared_from_this();
  queue_->run_or_post([self, message = std::move(message)]() mutable {
    self->web_view_.deliver(std::move(message));
  });
  return {};
}

Result<> WebWindow::start_dragging() {
  // Uses the last press that on_button_press recorded; it fails if there has been none.
  if (press_button_ == 0) return fail("no pointer button is pressed");
  gtk_window_begin_move_drag(gtk_window(), static_cast<gint>(press_button_), press_x_, press_y_,
                             press_time_);
  return {};
}

// ---- Desktop model requests (physical pixels)

void WebWindow::apply_move_resize(int x, int y, int width, int height) {
  const int scale = gtk_widget_get_scale_factor(window_);
  // The position is divided as integers, which truncates (301 / 2 → 150), while the size goes
  // through set_size as physical and is rounded; on the main thread change runs it at once.
  move_to(x / scale, y / scale);
  set_size({double(width), double(height), false});
}

void WebWindow::apply_keep_below() {
  // Remembered so that on_map_change can ask again once the window is mapped.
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

// Minimising commands show the window first, then iconify it, so a hidden window comes back
// minimised. The no-activate commands turn focus-on-map off only around the show. Any other
// command shows and restores.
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
  // prevent_close starts false; only on_delete reads it back.
  WindowEvent event{kind, false};
  host_.window_event(*this, event);
}

void WebWindow::report_visibility() {
  // Skipped once the handle has been unregistered.
  if (win32::HWND handle = hwnd_.load())
    win32::native::window_visibility(handle, gtk_widget_get_mapped(window_) != 0, minimised_);
}

void WebWindow::on_configure() {
  // The copy is refreshed before the comparison, so readers on other threads see the new frame.
  note_geometry();
  const GdkRectangle frame = live_geometry().frame;
  const bool moved = frame.x != last_frame_.x || frame.y != last_frame_.y;
  const bool resized = frame.width != last_frame_.width || frame.height != last_frame_.height;
  last_frame_ = frame;
  // The frame is read from the X server, which may already hold a new size that GDK's window
  // learns only from a later configure event: the input region follows GDK's own size.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // The region is remade only when GDK's size differs from the one it was built for.
  if (click_through_ && (gdk_window_get_width(gdk) != pass_through_width_ ||
                         gdk_window_get_height(gdk) != pass_through_height_))
    let_pointer_through();
  if (!moved && !resized) return;
  const int scale = gtk_widget_get_scale_factor(window_);
  // The desktop model hears of moves and resizes in physical pixels.
  if (win32::HWND handle = hwnd_.load())
    win32::native::window_moved(handle, frame.x * scale, frame.y * scale, frame.width * scale,
                                frame.height * scale);
  if (moved) {
    fire(WindowEventKind::moved);
    // E.g. frame (100, 40) at scale 2 → {"x":200,"y":80}. The closed() checks cover a host handler
    // of moved that closed the window.
    const std::string payload = "{\"x\":" + std::to_string(frame.x * scale) +
                                ",\"y\":" + std::to_string(frame.y * scale) + "}";
    if (!closed()) web_view_.deliver(event_message(kMovedEvent, payload));
  }
  if (resized && !closed()) fire(WindowEventKind::resized);
}

void WebWindow::on_destroyed() {
  // Runs once: window_ is null afterwards, and closed() reports true.
  if (!window_) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(web_view_.webkit(), this);
  web_view_.release();
  window_ = nullptr;
  {
    std::lock_guard lock(geometry_mutex_);
    // Other threads' geometry reads fail from now on.
    geometry_.open = false;
  }
  // exchange makes sure the handle is unregistered only once and that hwnd() fails afterwards.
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
  // Keeps the window alive even if the host drops its last reference while handling the event or
  // in window_destroyed.
  auto keep = window->shared_from_this();
  WindowEvent event{WindowEventKind::destroyed, false};
  // Fired before on_destroyed, while the window still counts as open.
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
  // Minimised follows the iconified bit of the new state.
  window->minimised_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  window->note_geometry();
  window->report_visibility();
  return FALSE;
}

gboolean WebWindow::on_property(GtkWidget*, GdkEventProperty* event, gpointer self) {
  // Interned once, on the first property event.
  static GdkAtom frame_extents = gdk_atom_intern_static_string("_NET_FRAME_EXTENTS");
  if (event->atom == frame_extents) static_cast<WebWindow*>(self)->note_geometry();
  return FALSE;
}

void WebWindow::on_scale_changed(GObject*, GParamSpec*, gpointer self) {
  static_cast<WebWindow*>(self)->note_geometry();
}

gboolean WebWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  // Root coordinates and the event time are what gtk_window_begin_move_drag needs. FALSE lets the
  // page still get the press.
  window->press_button_ = event->button;
  window->press_x_ = static_cast<gint>(event->x_root);
  window->press_y_ = static_cast<gint>(event->y_root);
  window->press_time_ = event->time;
  return FALSE;
}

void WebWindow::on_window_show(GtkWidget*, gpointer self) {
  gtk_widget_show(static_cast<WebWindow*>(self)->web_view_.widget());
}

// ---- The Wayland paths

void WebWindow::take_layer_surface() {
  // Only on the layer-shell path, and only for labels that is_layer_widget accepts.
  if (host_.display_path() != DisplayPath::layer_shell || !is_layer_widget(label())) return;
  make_layer_surface(gtk_window(), label());
  layer_surface_ = true;
}

void WebWindow::follow_pointer() {
  if (!pointer_from_window_events(host_.display_path())) return;
  // The view must ask for enter and motion events before it receives them.
  gtk_widget_add_events(web_view_.widget(), GDK_ENTER_NOTIFY_MASK | GDK_POINTER_MOTION_MASK);
  for (const char* signal : {"enter-notify-event", "motion-notify-event"})
    g_signal_connect(web_view_.webkit(), signal, G_CALLBACK(on_pointer_event), this);
}

void WebWindow::move_to(int x, int y) {
  if (!layer_surface_) {
    gtk_window_move(gtk_window(), x, y);
    return;
  }
  // The surface is moved by its margins; on_configure then reports the move and notes the
  // geometry.
  move_layer_surface(gtk_window(), x, y);
  // The compositor tells a surface nothing of its place: the place asked is the place.
  on_configure();
}

void WebWindow::let_pointer_through() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // Recorded so that on_configure can tell when the region is out of date.
  pass_through_width_ = gdk_window_get_width(gdk);
  pass_through_height_ = gdk_window_get_height(gdk);
  cairo_region_t* kept = cairo_region_create();
  // On X11 the region stays empty, so the pointer passes through the whole window. Where the
  // pointer comes from window events, the hover band is kept so that enter and motion still arrive
  // there.
  if (pointer_from_window_events(host_.display_path())) {
    for (const BandRect& band : hover_band(pass_through_width_, pass_through_height_)) {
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
  // Without a layer surface, root coordinates times the scale, e.g. x_root 400.4 at scale 2 → 801.
  if (!layer_surface_)
    return {static_cast<int>(std::lround(x_root * scale)),
            static_cast<int>(std::lround(y_root * scale))};
  // A layer surface's events are in its own coordinates: from the view's window up to the
  // toplevel's, then from the place the surface was given.
  GdkWindow* top = gtk_widget_get_window(window_);
  // Stops at the toplevel's GdkWindow, or at the root if `at` is not under it.
  for (GdkWindow* each = at; each && each != top; each = gdk_window_get_parent(each))
    gdk_window_coords_to_parent(each, x, y, &x, &y);
  const GdkPoint origin = layer_surface_origin(gtk_window());
  return {static_cast<int>(std::lround((origin.x + x) * scale)),
          static_cast<int>(std::lround((origin.y + y) * scale))};
}

gboolean WebWindow::on_pointer_event(GtkWidget*, GdkEvent* event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  double x = 0, y = 0, x_root = 0, y_root = 0;
  // Events that carry no coordinates are ignored; returning FALSE always lets the page handle the
  // event too.
  if (!gdk_event_get_coords(event, &x, &y) || !gdk_event_get_root_coords(event, &x_root, &y_root))
    return FALSE;
  const auto [global_x, global_y] = window->global_point(event->any.window, x, y, x_root, y_root);
  pointer_seen(global_x, global_y);
  return FALSE;
}

}  // namespace zarivo::host
