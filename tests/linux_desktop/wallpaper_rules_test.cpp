// What each desktop family is told, without any I/O.

#include "platform/linux_desktop/wallpaper_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zarivo::linux_desktop {
namespace {

// The names form a colon-separated list and the first entry naming a known family decides.
// KDE:GNOME gives plasma because KDE comes first, GNOMEISH gives other because a name must match
// whole, xfce shows that the XFCE match ignores case, and ::MATE shows that empty entries are
// skipped.
TEST(ChooseDesktop, TakesTheFirstKnownNameOfTheList) {
  struct Case {
    const char* names;
    DesktopFamily family;
  };
  // Unity:Unity7:ubuntu gives gnome with no GNOME entry, so at least one of those names maps to
  // the GNOME family; LXQt: and i3 map to nothing.
  const std::vector<Case> cases = {
      {"GNOME", DesktopFamily::gnome},
      {"ubuntu:GNOME", DesktopFamily::gnome},
      {"GNOME-Classic:GNOME", DesktopFamily::gnome},
      {"Unity:Unity7:ubuntu", DesktopFamily::gnome},
      {"Budgie:GNOME", DesktopFamily::gnome},
      {"X-Cinnamon", DesktopFamily::cinnamon},
      {"MATE", DesktopFamily::mate},
      {"XFCE", DesktopFamily::xfce},
      {"xfce", DesktopFamily::xfce},
      {"KDE", DesktopFamily::plasma},
      {"KDE:GNOME", DesktopFamily::plasma},
      {"", DesktopFamily::other},
      {"i3", DesktopFamily::other},
      {"LXQt:", DesktopFamily::other},
      {"GNOMEISH", DesktopFamily::other},
      {"::MATE", DesktopFamily::mate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    EXPECT_EQ(choose_desktop(c.names), c.family);
  }
}

TEST(FileUri, EncodesEveryByteOutsideTheSafeSet) {
  // Letters, digits, -, _, ., ~ and / pass unchanged.
  EXPECT_EQ(file_uri("/home/li/.cache/a-b_c~d.png"), "file:///home/li/.cache/a-b_c~d.png");
  // Each UTF-8 byte is escaped on its own, so 壁 becomes three %XX groups; space, %, #, ? and "
  // become %20, %25, %23, %3F and %22.
  EXPECT_EQ(file_uri("/tmp/壁纸 100%/#1?\"x\".png"),
            "file:///tmp/%E5%A3%81%E7%BA%B8%20100%25/%231%3F%22x%22.png");
}

// Each row gives a fill's gsettings picture-options text, its XFCE image-style number and its
// Plasma FillMode number; Plasma gets 2 for both fill and span.
TEST(FillStyles, EachDesktopHasItsNameForEachStyle) {
  struct Case {
    WallpaperFill fill;
    const char* option;
    int xfce;
    int plasma;
  };
  const std::vector<Case> cases = {
      {WallpaperFill::fill, "zoom", 5, 2},         {WallpaperFill::fit, "scaled", 4, 1},
      {WallpaperFill::stretch, "stretched", 3, 0}, {WallpaperFill::tile, "wallpaper", 2, 3},
      {WallpaperFill::center, "centered", 1, 6},   {WallpaperFill::span, "spanned", 6, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(gsettings_picture_option(c.fill), c.option);
    EXPECT_EQ(xfce_image_style(c.fill), c.xfce);
    EXPECT_EQ(plasma_fill_mode(c.fill), c.plasma);
  }
}

TEST(FillStyles, TheRegistryTextsNameThemAsWindowsReadsThem) {
  using win32::native::wallpaper_fill;
  // wallpaper_fill takes a style text and a tile text: 10 is fill, 6 fit, 22 span, 2 stretch, and
  // 0 center unless tile is 1.
  EXPECT_EQ(wallpaper_fill(u"10", u"0"), WallpaperFill::fill);
  EXPECT_EQ(wallpaper_fill(u"6", u"0"), WallpaperFill::fit);
  EXPECT_EQ(wallpaper_fill(u"22", u"0"), WallpaperFill::span);
  EXPECT_EQ(wallpaper_fill(u"2", u"0"), WallpaperFill::stretch);
  EXPECT_EQ(wallpaper_fill(u"0", u"0"), WallpaperFill::center);
  EXPECT_EQ(wallpaper_fill(u"0", u"1"), WallpaperFill::tile);
  // Empty texts give fill, but an empty style with tile 1 gives tile, so an empty style counts as
  // 0 for the tile flag.
  EXPECT_EQ(wallpaper_fill(u"", u""), WallpaperFill::fill);
  EXPECT_EQ(wallpaper_fill(u"", u"1"), WallpaperFill::tile);
  // The tile flag matters only when the style is 0 or empty; with style 10 it is ignored.
  EXPECT_EQ(wallpaper_fill(u"10", u"1"), WallpaperFill::fill);
}

TEST(XfceBackdrops, OnlyTheLastImageOfAScreenMonitorAndWorkspace) {
  struct Case {
    const char* property;
    std::optional<std::string> backdrop;
  };
  // A backdrop is named only by exactly /backdrop/screen<digits>/monitor<non-empty
  // name>/workspace<digits>/last-image, and the backdrop is that path without /last-image. Each
  // nullopt row breaks one part: another leaf, a missing workspace, an empty monitor name, a
  // non-digit screen, a trailing segment, or another root.
  const std::vector<Case> cases = {
      {"/backdrop/screen0/monitorHDMI-1/workspace3/last-image",
       "/backdrop/screen0/monitorHDMI-1/workspace3"},
      {"/backdrop/screen1/monitor0/workspace0/last-image", "/backdrop/screen1/monitor0/workspace0"},
      {"/backdrop/screen0/monitor0/workspace0/image-style", std::nullopt},
      {"/backdrop/screen0/monitor0/last-image", std::nullopt},
      {"/backdrop/screen0/monitor/workspace0/last-image", std::nullopt},
      {"/backdrop/screenA/monitor0/workspace0/last-image", std::nullopt},
      {"/backdrop/screen0/monitor0/workspace0/last-image/x", std::nullopt},
      {"/other/screen0/monitor0/workspace0/last-image", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    EXPECT_EQ(xfce_backdrop_of(c.property), c.backdrop);
  }
}

TEST(XfceBackdrops, EveryWorkspaceOfEachConnectedMonitorBesidesTheOnesThatExist) {
  using Set = std::set<std::string>;
  struct Case {
    const char* why;
    Set existing;
    std::vector<std::string> outputs;
    int workspaces;
    Set backdrops;
  };
  // The result is the existing set plus screen0/monitor<output>/workspace<n> for each output and
  // each n below the workspace count. In the second case that is 2 kept plus HDMI-1 on 1
  // workspace, 3 in all.
  const std::vector<Case> cases = {
      {"an empty channel on two monitors",
       {},
       {"HDMI-1", "eDP-1"},
       2,
       {"/backdrop/screen0/monitorHDMI-1/workspace0", "/backdrop/screen0/monitorHDMI-1/workspace1",
        "/backdrop/screen0/monitoreDP-1/workspace0", "/backdrop/screen0/monitoreDP-1/workspace1"}},
      {"existing ones are kept, also of monitors gone",
       {"/backdrop/screen0/monitorDP-3/workspace0", "/backdrop/screen0/monitor0/workspace0"},
       {"HDMI-1"},
       1,
       {"/backdrop/screen0/monitorDP-3/workspace0", "/backdrop/screen0/monitor0/workspace0",
        "/backdrop/screen0/monitorHDMI-1/workspace0"}},
      {"no display and an empty channel", {}, {}, 0, {"/backdrop/screen0/monitor0/workspace0"}},
      {"an output name that is no segment",
       {},
       {"a/b", ""},
       1,
       {"/backdrop/screen0/monitor0/workspace0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(xfce_backdrops(c.existing, c.outputs, c.workspaces), c.backdrops);
  }
}

TEST(PlasmaScript, ATextCannotEndItsStringLiteral) {
  EXPECT_EQ(script_string("a\"b\\c\nd\u2028e"), R"("a\"b\\c\u000Ad\u2028e")");
  // The URI tries to close the literal and call evil(); the check finds it still inside
  // writeConfig's string with its quotes escaped, and fit gives FillMode 1 as in the table above.
  const std::string script = plasma_script("file:///x\");evil();(\"", WallpaperFill::fit);
  EXPECT_NE(script.find(R"(writeConfig("Image", "file:///x\");evil();(\""))"), std::string::npos)
      << script;
  EXPECT_NE(script.find(R"(writeConfig("FillMode", 1))"), std::string::npos) << script;
}

TEST(WallpaperRoute, WaylandKeepsTheDesktopsSettingsAndNeverPaintsTheRootWindow) {
  using Route = WallpaperRoute;
  struct Case {
    SessionFacts session;
    Route route, fallback;
  };
  // Each row holds the desktop names, whether the session is Wayland and two more facts; route is
  // what choose_wallpaper_route returns and fallback what settings_fallback returns. On Wayland
  // the third fact, not the name sway, selects sway_ipc: sway with it false is unsupported, while
  // an empty name with it true gets sway_ipc. On X, a false last fact gives stand_in_only for
  // both.
  const std::vector<Case> cases = {
      // An X session: the settings, or the root window where there are none.
      {{"ubuntu:GNOME", false, false, true}, Route::desktop_settings, Route::x_root_window},
      {{"i3", false, false, true}, Route::x_root_window, Route::x_root_window},
      {{"", false, false, false}, Route::stand_in_only, Route::stand_in_only},
      // Wayland: the settings of GNOME and Plasma, sway's IPC, or a failure; Xwayland's root
      // window (DISPLAY set) never shows anything.
      {{"GNOME", true, false, true}, Route::desktop_settings, Route::unsupported},
      {{"KDE", true, false, true}, Route::desktop_settings, Route::unsupported},
      {{"sway", true, true, true}, Route::sway_ipc, Route::unsupported},
      {{"", true, true, false}, Route::sway_ipc, Route::unsupported},
      {{"sway", true, false, true}, Route::unsupported, Route::unsupported},
      {{"Hyprland", true, false, true}, Route::unsupported, Route::unsupported},
      {{"", true, false, true}, Route::unsupported, Route::unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session.current_desktop + (c.session.wayland ? " on Wayland" : " on X11"));
    EXPECT_EQ(choose_wallpaper_route(c.session), c.route);
    EXPECT_EQ(settings_fallback(c.session), c.fallback);
  }
}

}  // namespace
}  // namespace zarivo::linux_desktop
