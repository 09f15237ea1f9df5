#include "platform/host/gtk_pulse.h"

#include <chrono>
#include <utility>

namespace zarivo::host {
namespace {

// The disc is redrawn ten times a second: its 2 s grow in 20 sizes on the ease curve.
constexpr guint kFrameMilliseconds = 100;

}  // namespace

GtkPulse::~GtkPulse() {
  if (timer_) g_source_remove(timer_);
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
}

void GtkPulse::attach(GtkWidget* window) {
  window_ = window;
  // After the window's own handler, which draws its children.
  g_signal_connect_after(window, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(window, "map", G_CALLBACK(on_map_change), this);
  g_signal_connect(window, "unmap", G_CALLBACK(on_map_change), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
}

void GtkPulse::set_spot(std::optional<PulseSpot> spot) {
  if (spot_) expose(pulse_area(*spot_));
  spot_ = spot;
  start_us_ = g_get_monotonic_time();
  if (spot_) expose(pulse_area(*spot_));
  update_timer();
}

void GtkPulse::set_seen(bool seen) {
  seen_ = seen;
  update_timer();
}

void GtkPulse::update_timer() {
  const bool wanted = spot_ && seen_ && window_ && gtk_widget_get_mapped(window_);
  if (wanted && !timer_) {
    timer_ = g_timeout_add(kFrameMilliseconds, on_tick, this);
  } else if (!wanted && timer_) {
    g_source_remove(timer_);
    timer_ = 0;
  }
}

std::pair<int, int> GtkPulse::view_origin() const {
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(view_, window_, 0, 0, &x, &y);
  return {x, y};
}

void GtkPulse::expose(const PixelArea& area) {
  if (!window_ || !view_) return;
  const auto [dx, dy] = view_origin();
  gtk_widget_queue_draw_area(window_, area.x + dx, area.y + dy, area.width, area.height);
  // WebKitGTK's view repaints the part of an exposed area that is mirrored top to bottom in the
  // view: asked for the disc's square alone it would leave the page under the disc unpainted.
  // With the mirrored square exposed too, both are painted whole.
  const PixelArea mirror = mirrored(area, gtk_widget_get_allocated_height(view_));
  gtk_widget_queue_draw_area(view_, mirror.x, mirror.y, mirror.width, mirror.height);
}

gboolean GtkPulse::on_tick(gpointer self) {
  auto& pulse = *static_cast<GtkPulse*>(self);
  pulse.expose(pulse_area(*pulse.spot_));
  return G_SOURCE_CONTINUE;
}

gboolean GtkPulse::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto& pulse = *static_cast<GtkPulse*>(self);
  if (!pulse.spot_ || !pulse.seen_ || !pulse.view_) return FALSE;
  const PulseSpot& spot = *pulse.spot_;
  const PulseLook look =
      pulse_look(std::chrono::microseconds(g_get_monotonic_time() - pulse.start_us_));
  const auto [dx, dy] = pulse.view_origin();
  cairo_set_source_rgba(cr, spot.red, spot.green, spot.blue, spot.alpha * look.opacity);
  cairo_arc(cr, spot.x + dx, spot.y + dy, spot.size * look.scale / 2, 0, 2 * G_PI);
  cairo_fill(cr);
  return FALSE;
}

void GtkPulse::on_map_change(GtkWidget*, gpointer self) {
  static_cast<GtkPulse*>(self)->update_timer();
}

void GtkPulse::on_destroy(GtkWidget*, gpointer self) {
  auto& pulse = *static_cast<GtkPulse*>(self);
  pulse.window_ = nullptr;
  pulse.view_ = nullptr;
  pulse.update_timer();
}

}  // namespace zarivo::host
