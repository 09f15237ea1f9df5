/*
 * Decides from a desktop snapshot whether our window could be seen, and keeps per-label flags that
 * threads block on until they turn true. can_be_seen looks only at windows stacked above ours, for
 * one that is mapped, not minimised, full-screen or maximised, and covers our area. window_sight
 * creates each label's SightCell on first request under a static mutex and keeps it for the
 * process's life, so the references it returns stay valid.
 */
#include "platform/host/desktop_visibility.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

namespace zarivo::host {

bool ScreenRect::covers(const ScreenRect& other) const {
  if (other.width <= 0 || other.height <= 0) return false;
  // The edges are summed in 64 bits: x = 2147483600 plus width 100 would overflow int32.
  const int64_t right = int64_t{x} + width, bottom = int64_t{y} + height;
  return other.x >= x && other.y >= y && int64_t{other.x} + other.width <= right &&
         int64_t{other.y} + other.height <= bottom;
}

bool can_be_seen(const DesktopScene& scene, unsigned long id, const ScreenRect& area) {
  if (scene.screen_saver_active || scene.output_off) return false;
  const auto& stacking = scene.stacking;
  auto above = std::find_if(stacking.begin(), stacking.end(),
                            [id](const SceneWindow& window) { return window.id == id; });
  // An id that is not found gives end(), so the scan starts at the bottom of the stack.
  above = above == stacking.end() ? stacking.begin() : above + 1;
  return std::none_of(above, stacking.end(), [&area](const SceneWindow& window) {
    return window.mapped && !window.minimised && (window.full_screen || window.maximised) &&
           window.area.covers(area);
  });
}

void SightCell::set(bool seen) {
  {
    std::lock_guard lock(mutex_);
    if (seen_ == seen) return;
    seen_ = seen;
  }
  changed_.notify_all();
}

bool SightCell::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void SightCell::wait_until_seen() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return seen_; });
}

bool SightCell::wait_until_seen_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return seen_; });
}

SightCell& window_sight(std::string_view label) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<SightCell>, std::less<>> cells;
  std::lock_guard lock(mutex);
  auto found = cells.find(label);
  if (found == cells.end())
    found = cells.emplace(std::string(label), std::make_unique<SightCell>()).first;
  return *found->second;
}

}  // namespace zarivo::host
