#pragma once
// The marked dot's pulse as the host draws it above a page: a disc of the dot's colour, centred on
// the dot, that grows from the dot's size to 2.5 times while it fades from 80 % opacity to 0, over
// 2 s on the ease curve, repeating. Pure: no display.

#include <chrono>

namespace zarivo::host {

// Where the page shows its marked dot: its centre and diameter in the view's logical pixels, and
// its colour (0 to 1 each).
struct PulseSpot {
  double x = 0;
  double y = 0;
  double size = 0;
  double red = 1, green = 1, blue = 1, alpha = 1;
};

struct PulseLook {
  double scale = 1;    // of the dot's diameter
  double opacity = 0;  // 0 to 1
};

inline constexpr std::chrono::milliseconds kPulsePeriod{2000};
inline constexpr double kPulseLargestScale = 2.5;

// The CSS "ease" timing curve, cubic-bezier(0.25, 0.1, 0.25, 1): the eased progress at the time
// fraction `x` (0 to 1).
double ease(double x);

// The disc `since_start` after the pulse began.
PulseLook pulse_look(std::chrono::nanoseconds since_start);

struct PixelArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelArea&) const = default;
};

// The square of whole pixels that the disc of `spot` covers at its largest, with a pixel of room
// for its smoothed edge.
PixelArea pulse_area(const PulseSpot& spot);

// `area` mirrored top to bottom in a view `height` pixels high.
PixelArea mirrored(const PixelArea& area, int height);

}  // namespace zarivo::host
