#pragma once
// The marked dot's pulse, drawn by the window above its page (pulse_look.h). The engine would
// composite a whole frame of the window for every change of the disc, which without a GPU costs
// several per cent of a core; here each change redraws only the disc's small square, in the
// window's own drawing after its view (so the pointer still goes to the page). Main thread.

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/host/pulse_look.h"

namespace zarivo::host {

class GtkPulse {
 public:
  GtkPulse() = default;
  ~GtkPulse();
  GtkPulse(const GtkPulse&) = delete;
  GtkPulse& operator=(const GtkPulse&) = delete;

  // Draws in `window`, above the view that `hold` names (each new view of the window).
  void attach(GtkWidget* window);
  void hold(GtkWidget* view) { view_ = view; }
  // Where the page shows its marked dot (in the view's pixels), or none. A new spot starts the
  // pulse anew.
  void set_spot(std::optional<PulseSpot> spot);
  // Whether the window can be seen: the pulse is drawn only while it can.
  void set_seen(bool seen);
  // Whether the disc is being drawn (a spot, seen, the window mapped).
  bool running() const { return timer_ != 0; }

 private:
  void update_timer();
  // Has the window draw `area` of the view again.
  void expose(const PixelArea& area);
  // Where the view's top left corner is in the window.
  std::pair<int, int> view_origin() const;
  static gboolean on_tick(gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
  static void on_map_change(GtkWidget*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::optional<PulseSpot> spot_;
  std::int64_t start_us_ = 0;
  bool seen_ = true;
  guint timer_ = 0;
};

}  // namespace zarivo::host
