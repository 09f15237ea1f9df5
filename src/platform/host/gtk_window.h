#pragma once
// A window of the GTK backend (gtk_window.cpp): the GTK window that holds a web view
// (gtk_web_view.h), its X11 properties, its geometry, the desktop model's show commands, the
// drag, the layer-shell placement and whether it can be seen. Main thread for everything but the
// Window calls, which hand over through the host's MainQueue.

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/app_builder.h"
#include "platform/host/app_context.h"
#include "platform/host/app_handle.h"
#include "platform/host/desktop_visibility.h"
#include "platform/host/gtk_pulse.h"
#include "platform/host/gtk_web_view.h"
#include "platform/host/main_queue.h"
#include "platform/win32/native_windows.h"

namespace zarivo::host {

class GtkHost;

class WebWindow : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(GtkHost& host, WindowConfig config);
  ~WebWindow() override;

  // Creates the GTK window and its web view (related to `first` when given) and starts loading the
  // page. Main thread.
  void create(WebKitWebContext* context, WebKitWebView* first);

  const std::string& label() const override { return config_.label; }
  Result<> show() override;
  Result<> hide() override;
  Result<> set_focus() override;
  Result<bool> is_visible() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
  Result<> set_position(Position position) override;
  Result<> set_size(Size size) override;
  Result<> set_ignore_cursor_events(bool ignore) override;
  Result<win32::HWND> hwnd() override;
  Result<> emit(std::string_view event, std::string_view payload_json) override;

  // ---- Main thread only

  GtkWebView& web_view() { return web_view_; }
  const GtkWebView& web_view() const { return web_view_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  bool closed() const { return window_ == nullptr; }
  // Starts a move drag with the last pressed pointer button.
  Result<> start_dragging();
  // What the desktop model asks of the real window (physical pixels).
  void apply_move_resize(int x, int y, int width, int height);
  void apply_keep_below();
  void apply_tool_window(bool tool_window);
  void apply_desktop_layer(bool desktop_layer);
  void apply_show_command(int command);
  unsigned long x11_id() const;
  // Replaces the view with a new one related to `related` (sharing its web process) and loads
  // the page in it.
  void renew_view(WebKitWebView* related);
  // Whether the window can be seen on the desktop: while it cannot, its view is unmapped (the
  // page is hidden and draws nothing); it keeps its size and place.
  void set_seen(bool seen);
  // Whether the window is on the screen and can be seen there, as the X server has it (GDK may
  // count a window that was unmapped from outside as mapped): the pulse is drawn only then.
  void set_in_sight(bool in_sight) { pulse_.set_seen(in_sight); }
  // Draws the marked dot's pulse where the page shows the dot (none: stops it).
  void set_pulse(std::optional<PulseSpot> spot);
  bool pulse_running() const { return pulse_.running(); }
  // The outer frame in root-window pixels.
  ScreenRect screen_area() const;

 private:
  // Shows the view, then the window.
  void show_window();
  // ---- The Wayland paths' own (each a no-op on the other paths)
  // Makes the window a layer surface when it is a widget on the layer-shell path.
  void take_layer_surface();
  // Follows the pointer from the view's own events when the session's pointer comes from them.
  void follow_pointer();
  // Moves the window; a layer surface is moved by its margins and reports the place at once.
  void move_to(int x, int y);
  // The input region that lets the pointer through: none on X11, the hover band where the
  // pointer comes from the window's own events.
  void let_pointer_through();
  // Puts the view made last into the window, with the window's own handlers of its events.
  void hold_view();
  // The outer frame and scale factor (logical pixels and the factor, as GDK gives them). The main
  // thread reads them live and keeps a copy current from configure, map, state and frame-extent
  // events, so that other threads (the hover watchers, many times a second) read the geometry
  // without a round trip to the main thread.
  struct Geometry {
    GdkRectangle frame{};
    int scale = 1;
    bool open = false;
  };
  Geometry live_geometry() const;
  void note_geometry();
  template <class T>
  Result<T> read_geometry(T (*read)(const Geometry&));

  template <class T>
  Result<T> query(std::function<Result<T>()> task);
  Result<> change(std::function<void()> task);
  Result<> open_check() const;

  void on_configure();
  void on_destroyed();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_map_change(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_property(GtkWidget*, GdkEventProperty*, gpointer self);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  // The pointer's entering the view and its motions over it.
  static gboolean on_pointer_event(GtkWidget*, GdkEvent*, gpointer self);
  // Where a pointer event at (x, y) of the view's GdkWindow `at` is, global physical pixels.
  std::pair<int, int> global_point(GdkWindow* at, double x, double y, double x_root,
                                   double y_root) const;
  static void on_window_show(GtkWidget*, gpointer self);

  void report_visibility();
  void fire(WindowEventKind kind);

  GtkHost& host_;
  WindowConfig config_;
  std::shared_ptr<MainQueue> queue_;
  GtkWidget* window_ = nullptr;
  GtkWebView web_view_;
  GtkPulse pulse_;
  std::atomic<win32::HWND> hwnd_{nullptr};
  GdkRectangle last_frame_{};
  std::mutex geometry_mutex_;
  Geometry geometry_;
  // Keep-below as last asked by the desktop model; asked again whenever the window is mapped.
  bool keep_below_ = false;
  // A layer surface of the compositor's layer shell (layer_surface.h).
  bool layer_surface_ = false;
  // The pointer passes through (set_ignore_cursor_events).
  bool click_through_ = false;
  // The window's own size (GDK's) that the pass-through input region was made for.
  int pass_through_width_ = 0, pass_through_height_ = 0;
  bool minimised_ = false;
  bool seen_ = true;
  // The last pointer press in the page, for start_dragging.
  guint press_button_ = 0;
  gint press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
  std::shared_ptr<win32::NativeWindowSink> sink_;
};

}  // namespace zarivo::host
