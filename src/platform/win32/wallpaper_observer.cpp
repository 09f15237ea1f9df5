/*
 * Keeps at most one wallpaper observer, held as a shared pointer behind a mutex. Setting and
 * reading the pointer are the only work done under the lock. wallpaper_changed takes its own copy
 * and calls the observer after releasing the lock, so a replacement made during a call cannot
 * destroy the function that is running.
 */
#include "platform/win32/wallpaper_observer.h"

#include <memory>
#include <mutex>

namespace zarivo::win32::native {

namespace {

std::mutex observer_mutex;
std::shared_ptr<const WallpaperObserver> current_observer;

}  // namespace

void set_wallpaper_observer(WallpaperObserver observer) {
  // An empty function is stored as nullptr, so wallpaper_changed calls nothing instead of calling
  // an empty std::function.
  auto next = observer ? std::make_shared<const WallpaperObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(observer_mutex);
  current_observer = std::move(next);
}

void wallpaper_changed(const std::filesystem::path& picture) {
  std::shared_ptr<const WallpaperObserver> observer;
  {
    std::lock_guard lock(observer_mutex);
    // Copying the pointer keeps this observer alive for the call below, even if another thread
    // replaces it at once.
    observer = current_observer;
  }
  if (observer) (*observer)(picture);
}

}  // namespace zarivo::win32::native
