#include "platform/host/pulse_look.h"

#include <algorithm>
#include <cmath>

namespace zarivo::host {
namespace {

constexpr double kX1 = 0.25, kY1 = 0.1, kX2 = 0.25, kY2 = 1.0;
constexpr double kLargestOpacity = 0.8;

// One coordinate of the curve at its parameter t, for control values a and b.
double bezier(double t, double a, double b) {
  const double u = 1 - t;
  return 3 * a * u * u * t + 3 * b * u * t * t + t * t * t;
}

}  // namespace

double ease(double x) {
  x = std::clamp(x, 0.0, 1.0);
  // The curve's x grows with t, so t is found by halving; 40 halvings are finer than a double
  // needs for a pixel.
  double low = 0, high = 1;
  for (int step = 0; step < 40; ++step) {
    const double middle = (low + high) / 2;
    (bezier(middle, kX1, kX2) < x ? low : high) = middle;
  }
  return bezier((low + high) / 2, kY1, kY2);
}

PulseLook pulse_look(std::chrono::nanoseconds since_start) {
  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(kPulsePeriod).count();
  const auto into = since_start.count() % period;
  const double progress =
      ease(static_cast<double>(into < 0 ? into + period : into) / static_cast<double>(period));
  return {1 + (kPulseLargestScale - 1) * progress, kLargestOpacity * (1 - progress)};
}

PixelArea pulse_area(const PulseSpot& spot) {
  const double radius = spot.size * kPulseLargestScale / 2 + 1;
  const int left = static_cast<int>(std::floor(spot.x - radius));
  const int top = static_cast<int>(std::floor(spot.y - radius));
  return {left, top, static_cast<int>(std::ceil(spot.x + radius)) - left,
          static_cast<int>(std::ceil(spot.y + radius)) - top};
}

PixelArea mirrored(const PixelArea& area, int height) {
  return {area.x, height - area.y - area.height, area.width, area.height};
}

}  // namespace zarivo::host
