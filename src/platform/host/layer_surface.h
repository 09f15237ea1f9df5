#pragma once
// Widget windows as layer surfaces of the compositor's layer shell (GTK's Wayland backend). A
// layer surface stays below every ordinary window and out of the task lists; it stands on one
// output, anchored at that output's top-left corner, and its place is the margins from there.
// Wayland tells no client where its windows are, so the place asked here is the place reported.

#include <gtk/gtk.h>

#include <string_view>

namespace zarivo::host {

// Whether the window of `label` becomes a layer surface on the layer-shell path: the widget
// windows do ("widget-..."), the main window stays an ordinary window.
bool is_layer_widget(std::string_view label);

// Makes `window` a layer surface: the depth layer on the background layer, the other widgets on
// the bottom layer, anchored top-left on the first output, taking no keyboard focus and moved by
// no other surface's exclusive zone. Before the window is realised.
void make_layer_surface(GtkWindow* window, std::string_view label);

// Puts the layer surface's top-left corner at (x, y), global logical coordinates: on the output
// that holds that point (else the first), at the margins from its corner.
void move_layer_surface(GtkWindow* window, int x, int y);

// The layer surface's top-left corner, global logical coordinates.
GdkPoint layer_surface_origin(GtkWindow* window);

}  // namespace zarivo::host
