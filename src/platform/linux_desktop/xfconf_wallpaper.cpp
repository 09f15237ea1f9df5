// XFCE keeps each backdrop (screen, monitor, workspace) in the xfconf channel "xfce4-desktop";
// xfdesktop redraws when its properties change. Every backdrop there gets the picture, and so does
// every workspace of each connected monitor, named by its RandR output as xfdesktop names them,
// also before xfdesktop has made any.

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

class XfconfWallpaper : public WallpaperSetter {
 public:
  SetOutcome show(const std::filesystem::path& picture, WallpaperFill fill) override {
    std::set<std::string> backdrops;
    auto all =
        call_session_bus(xfconf("GetAllProperties"), g_variant_new("(ss)", kChannel, "/backdrop"),
                         G_VARIANT_TYPE("(a{sv})"));
    if (all) {
      GVariantIter* properties = nullptr;
      g_variant_get(all->get(), "(a{sv})", &properties);
      const char* name = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_loop(properties, "{&sv}", &name, &value)) {
        if (auto backdrop = xfce_backdrop_of(name)) backdrops.insert(std::move(*backdrop));
      }
      g_variant_iter_free(properties);
    } else if (!means_empty(all.error())) {
      return all.error();
    }
    const auto screen = x_screen_layout();
    backdrops =
        xfce_backdrops(std::move(backdrops), screen ? screen->outputs : std::vector<std::string>{},
                       screen ? screen->workspaces : 0);

    const int style = xfce_image_style(fill);
    for (const std::string& backdrop : backdrops) {
      const std::string image = backdrop + "/last-image";
      const std::string style_property = backdrop + "/image-style";
      if (auto set = call_session_bus(xfconf("SetProperty"),
                                      g_variant_new("(ssv)", kChannel, image.c_str(),
                                                    g_variant_new_string(picture.c_str())),
                                      nullptr);
          !set) {
        return set.error();
      }
      if (auto set = call_session_bus(
              xfconf("SetProperty"),
              g_variant_new("(ssv)", kChannel, style_property.c_str(), g_variant_new_int32(style)),
              nullptr);
          !set) {
        return set.error();
      }
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<WallpaperSetter> make_xfconf_setter() {
  return std::make_unique<XfconfWallpaper>();
}

}  // namespace zarivo::linux_desktop
