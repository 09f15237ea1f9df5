/*
 * Turns widget windows into layer-shell surfaces and places them by output and margin.
 * make_layer_surface sets the layer, the top-left anchor and the keyboard mode; move_layer_surface
 * picks the output under a point and writes the margins from that output's corner;
 * layer_surface_origin adds the margins back to the output's corner, so a move followed by a read
 * gives back the same point while the surface keeps that output.
 */
#include "platform/host/layer_surface.h"

#include <gtk-layer-shell/gtk-layer-shell.h>

#include <string>

namespace zarivo::host {

namespace {

// The test is half-open, so a point on a right or bottom edge belongs to the next monitor; a point
// on no monitor falls back to monitor 0, and the result is null only when there are no monitors.
GdkMonitor* monitor_at(GdkDisplay* display, int x, int y) {
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    if (x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height)
      return monitor;
  }
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// The output the surface stands on: the one it was given, else the first.
GdkMonitor* monitor_of(GtkWindow* window) {
  if (GdkMonitor* monitor = gtk_layer_get_monitor(window)) return monitor;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

}  // namespace

bool is_layer_widget(std::string_view label) { return label.starts_with("widget"); }

void make_layer_surface(GtkWindow* window, std::string_view label) {
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, std::string("zarivo-").append(label).c_str());
  // Only the exact label "widget-depth" goes on the background layer; every other label gets the
  // bottom layer.
  gtk_layer_set_layer(window, label == "widget-depth" ? GTK_LAYER_SHELL_LAYER_BACKGROUND
                                                      : GTK_LAYER_SHELL_LAYER_BOTTOM);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
  gtk_layer_set_exclusive_zone(window, -1);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

void move_layer_surface(GtkWindow* window, int x, int y) {
  GdkMonitor* monitor = monitor_at(gtk_widget_get_display(GTK_WIDGET(window)), x, y);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  if (gtk_layer_get_monitor(window) != monitor) gtk_layer_set_monitor(window, monitor);
  // Example: an output at (1920, 0) and a point (2000, 50) give a left margin of 80 and a top
  // margin of 50.
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, x - area.x);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, y - area.y);
}

GdkPoint layer_surface_origin(GtkWindow* window) {
  GdkRectangle area{};
  // With no monitor the area stays all zero, so the origin is the margins alone.
  if (GdkMonitor* monitor = monitor_of(window)) gdk_monitor_get_geometry(monitor, &area);
  return {area.x + gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_LEFT),
          area.y + gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_TOP)};
}

}  // namespace zarivo::host
