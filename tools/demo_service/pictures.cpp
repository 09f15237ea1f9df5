/*
 * Draws an item's picture and depth map, its preview and a channel's icon with render_scene, then
 * encodes them. The seed depends only on the channel and the item number, so a repeated request
 * draws from the same seed. The preview of item n shares its seed with the full picture and
 * differs in size. The icon's pixels get an alpha channel from a rounded-square mask before PNG
 * encoding.
 */
#include "demo_service/pictures.h"

#include <algorithm>
#include <cmath>

#include "demo_service/encode.h"
#include "demo_service/scene.h"

namespace zarivo::demo {
namespace {

uint64_t item_seed(const Channel& channel, uint32_t number) {
  // (index + 1) × 1000003 + number: channel 0, item 5 → 1000008; seeds of different channels stay
  // apart while numbers stay below 1000003.
  return (channel_index(channel) + 1) * 1000003ull + number;
}

// Opacity of the icon's rounded square at a pixel: 1 inside, 0 outside, soft on the edge.
float rounded_square_alpha(uint32_t x, uint32_t y, uint32_t side, float radius) {
  // How far a pixel centre lies into the corner zone along one axis: for a side of 64 and radius
  // 14, x = 0 gives 14 − 0.5 = 13.5, and middle pixels give 0.
  auto distance_in = [&](uint32_t at) {
    const float centre = static_cast<float>(at) + 0.5f;
    return std::max({radius - centre, centre - (static_cast<float>(side) - radius), 0.0f});
  };
  const float dx = distance_in(x), dy = distance_in(y);
  // Inside the straight part both distances are 0 and 14.5 clamps to 1; at the corner pixel (0, 0)
  // the distance is about 19.1, giving 0. The extra 0.5 makes a one-pixel soft edge.
  return std::clamp(radius + 0.5f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
}

}  // namespace

Result<ItemFiles> item_files(const Channel& channel, uint32_t number, ImageFormat format) {
  const Frame frame =
      render_scene(channel.theme, item_seed(channel, number), kPictureWidth, kPictureHeight);
  auto encode = [&](int channels, std::span<const uint8_t> pixels) {
    return format == ImageFormat::webp ? encode_webp(frame.width, frame.height, channels, pixels)
                                       : encode_png(frame.width, frame.height, channels, pixels);
  };
  // Picture and depth map take the item's format, as RGB and grey; an encoder failure passes its
  // message on.
  auto picture = encode(3, frame.rgb);
  if (!picture) return fail(picture.error());
  auto depth = encode(1, frame.depth);
  if (!depth) return fail(depth.error());
  return ItemFiles{std::move(*picture), std::move(*depth)};
}

Result<std::string> thumb_file(const Channel& channel, uint32_t number) {
  const Frame frame =
      render_scene(channel.theme, item_seed(channel, number), kThumbWidth, kThumbHeight);
  return encode_webp(frame.width, frame.height, 3, frame.rgb);
}

Result<std::string> icon_file(const Channel& channel) {
  // The icon uses item 7's seed, drawn at icon size.
  const Frame frame = render_scene(channel.theme, item_seed(channel, 7), kIconSide, kIconSide);
  std::vector<uint8_t> rgba(size_t{4} * kIconSide * kIconSide);
  for (uint32_t y = 0; y < kIconSide; ++y) {
    for (uint32_t x = 0; x < kIconSide; ++x) {
      const size_t i = size_t{kIconSide} * y + x;
      std::copy_n(&frame.rgb[3 * i], 3, &rgba[4 * i]);
      // A corner radius of 14 pixels.
      rgba[4 * i + 3] = static_cast<uint8_t>(255 * rounded_square_alpha(x, y, kIconSide, 14));
    }
  }
  return encode_png(kIconSide, kIconSide, 4, rgba);
}

}  // namespace zarivo::demo
