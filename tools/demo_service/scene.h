#pragma once
// Landscape pictures drawn from a seed, each with its depth map: a sky with a sun or moon, layers
// of ridges or a skyline standing on the horizon, and water, land or a glowing grid in front. The
// depth map follows the same shapes (far is dark, near is bright), so a relief made from it lines
// up with the picture.

#include <cstdint>
#include <vector>

namespace zarivo::demo {

// What stands on the horizon and in front of it.
enum class Theme {
  harbour,     // a skyline over water
  metropolis,  // two rows of towers over a plaza
  circuit,     // ridges over a glowing perspective grid
  wilderness,  // three mountain ridges over a lake
  dunes,       // golden dunes under a large sun
};

struct Frame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;    // 3 bytes per pixel, rows from the top
  std::vector<uint8_t> depth;  // 1 byte per pixel: 0 far, 255 near
};

// The same theme, seed and size always give the same frame; different seeds differ in time of day,
// horizon, sun and every outline.
Frame render_scene(Theme theme, uint64_t seed, uint32_t width, uint32_t height);

}  // namespace zarivo::demo
