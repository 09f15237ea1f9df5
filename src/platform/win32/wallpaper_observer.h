#pragma once
// Lets a real desktop follow the stand-in's wallpaper: after every successful
// SystemParametersInfoW(SPI_SETDESKWALLPAPER) the observer is called with the new path, on the
// calling thread and outside the stand-in's lock.

#include <filesystem>
#include <functional>

namespace zarivo::win32::native {

using WallpaperObserver = std::function<void(const std::filesystem::path& picture)>;

// Replaces the observer (an empty function: none).
void set_wallpaper_observer(WallpaperObserver observer);

// Called by the wallpaper call itself.
void wallpaper_changed(const std::filesystem::path& picture);

}  // namespace zarivo::win32::native
