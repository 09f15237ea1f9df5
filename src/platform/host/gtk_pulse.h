#pragma once
// The marked dot's pulse, drawn by the window above its page (pulse_look.h). The engine would
// composite a whole frame of the window for every change of the disc, which without a GPU costs
// several per cent of a core; here each change redraws only the disc's small square. Main thread.

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>

#include "platform/host/pulse_look.h"

namespace zarivo::host {

class GtkPulse {
 public:
  GtkPulse() = default;
  ~GtkPulse();
  GtkPulse(const GtkPulse&) = delete;
  GtkPulse& operator=(const GtkPulse&) = delete;

  // Wraps the window's content: the returned overlay is what the window holds, `hold` puts each
  // new view in it, under the disc's drawing area.
  GtkWidget* make_overlay();
  void hold(GtkWidget* view);
  // Where the page shows its marked dot, or none. A new spot starts the pulse anew.
  void set_spot(std::optional<PulseSpot> spot);
  // Whether the window can be seen: the pulse is drawn only while it can.
  void set_seen(bool seen);
  // Whether the disc is being drawn (a spot, seen, the drawing area mapped).
  bool running() const { return timer_ != 0; }

 private:
  void place();
  // Has the page under `area` painted again.
  void expose_page(const PixelArea& area);
  void update_timer();
  void redraw();
  static gboolean on_tick(gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);
  static void on_map_change(GtkWidget*, gpointer self);

  GtkWidget* overlay_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkWidget* area_ = nullptr;
  std::optional<PulseSpot> spot_;
  PixelArea placed_{};
  std::int64_t start_us_ = 0;
  guint timer_ = 0;
};

}  // namespace zarivo::host
