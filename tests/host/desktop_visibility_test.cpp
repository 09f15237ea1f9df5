// When a window of ours can be seen: screen on, no screen saver, and nothing full-screen or
// maximised above it over its whole area.

#include "platform/host/desktop_visibility.h"

#include <gtest/gtest.h>

#include <string>

namespace zarivo::host {
namespace {

constexpr unsigned long kWidget = 0x1200003, kEditor = 0x1400007, kPlayer = 0x1600002;
// The controller widget docked at the right edge of the first of two 1920 x 1080 outputs.
const ScreenRect kWidgetArea{1470, 90, 450, 900};
const ScreenRect kFirstOutput{0, 0, 1920, 1080}, kSecondOutput{1920, 0, 1920, 1080};

SceneWindow window(unsigned long id, ScreenRect area) { return {.id = id, .area = area}; }

TEST(DesktopVisibility, AWindowAboveCoversOnlyWhenFullScreenOrMaximisedOverTheWholeArea) {
  struct Case {
    std::string what;
    SceneWindow other;
    bool seen;
  };
  SceneWindow full = window(kPlayer, kFirstOutput);
  full.full_screen = true;
  SceneWindow maximised = window(kEditor, {0, 28, 1920, 1052});
  maximised.maximised = true;
  SceneWindow minimised = full;
  minimised.minimised = true;
  SceneWindow unmapped = full;
  unmapped.mapped = false;
  SceneWindow other_output = full;
  other_output.area = kSecondOutput;
  SceneWindow half = maximised;
  half.area = {0, 0, 1600, 1080};  // the widget's right part shows
  const std::vector<Case> cases{
      {"a full-screen window on its output", full, false},
      {"a maximised window under the panel", maximised, false},
      {"a normal window over the same area", window(kEditor, kFirstOutput), true},
      {"a minimised full-screen window", minimised, true},
      {"an unmapped full-screen window", unmapped, true},
      {"a full-screen window on the other output", other_output, true},
      {"a maximised window that leaves part of the widget", half, true},
  };
  for (const auto& c : cases) {
    const DesktopScene above{.stacking = {window(kWidget, kWidgetArea), c.other}};
    EXPECT_EQ(can_be_seen(above, kWidget, kWidgetArea), c.seen) << c.what;
    // The same window below the widget covers nothing.
    const DesktopScene below{.stacking = {c.other, window(kWidget, kWidgetArea)}};
    EXPECT_TRUE(can_be_seen(below, kWidget, kWidgetArea)) << c.what << ", below";
  }
}

TEST(DesktopVisibility, AWindowTheManagerDoesNotListHasEveryListedWindowAbove) {
  SceneWindow full = window(kPlayer, kFirstOutput);
  full.full_screen = true;
  EXPECT_FALSE(can_be_seen({.stacking = {full}}, kWidget, kWidgetArea));
  EXPECT_TRUE(can_be_seen({.stacking = {window(kEditor, kFirstOutput)}}, kWidget, kWidgetArea));
  EXPECT_TRUE(can_be_seen({}, kWidget, kWidgetArea));
}

TEST(DesktopVisibility, NothingCanBeSeenWhileTheScreenSaverRunsOrTheOutputIsOff) {
  EXPECT_FALSE(can_be_seen({.stacking = {}, .screen_saver_active = true}, kWidget, kWidgetArea));
  EXPECT_FALSE(can_be_seen({.stacking = {}, .screen_saver_active = false, .output_off = true},
                           kWidget, kWidgetArea));
}

TEST(DesktopVisibility, CoveringNeedsTheWholeAreaInside) {
  const ScreenRect output = kFirstOutput;
  EXPECT_TRUE(output.covers(kWidgetArea));
  EXPECT_TRUE(output.covers(output));
  EXPECT_FALSE(output.covers({1471, 90, 450, 900}));  // one pixel over the right edge
  EXPECT_FALSE(output.covers({-1, 0, 10, 10}));
  EXPECT_FALSE(output.covers({10, 10, 0, 10}));  // an empty area is never covered
  // No overflow at the ends of the coordinate range.
  const ScreenRect huge{INT32_MAX - 10, 0, INT32_MAX, 100};
  EXPECT_FALSE(huge.covers({0, 0, 10, 10}));
  EXPECT_TRUE(huge.covers({INT32_MAX - 5, 0, 4, 10}));
}

}  // namespace
}  // namespace zarivo::host
