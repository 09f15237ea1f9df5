#pragma once
// The demo's picture files, drawn by scene.h and encoded on request.

#include <cstdint>
#include <string>

#include "common/result.h"
#include "demo_service/content.h"
#include "demo_service/feeds.h"

namespace zarivo::demo {

inline constexpr uint32_t kPictureWidth = 1920;
inline constexpr uint32_t kPictureHeight = 1080;
inline constexpr uint32_t kThumbWidth = 480;
inline constexpr uint32_t kThumbHeight = 270;
inline constexpr uint32_t kIconSide = 64;

struct ItemFiles {
  std::string picture;
  std::string depth;  // a grey picture of the same size and format
};
// An item's picture and depth map, made together: the scene is drawn once for both.
Result<ItemFiles> item_files(const Channel& channel, uint32_t number, ImageFormat format);
// The item's picture, smaller, as WebP: the catalogue's preview.
Result<std::string> thumb_file(const Channel& channel, uint32_t number);
// A small landscape with rounded corners, as RGBA PNG.
Result<std::string> icon_file(const Channel& channel);

}  // namespace zarivo::demo
