#include "platform/host/gtk_pulse.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zarivo::host {
namespace {

// The disc is redrawn ten times a second: its 2 s grow in 20 sizes on the ease curve.
constexpr guint kFrameMilliseconds = 100;

}  // namespace

GtkPulse::~GtkPulse() {
  if (timer_) g_source_remove(timer_);
}

GtkWidget* GtkPulse::make_overlay() {
  overlay_ = gtk_overlay_new();
  area_ = gtk_drawing_area_new();
  gtk_widget_set_halign(area_, GTK_ALIGN_START);
  gtk_widget_set_valign(area_, GTK_ALIGN_START);
  gtk_widget_set_no_show_all(area_, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), area_);
  // The pointer goes to the page under the disc.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), area_, TRUE);
  g_signal_connect(area_, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(area_, "map", G_CALLBACK(on_map_change), this);
  g_signal_connect(area_, "unmap", G_CALLBACK(on_map_change), this);
  gtk_widget_show(overlay_);
  return overlay_;
}

void GtkPulse::hold(GtkWidget* view) {
  view_ = view;
  gtk_container_add(GTK_CONTAINER(overlay_), view);
}

void GtkPulse::set_spot(std::optional<PulseSpot> spot) {
  spot_ = spot;
  start_us_ = g_get_monotonic_time();
  place();
  update_timer();
}

void GtkPulse::set_seen(bool seen) {
  // Unmapped, the area stops the timer (on_map_change).
  if (area_) gtk_widget_set_child_visible(area_, seen);
}

void GtkPulse::place() {
  if (!area_) return;
  // The page where the disc was is painted again, whole (see expose_page).
  if (gtk_widget_get_visible(area_)) expose_page(placed_);
  if (!spot_) {
    gtk_widget_hide(area_);
    return;
  }
  placed_ = pulse_area(*spot_);
  // GTK places the area by its margins, which cannot be negative: a disc at the page's edge is
  // drawn from the area's corner instead.
  placed_.width += std::min(placed_.x, 0);
  placed_.height += std::min(placed_.y, 0);
  placed_.x = std::max(placed_.x, 0);
  placed_.y = std::max(placed_.y, 0);
  gtk_widget_set_margin_start(area_, placed_.x);
  gtk_widget_set_margin_top(area_, placed_.y);
  gtk_widget_set_size_request(area_, std::max(placed_.width, 1), std::max(placed_.height, 1));
  gtk_widget_show(area_);
}

void GtkPulse::update_timer() {
  const bool wanted = spot_ && area_ && gtk_widget_get_mapped(area_);
  if (wanted && !timer_) {
    timer_ = g_timeout_add(kFrameMilliseconds, on_tick, this);
  } else if (!wanted && timer_) {
    g_source_remove(timer_);
    timer_ = 0;
  }
}

void GtkPulse::expose_page(const PixelArea& area) {
  if (!view_) return;
  // WebKitGTK's view repaints the part of an exposed area that is mirrored top to bottom in the
  // view: asked for the disc's square alone it would leave the page under the disc unpainted.
  // With the mirrored square exposed too, both are painted whole.
  const PixelArea mirror = mirrored(area, gtk_widget_get_allocated_height(view_));
  gtk_widget_queue_draw_area(view_, area.x, area.y, area.width, area.height);
  gtk_widget_queue_draw_area(view_, mirror.x, mirror.y, mirror.width, mirror.height);
}

void GtkPulse::redraw() {
  gtk_widget_queue_draw(area_);
  expose_page(placed_);
}

gboolean GtkPulse::on_tick(gpointer self) {
  static_cast<GtkPulse*>(self)->redraw();
  return G_SOURCE_CONTINUE;
}

gboolean GtkPulse::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto& pulse = *static_cast<GtkPulse*>(self);
  if (!pulse.spot_) return FALSE;
  const PulseSpot& spot = *pulse.spot_;
  const PulseLook look =
      pulse_look(std::chrono::microseconds(g_get_monotonic_time() - pulse.start_us_));
  cairo_set_source_rgba(cr, spot.red, spot.green, spot.blue, spot.alpha * look.opacity);
  cairo_arc(cr, spot.x - pulse.placed_.x, spot.y - pulse.placed_.y, spot.size * look.scale / 2, 0,
            2 * G_PI);
  cairo_fill(cr);
  return FALSE;
}

void GtkPulse::on_map_change(GtkWidget*, gpointer self) {
  static_cast<GtkPulse*>(self)->update_timer();
}

}  // namespace zarivo::host
