// XFCE keeps each backdrop (screen, monitor, workspace) in the xfconf channel "xfce4-desktop";
// xfdesktop redraws when its properties change. Every backdrop there gets the picture, and so does
// every workspace of each connected monitor, named by its RandR output as xfdesktop names them,
// also before xfdesktop has made any. What the channel holds is read back before and after.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/linux_desktop/session_bus.h"
#include "platform/linux_desktop/x_screen.h"

namespace zarivo::linux_desktop {

namespace {

constexpr const char* kChannel = "xfce4-desktop";

BusMethod xfconf(const char* method) {
  return {"org.xfce.Xfconf", "/org/xfce/Xfconf", "org.xfce.Xfconf", method, true};
}

// Whether a refusal only says that the channel or the folder holds nothing yet.
bool means_empty(const SetOutcome& outcome) {
  return outcome.detail.find("org.xfce.Xfconf.Error.ChannelNotFound") != std::string::npos ||
         outcome.detail.find("org.xfce.Xfconf.Error.PropertyNotFound") != std::string::npos;
}

// The backdrop properties of the channel, or why they cannot be read (an empty channel is none).
std::expected<std::map<std::string, VariantPtr>, SetOutcome> backdrop_properties(
    Deadline deadline) {
  std::map<std::string, VariantPtr> properties;
  auto all =
      call_session_bus(xfconf("GetAllProperties"), g_variant_new("(ss)", kChannel, "/backdrop"),
                       G_VARIANT_TYPE("(a{sv})"), deadline);
  if (!all) {
    if (means_empty(all.error())) return properties;
    return std::unexpected(std::move(all.error()));
  }
  GVariantIter* iterator = nullptr;
  g_variant_get(all->get(), "(a{sv})", &iterator);
  const char* name = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(iterator, "{&sv}", &name, &value)) {
    properties.emplace(name, VariantPtr(value));
  }
  g_variant_iter_free(iterator);
  return properties;
}

// The backdrops to give a picture: those the channel has, and those of the screen's monitors.
std::set<std::string> backdrops_of(const std::map<std::string, VariantPtr>& properties,
                                   Deadline deadline) {
  std::set<std::string> backdrops;
  for (const auto& [name, value] : properties) {
    if (auto backdrop = xfce_backdrop_of(name)) backdrops.insert(std::move(*backdrop));
  }
  const auto left = milliseconds_left(deadline);
  const auto screen = left ? x_screen_layout(std::chrono::milliseconds(*left)) : std::nullopt;
  return xfce_backdrops(std::move(backdrops), screen ? screen->outputs : std::vector<std::string>{},
                        screen ? screen->workspaces : 0);
}

// The first property of `backdrops` that does not hold the picture or the style.
std::optional<std::string> first_differing(const std::map<std::string, VariantPtr>& properties,
                                           const std::set<std::string>& backdrops,
                                           const std::filesystem::path& picture, int style) {
  for (const std::string& backdrop : backdrops) {
    const std::string image = backdrop + "/last-image";
    const auto held_image = properties.find(image);
    if (held_image == properties.end() ||
        !g_variant_is_of_type(held_image->second.get(), G_VARIANT_TYPE_STRING) ||
        picture.string() != g_variant_get_string(held_image->second.get(), nullptr)) {
      return image;
    }
    const std::string style_property = backdrop + "/image-style";
    const auto held_style = properties.find(style_property);
    if (held_style == properties.end() ||
        !g_variant_is_of_type(held_style->second.get(), G_VARIANT_TYPE_INT32) ||
        g_variant_get_int32(held_style->second.get()) != style) {
      return style_property;
    }
  }
  return std::nullopt;
}

class XfconfWallpaper : public WallpaperSetter {
 public:
  std::optional<bool> holds(const std::filesystem::path& picture, WallpaperFill fill,
                            Deadline deadline) override {
    auto properties = backdrop_properties(deadline);
    if (!properties) return false;
    return !first_differing(*properties, backdrops_of(*properties, deadline), picture,
                            xfce_image_style(fill));
  }

  SetOutcome show(const std::filesystem::path& picture, WallpaperFill fill,
                  Deadline deadline) override {
    auto properties = backdrop_properties(deadline);
    if (!properties) return properties.error();
    const std::set<std::string> backdrops = backdrops_of(*properties, deadline);
    const int style = xfce_image_style(fill);
    for (const std::string& backdrop : backdrops) {
      const std::string image = backdrop + "/last-image";
      const std::string style_property = backdrop + "/image-style";
      if (auto set = call_session_bus(xfconf("SetProperty"),
                                      g_variant_new("(ssv)", kChannel, image.c_str(),
                                                    g_variant_new_string(picture.c_str())),
                                      nullptr, deadline);
          !set) {
        return set.error();
      }
      if (auto set = call_session_bus(
              xfconf("SetProperty"),
              g_variant_new("(ssv)", kChannel, style_property.c_str(), g_variant_new_int32(style)),
              nullptr, deadline);
          !set) {
        return set.error();
      }
    }
    auto written = backdrop_properties(deadline);
    if (!written) return written.error();
    if (auto differing = first_differing(*written, backdrops, picture, style)) {
      return {SetOutcome::Kind::refused,
              std::string(kChannel) + " " + *differing + " did not keep the write"};
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<WallpaperSetter> make_xfconf_setter() {
  return std::make_unique<XfconfWallpaper>();
}

}  // namespace zarivo::linux_desktop
