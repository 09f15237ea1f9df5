#pragma once
// Window and monitor geometry as the framework reports it.

#include <cstdint>
#include <optional>
#include <string>

namespace zarivo::host {

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// A position or size request, in physical pixels or in logical ones (physical divided by the
// window's scale factor).
struct Position {
  double x = 0;
  double y = 0;
  bool logical = false;
};

struct Size {
  double width = 0;
  double height = 0;
  bool logical = false;
};

// A monitor as the framework reports it. Geometry in physical pixels, in virtual-screen
// coordinates; the scale factor is always positive.
struct Monitor {
  std::optional<std::string> name;  // the device name EnumDisplayDevicesW takes
  PhysicalSize size;
  PhysicalPosition position;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

}  // namespace zarivo::host
