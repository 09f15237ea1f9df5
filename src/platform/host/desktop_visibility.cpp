#include "platform/host/desktop_visibility.h"

#include <algorithm>

namespace zarivo::host {

bool ScreenRect::covers(const ScreenRect& other) const {
  if (other.width <= 0 || other.height <= 0) return false;
  const int64_t right = int64_t{x} + width, bottom = int64_t{y} + height;
  return other.x >= x && other.y >= y && int64_t{other.x} + other.width <= right &&
         int64_t{other.y} + other.height <= bottom;
}

bool can_be_seen(const DesktopScene& scene, unsigned long id, const ScreenRect& area) {
  if (scene.screen_saver_active || scene.output_off) return false;
  const auto& stacking = scene.stacking;
  auto above = std::find_if(stacking.begin(), stacking.end(),
                            [id](const SceneWindow& window) { return window.id == id; });
  above = above == stacking.end() ? stacking.begin() : above + 1;
  return std::none_of(above, stacking.end(), [&area](const SceneWindow& window) {
    return window.mapped && !window.minimised && (window.full_screen || window.maximised) &&
           window.area.covers(area);
  });
}

}  // namespace zarivo::host
