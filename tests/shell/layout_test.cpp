// Widget layout, monitor identifiers and the news widget's saved place, on the headless backend
// and the desktop model.

#include "shell/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "common/files.h"
#include "common/text.h"
#include "model/config_file.h"
#include "platform/win32/stand_in.h"
#include "shell_fixture.h"
#include "state/state_commands.h"
#include "support/capture_output.h"

namespace zarivo {
namespace {

namespace stand_in = win32::stand_in;
using host::Monitor;
using host::PhysicalPosition;
using host::PhysicalSize;
using shell::PhysicalRect;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds a monitor as the platform layer would report it, with the work area equal to the whole
// monitor unless a work height is given; any negative work_height (the default -1) means "no
// taskbar". Only the height can differ, so tests that need a taskbar inset pass a smaller
// work_height, for example 1040 on a 1080-pixel monitor for a 40-pixel inset.
win32::LiveMonitor live(std::string name, std::u16string path, std::u16string id, int32_t x,
                        int32_t y, int32_t width, int32_t height, double scale,
                        bool primary = false, int32_t work_height = -1) {
  win32::LiveMonitor monitor;
  monitor.device_name = std::move(name);
  monitor.device_interface_path = std::move(path);
  monitor.device_id = std::move(id);
  monitor.x = monitor.work_x = x;
  monitor.y = monitor.work_y = y;
  monitor.width = monitor.work_width = width;
  monitor.height = height;
  monitor.work_height = work_height < 0 ? height : work_height;
  monitor.scale_factor = scale;
  monitor.primary = primary;
  return monitor;
}

// Builds a framework-level monitor at a physical position and size; the scale factor turns it into
// logical pixels, so 1920 x 1080 at 1.5 is 1280 x 720 logical.
Monitor monitor_at(int32_t x, int32_t y, uint32_t width, uint32_t height, double scale = 1.0) {
  Monitor monitor;
  monitor.name = "\\\\.\\DISPLAY9";
  monitor.position = {x, y};
  monitor.size = {width, height};
  monitor.scale_factor = scale;
  return monitor;
}

// ---- Pure rules

TEST(ControllerBandTest, EdgesAndTheTaskbarInset) {
  struct Case {
    std::string position;
    PhysicalRect monitor;
    int32_t inset;
    PhysicalRect band;
  };
  const PhysicalRect full_hd{{0, 0}, {1920, 1080}};
  // Each band is 450 pixels deep on its docked edge. For "bottom" on the full HD monitor the work
  // area ends at 1080 - 40 = 1040, so the band starts at 1040 - 450 = 590; for "right" it starts
  // at 1920 - 450 = 1470. Only the exact lowercase "top", "bottom" and "left" are matched
  // case-sensitively; "Right", "TOP" and "" all dock like "right".
  const std::vector<Case> cases = {
      {"top", full_hd, 40, {{0, 0}, {1920, 450}}},
      {"bottom", full_hd, 40, {{0, 590}, {1920, 450}}},
      {"left", full_hd, 40, {{0, 0}, {450, 1040}}},
      {"right", full_hd, 40, {{1470, 0}, {450, 1040}}},
      {"Right", full_hd, 40, {{1470, 0}, {450, 1040}}},
      {"", full_hd, 40, {{1470, 0}, {450, 1040}}},
      {"TOP", full_hd, 40, {{1470, 0}, {450, 1040}}},
      // a monitor 400 pixels high: the bottom band starts at its top edge
      {"bottom", {{0, 0}, {1920, 400}}, 40, {{0, 0}, {1920, 450}}},
      // an inset taller than the monitor leaves no height
      {"left", {{0, 0}, {1920, 400}}, 600, {{0, 0}, {450, 0}}},
      // a monitor narrower than the band: the band starts at its left edge
      {"right", {{-300, 200}, {300, 800}}, 0, {{-300, 200}, {450, 800}}},
      // a second monitor, left of and above the primary
      {"bottom", {{-2560, -360}, {2560, 1440}}, 400, {{-2560, 230}, {2560, 450}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::controller_band(c.position, c.monitor, c.inset), c.band)
        << c.position << " inset " << c.inset;
  }
}

// The expected values fit the inset being the work area's top offset plus the height left below
// its bottom, never negative: 0 + (1080 - 1040) = 40, 0 + (1440 - 1040) = 400, and 900 - 1040 is
// negative, so 0.
TEST(ControllerBandTest, TaskbarInset) {
  EXPECT_EQ(shell::taskbar_inset(1080, 0, 1040), 40);
  EXPECT_EQ(shell::taskbar_inset(1440, 0, 1040), 400);  // the primary's work area, another monitor
  EXPECT_EQ(shell::taskbar_inset(900, 0, 1040), 0);
  EXPECT_EQ(shell::taskbar_inset(1080, 40, 1080), 40);  // taskbar at the top
}

TEST(NewsPositionTest, WithoutASavedPlace) {
  const Monitor monitor = monitor_at(0, 0, 1920, 1080, 1.5);  // 1280 x 720 logical
  // Against the middle values of an unmatched spelling (640, 240), the right edge moves the window
  // 40 logical pixels further left and the bottom edge 40 pixels higher, keeping it clear of the
  // docked controller.
  const std::vector<std::pair<std::string, std::pair<double, double>>> cases = {
      {"right", {600, 260}}, {"bottom", {640, 220}}, {"top", {640, 260}},
      {"left", {640, 260}},  {"Right", {640, 240}},  {"", {640, 240}},
  };
  for (const auto& [position, expected] : cases) {
    EXPECT_EQ(shell::news_widget_position(monitor, std::nullopt, position), expected) << position;
  }
  // A monitor smaller than the window and its margins: the monitor's corner.
  EXPECT_EQ(shell::news_widget_position(monitor_at(100, 50, 640, 400), std::nullopt, "right"),
            (std::pair<double, double>{100, 50}));
}

TEST(NewsPositionTest, FromSavedRatios) {
  const Monitor wide = monitor_at(1920, 0, 2560, 1440);
  // A ratio places the window's top-left corner at that fraction of the monitor, then the corner
  // is clamped so the 600 x 400 window stays inside: 1920 + 0.5 x 2560 = 3200, while {1, 1} gives
  // 1920 + 2560 - 600 = 3880 and 1440 - 400 = 1040.
  const std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>> cases = {
      {{0.5, 0.5}, {3200, 720}},
      {{1, 1}, {3880, 1040}},  // the window's bottom-right corner on the monitor's
      {{0, 0}, {1920, 0}},
      {{-3, 7.5}, {1920, 1040}},  // hand-edited values end inside the monitor
  };
  for (const auto& [ratios, expected] : cases) {
    EXPECT_EQ(shell::news_widget_position(wide, ratios, "left"), expected)
        << ratios.first << ", " << ratios.second;
  }
  // Logical pixels of a scaled monitor (1024 x 819.2), the window kept inside it; a monitor
  // smaller than the window keeps it at its top-left corner.
  EXPECT_EQ(shell::news_widget_position(monitor_at(-1280, 0, 1280, 1024, 1.25), {{0.5, 0.5}}, ""),
            (std::pair<double, double>{-600, 409.6}));
  // At 1.25 the monitor at -1280 starts at -1024 logical; 0.5 x 1024 = 512 would overflow, so x is
  // held at -1024 + 1024 - 600 = -600, while 0.5 x 819.2 = 409.6 still fits under 819.2 - 400.
  EXPECT_EQ(shell::news_widget_position(monitor_at(0, 0, 500, 300), {{0.9, 0.9}}, "top"),
            (std::pair<double, double>{0, 0}));
}

// The inverse of the saved place: the corner's offset from the monitor's origin divided by its
// physical size, each ratio clamped to 0 to 1. (2560 - 1920) / 2560 = 0.25 and 360 / 1440 = 0.25;
// the scale factor does not enter, so -640 on a 1280-wide monitor at -1280 is 0.5.
TEST(NewsPositionTest, RatiosOfTheWindowsCorner) {
  struct Case {
    PhysicalPosition corner;
    Monitor monitor;
    std::pair<double, double> ratios;
  };
  const std::vector<Case> cases = {
      {{2560, 360}, monitor_at(1920, 0, 2560, 1440), {0.25, 0.25}},
      {{1800, 360}, monitor_at(1920, 0, 2560, 1440), {0, 0.25}},  // left of its monitor
      {{9999, -99}, monitor_at(1920, 0, 2560, 1440), {1, 0}},
      {{-640, 512}, monitor_at(-1280, 0, 1280, 1024, 1.25), {0.5, 0.5}},
  };
  for (const auto& c : cases) {
    auto ratios = shell::news_ratios(c.corner, c.monitor);
    ASSERT_TRUE(ratios) << ratios.error();
    EXPECT_EQ(*ratios, c.ratios) << c.corner.x << ", " << c.corner.y;
  }
}

TEST(NewsPositionTest, AMonitorWithoutAUsableSizeIsRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Zero width or height, and a scale that is zero, negative, NaN, infinite or subnormal, all get
  // the same error rather than a division that would give infinite or NaN ratios.
  for (const Monitor& monitor :
       {monitor_at(0, 0, 0, 1080), monitor_at(0, 0, 1920, 0), monitor_at(0, 0, 1920, 1080, 0),
        monitor_at(0, 0, 1920, 1080, -1), monitor_at(0, 0, 1920, 1080, nan),
        monitor_at(0, 0, 1920, 1080, inf), monitor_at(0, 0, 1920, 1080, 1e-320)}) {
    auto ratios = shell::news_ratios({100, 100}, monitor);
    ASSERT_FALSE(ratios) << monitor.scale_factor;
    EXPECT_EQ(ratios.error(), "显示器尺寸无效");
  }
}

// ---- Monitors and layout on the headless backend

class LayoutTest : public testing::ShellTest {
 protected:
  // Both widgets exist before any test runs: the news window at 1240, 600 sized 600 x 400 and the
  // controller at 1570, 0 sized 350 x 1000, so a layout always has something to move.
  LayoutTest() {
    news_ = app_.create_window("widget-news", {{1240, 600}, {600, 400}, true});
    controller_ = app_.create_window("widget-controller", {{1570, 0}, {350, 1000}, true});
  }
  void set_monitors(std::vector<win32::LiveMonitor> monitors) {
    stand_in::set_monitors(std::move(monitors));
  }
  // Writes straight into the shared configuration under its lock, as a saved configuration would
  // leave it; the file on disk is not touched.
  void configure(std::string controller_position,
                 std::optional<std::pair<double, double>> news_position = std::nullopt,
                 std::optional<std::string> news_monitor = std::nullopt) {
    auto config = state_->config.lock();
    config->controller_position = std::move(controller_position);
    config->news_widget_position = news_position;
    config->news_widget_monitor = std::move(news_monitor);
  }
  // The last physical placement of the controller: its size and position requests.
  std::vector<std::string> controller_requests() {
    // back() needs at least one logged call of each kind, so a layout must have run before this is
    // called.
    return {app_.log().calls("widget-controller", "set_size").back(),
            app_.log().calls("widget-controller", "set_position").back()};
  }
  std::string news_request() { return app_.log().calls("widget-news", "set_position").back(); }

  // Handles to the fixture's two widget windows, created in the constructor so the tests can
  // re-place them and give them failures.
  std::shared_ptr<host::HeadlessWindow> news_, controller_;
};

const std::u16string kPathA = u"\\\\?\\DISPLAY#DEL41A6#5&2e1b0d&0&UID4353#{e6f07b5f-ee97-4a90}";
const std::u16string kPathB = u"\\\\?\\DISPLAY#SAM7302#5&1f3a2b&0&UID4352#{e6f07b5f-ee97-4a90}";

// The identifier prefers the device interface path, then the device id, then the device name
// joined with the physical size.
TEST_F(LayoutTest, MonitorIdentifiers) {
  set_monitors(
      {live("\\\\.\\DISPLAY1", kPathA, u"MONITOR\\DEL41A6\\0001", 0, 0, 1920, 1080, 1, true),
       live("\\\\.\\DISPLAY2", u"", u"MONITOR\\SAM7302\\0002", 1920, 0, 2560, 1440, 1),
       live("\\\\.\\DISPLAY3", u"", u"", -1280, 0, 1280, 1024, 1.25),
       live("\\\\.\\DISPLAY4", std::u16string(130, u'x'), u"", 0, 1080, 800, 600, 1),
       live("\\\\.\\DISPLAY5", std::u16string(u"bad\xD800z"), u"", 0, 1680, 800, 600, 1)});
  auto monitors = news_->available_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 5u);
  EXPECT_EQ(shell::monitor_id((*monitors)[0]), text::to_utf8(kPathA));
  EXPECT_EQ(shell::monitor_id((*monitors)[1]), "MONITOR\\SAM7302\\0002");  // read without the flag
  // Neither a path nor a device id: the name, a bar and the physical size.
  EXPECT_EQ(shell::monitor_id((*monitors)[2]), "\\\\.\\DISPLAY3|1280x1024");
  // The 130-character path is cut to 128, the size of the field it is read into.
  EXPECT_EQ(shell::monitor_id((*monitors)[3]), std::string(128, 'x'));  // the whole field
  // A lone surrogate cannot become UTF-8, so it is replaced by the replacement character.
  EXPECT_EQ(shell::monitor_id((*monitors)[4]), "bad\xEF\xBF\xBDz");     // U+FFFD
  Monitor unnamed = (*monitors)[0];
  unnamed.name.reset();
  // No name leaves the fallback with an empty name before the bar.
  EXPECT_EQ(shell::monitor_id(unnamed), "|1920x1080");
  Monitor unknown = (*monitors)[0];
  unknown.name = "\\\\.\\DISPLAY42";  // no such device: EnumDisplayDevicesW fails
  EXPECT_EQ(shell::monitor_id(unknown), "\\\\.\\DISPLAY42|1920x1080");
  // The lookup returns nullopt when the device is not found, and an empty string when it is found
  // with an empty field.
  EXPECT_EQ(shell::display_device_id("\\\\.\\DISPLAY42", 0), std::nullopt);
  EXPECT_EQ(shell::display_device_id("\\\\.\\DISPLAY3", win32::EDD_GET_DEVICE_INTERFACE_NAME), "");
}

TEST_F(LayoutTest, TopologyDescription) {
  set_monitors({live("\\\\.\\DISPLAY1", u"A", u"", 0, 0, 1920, 1080, 1, true),
                live("\\\\.\\DISPLAY2", u"B", u"", -1280, 0, 1280, 1024, 1.25)});
  // Each monitor is written as identifier@x,y:WxH#scale with three decimals, and the entries are
  // joined by bars.
  EXPECT_EQ(shell::monitor_topology(app_), "A@0,0:1920x1080#1.000|B@-1280,0:1280x1024#1.250");
  // Sorted bytewise, whatever order the framework lists them in; a prefix comes first.
  set_monitors({live("\\\\.\\DISPLAY1", u"Bb", u"", 0, 0, 1920, 1080, 2, true),
                live("\\\\.\\DISPLAY2", u"B", u"", 1920, -300, 1280, 1024, 1.0005)});
  EXPECT_EQ(shell::monitor_topology(app_), "B@1920,-300:1280x1024#1.000|Bb@0,0:1920x1080#2.000");

  // A failed monitor query gives an empty topology instead of a partial one.
  news_->set_failure("available_monitors", "the display server went away");
  EXPECT_EQ(shell::monitor_topology(app_), "");  // asked through "widget-news" only
  // An application with no windows has nothing to ask, so it also gives the empty string.
  host::HeadlessApp empty(data_folder());
  EXPECT_EQ(shell::monitor_topology(empty), "");
  empty.create_window("main");  // the last window asked through
  EXPECT_EQ(shell::monitor_topology(empty), "B@1920,-300:1280x1024#1.000|Bb@0,0:1920x1080#2.000");
}

TEST_F(LayoutTest, ControllerOnEveryEdge) {
  // One monitor of 1920 x 1080 whose work area is 1040 pixels high.
  set_monitors({live("\\\\.\\DISPLAY1", kPathA, u"", 0, 0, 1920, 1080, 1, true, 1040)});
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"top", {"set_size(1920x450)", "set_position(0, 0)"}},
      {"bottom", {"set_size(1920x450)", "set_position(0, 590)"}},
      {"left", {"set_size(450x1040)", "set_position(0, 0)"}},
      {"right", {"set_size(450x1040)", "set_position(1470, 0)"}},
      {"Right", {"set_size(450x1040)", "set_position(1470, 0)"}},
      {"", {"set_size(450x1040)", "set_position(1470, 0)"}},
  };
  for (const auto& [position, requests] : cases) {
    configure(position);
    // The controller goes back to the same spot each round, so every case is laid out from the
    // same start and the requests are the last case's own.
    controller_->place({1570, 0}, {350, 1000});
    shell::layout_widgets(app_);
    EXPECT_EQ(controller_requests(), requests) << position;
  }
  // The final geometry is the last case's, the empty spelling docked like "right".
  EXPECT_EQ(controller_->position(), (PhysicalPosition{1470, 0}));
  EXPECT_EQ(controller_->size(), (PhysicalSize{450, 1040}));
}

TEST_F(LayoutTest, ControllerOnASecondMonitorTakesThePrimarysWorkArea) {
  set_monitors({live("\\\\.\\DISPLAY1", kPathA, u"", 0, 0, 1920, 1080, 1, true, 1040),
                live("\\\\.\\DISPLAY2", kPathB, u"", 1920, 0, 2560, 1440, 1)});
  // 3000, 100 lies on the second monitor, so the band is taken on it: left edge at 1920, and
  // height 1440 - 400 = 1040 because the primary's work area gives an inset of 400 there.
  controller_->place({3000, 100}, {350, 1000});
  configure("left");
  shell::layout_widgets(app_);
  EXPECT_THAT(controller_requests(), ElementsAre("set_size(450x1040)", "set_position(1920, 0)"));
}

TEST_F(LayoutTest, WithoutAWorkAreaTheUsualTaskbarIsAssumed) {
  stand_in::FailurePlan plan;
  plan.function = "SystemParametersInfoW";
  stand_in::fail_calls(plan);
  configure("bottom");
  shell::layout_widgets(app_);
  // With the work area query failing, an inset of 48 is used: 1080 - 48 - 450 = 582.
  EXPECT_THAT(controller_requests(), ElementsAre("set_size(1920x450)", "set_position(0, 582)"));
}

TEST_F(LayoutTest, ARefusedSizeStillMovesAndPlacesTheNews) {
  controller_->set_failure("set_size", "refused");
  configure("top");
  shell::layout_widgets(app_);
  // The size failure is logged but does not stop the position request or the news placement that
  // follows.
  EXPECT_THAT(app_.log().calls("widget-controller", "set_"),
              ElementsAre("set_size(1920x450) -> error: refused", "set_position(0, 0)"));
  EXPECT_EQ(news_request(), "set_position(1280, 620 logical)");
}

TEST_F(LayoutTest, NewsWithoutASavedPlaceOnAScaledMonitor) {
  set_monitors({live("\\\\.\\DISPLAY1", kPathA, u"", 0, 0, 1920, 1080, 1.5, true)});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"right", "set_position(600, 260 logical)"},  {"bottom", "set_position(640, 220 logical)"},
      {"top", "set_position(640, 260 logical)"},    {"left", "set_position(640, 260 logical)"},
      {"middle", "set_position(640, 240 logical)"},
  };
  for (const auto& [position, request] : cases) {
    configure(position);
    shell::layout_widgets(app_);
    EXPECT_EQ(news_request(), request) << position;
  }
  // The request is in logical pixels; the window stores physical ones.
  EXPECT_EQ(news_->position(), (PhysicalPosition{960, 360}));  // 640 x 1.5, 240 x 1.5
}

TEST_F(LayoutTest, NewsReturnsToItsSavedMonitor) {
  set_monitors({live("\\\\.\\DISPLAY1", kPathA, u"", 0, 0, 1920, 1080, 1, true),
                live("\\\\.\\DISPLAY2", kPathB, u"", 1920, 0, 2560, 1440, 1)});
  // The saved identifier matches the second monitor, so its ratios apply there: 1920 + 0.5 x 2560
  // = 3200 and 0.5 x 1440 = 720.
  configure("right", {{0.5, 0.5}}, text::to_utf8(kPathB));
  shell::layout_widgets(app_);
  EXPECT_EQ(news_request(), "set_position(3200, 720 logical)");
  // A monitor that is gone, or no identifier: the primary monitor with the same ratios.
  for (std::optional<std::string> saved :
       {std::optional<std::string>("\\\\?\\DISPLAY#GONE"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    configure("right", {{0.5, 0.5}}, saved);
    shell::layout_widgets(app_);
    // On the primary 1920 x 1080 monitor the same ratios give 960, 540.
    EXPECT_EQ(news_request(), "set_position(960, 540 logical)");
  }
  // Without a primary monitor reported: the first one.
  app_.screen().set_primary_reported(false);
  // The configuration still holds no monitor identifier from the loop's last round, and without a
  // reported primary the first listed monitor, here the second display, is used.
  set_monitors({live("\\\\.\\DISPLAY2", kPathB, u"", 1920, 0, 2560, 1440, 1),
                live("\\\\.\\DISPLAY1", kPathA, u"", 0, 0, 1920, 1080, 1, true)});
  shell::layout_widgets(app_);
  EXPECT_EQ(news_request(), "set_position(3200, 720 logical)");
}

// An application with the shared state but no windows: layout and depth placement find nothing to
// move and neither log nor print.
TEST_F(LayoutTest, MissingWindowsAreSkippedSilently) {
  testing::CaptureOutput captured;
  host::HeadlessApp bare(data_folder());
  bare.managed_state().manage(state_);
  shell::layout_widgets(bare);
  shell::place_depth_window(bare);
  EXPECT_THAT(bare.log().entries(), IsEmpty());
  EXPECT_THAT(captured.out(), IsEmpty());
  EXPECT_EQ(shell::find_news_monitor(bare, std::nullopt), std::nullopt);
}

TEST_F(LayoutTest, DepthWindowPlacement) {
  testing::CaptureOutput captured;
  // The depth window starts hidden and away from the monitor, so any change proves the placement
  // ran.
  auto depth = app_.create_window("widget-depth", {{100, 100}, {800, 600}, false});
  shell::place_depth_window(app_);
  EXPECT_EQ(depth->position(), (PhysicalPosition{0, 0}));
  EXPECT_EQ(depth->size(), (PhysicalSize{1920, 1080}));
  // The line is printed whenever MoveWindow was reached, also when it failed.
  stand_in::FailurePlan plan;
  plan.function = "MoveWindow";
  stand_in::fail_calls(plan);
  // The second call fails inside MoveWindow yet prints the same line as the first.
  shell::place_depth_window(app_);
  EXPECT_THAT(captured.out(), ElementsAre("depth 窗口重定位: (0, 0) 1920x1080",
                                          "depth 窗口重定位: (0, 0) 1920x1080"));
  // No handle or no monitor: nothing.
  depth->set_failure("hwnd", "gone");
  // A failed handle query stops before the move, so the printed count stays at two.
  shell::place_depth_window(app_);
  EXPECT_EQ(captured.out().size(), 2u);
}

// ---- The saved place

class SavePlaceTest : public LayoutTest {
 protected:
  // The news window's corner at 2560, 360 lies on the second monitor, a quarter of the way across
  // and down.
  SavePlaceTest() {
    set_monitors({live("\\\\.\\DISPLAY1", kPathA, u"", 0, 0, 1920, 1080, 1, true, 1040),
                  live("\\\\.\\DISPLAY2", kPathB, u"", 1920, 0, 2560, 1440, 1)});
    news_->place({2560, 360}, {600, 400});
  }
  // Sends the save command and returns its reply; success is {true, "null"}, a failure {false,
  // message}.
  host::RecordingResponder::Reply save() { return reply("save_news_widget_position"); }
};

TEST_F(SavePlaceTest, StoresSavesAndTellsThePages) {
  testing::CaptureOutput captured;
  // The reply is null on success; the ratios and monitor identifier are printed, stored in memory,
  // written to the configuration file and announced to the pages.
  EXPECT_EQ(save(), (host::RecordingResponder::Reply{true, "null"}));
  const std::string id = text::to_utf8(kPathB);
  EXPECT_THAT(captured.out(),
              ElementsAre("保存新闻窗口位置: monitor=" + id + " ratio=(0.250, 0.250)"));
  AppConfig live_config = *state_->config.lock();
  EXPECT_EQ(live_config.news_widget_position, (std::pair<double, double>{0.25, 0.25}));
  EXPECT_EQ(live_config.news_widget_monitor, id);
  auto file = load_config_file(data_folder());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->news_widget_position, live_config.news_widget_position);
  EXPECT_EQ(file->news_widget_monitor, id);
  EXPECT_THAT(app_.events(),
              ElementsAre(host::EmittedEvent{"data-updated", "\"position-changed\""}));
  // The widget is not moved; a layout puts it back on the same corner.
  EXPECT_THAT(app_.log().calls("widget-news", "set_position"), IsEmpty());
  // Nothing moved the widget on save; the next layout turns the stored quarter ratios back into
  // the same corner.
  shell::layout_widgets(app_);
  EXPECT_EQ(news_request(), "set_position(2560, 360 logical)");
}

TEST_F(SavePlaceTest, AFailedEventIsPrintedAndTheReplyStaysNull) {
  testing::CaptureOutput captured;
  app_.set_emit_failure("no page is listening");
  // A failed event is only printed; the stored and saved place still count as success.
  EXPECT_EQ(save(), (host::RecordingResponder::Reply{true, "null"}));
  EXPECT_EQ(captured.out().back(), "Failed to emit data-updated: no page is listening");
}

TEST_F(SavePlaceTest, Failures) {
  testing::CaptureOutput quiet;
  using Reply = host::RecordingResponder::Reply;
  // Without the window's size no ratios can be made, so the error is returned as the reply.
  news_->set_failure("outer_size", "the window is gone");
  EXPECT_EQ(save(), (Reply{false, "the window is gone"}));
  news_->set_failure("outer_size", std::nullopt);

  // Centre on no monitor, and the framework cannot tell: the primary monitor.
  news_->place({-5000, -5000}, {600, 400});
  news_->set_failure("monitor_from_point", "unsupported");
  // The corner at -5000 lies on no monitor; the primary is used and both ratios clamp to 0.
  EXPECT_EQ(save(), (Reply{true, "null"}));
  EXPECT_EQ(state_->config.lock()->news_widget_monitor, text::to_utf8(kPathA));
  EXPECT_EQ(state_->config.lock()->news_widget_position, (std::pair<double, double>{0, 0}));

  // A monitor reported with a scale factor of 0: refused, nothing stored or saved.
  set_monitors({live("\\\\.\\DISPLAY1", kPathA, u"", 0, 0, 1920, 1080, 0, true)});
  news_->place({100, 100}, {600, 400});
  // Snapshots of memory and file, compared after the refused save to show neither changed and the
  // file still loads.
  const AppConfig before = *state_->config.lock();
  const std::string file_before = *files::read_file(data_folder() / "config.json");
  EXPECT_EQ(save(), (Reply{false, "显示器尺寸无效"}));
  EXPECT_EQ(*state_->config.lock(), before);
  EXPECT_EQ(*files::read_file(data_folder() / "config.json"), file_before);
  EXPECT_TRUE(load_config_file(data_folder()));

  // No monitor at all.
  set_monitors({});
  // An empty monitor list gives its own error before any ratios are made.
  EXPECT_EQ(save(), (Reply{false, "无法获取显示器信息"}));

  host::HeadlessApp bare(data_folder());
  bare.set_runtime(&runtime_);
  bare.managed_state().manage(state_);
  auto responder = std::make_shared<host::RecordingResponder>();
  // The command comes from the main page of an application that has no news window, so it fails
  // with a message instead of reaching the save.
  shell::handle_command(bare, {"main", "save_news_widget_position", "{}", responder});
  EXPECT_EQ(responder->wait(), (Reply{false, "新闻窗口不存在"}));
}

TEST_F(SavePlaceTest, AnUnresolvedFolderKeepsTheNewPlaceInMemoryOnly) {
  testing::CaptureOutput quiet;
  // The data folder cannot be resolved: the new ratios are kept in memory, but no file is written
  // and no event is sent.
  app_.set_data_dir_failure("no roaming folder");
  EXPECT_EQ(save(), (host::RecordingResponder::Reply{false, "no roaming folder"}));
  EXPECT_EQ(state_->config.lock()->news_widget_position, (std::pair<double, double>{0.25, 0.25}));
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "config.json"));
  EXPECT_THAT(app_.events(), IsEmpty());
}

TEST_F(SavePlaceTest, TheSaveLockIsHeldFromTheCopyToTheRename) {
  // A configuration save that starts while the position's copy is being made must wait for that
  // copy's rename; otherwise the older copy would be renamed over the newer save.
  testing::CaptureOutput quiet;
  std::future<Result<>> other;
  // The hook runs while the position save resolves the data folder, after its configuration copy
  // is made; the concurrent save is started there, once.
  app_.set_data_dir_hook([&] {
    // The hook can be reached more than once; only the first call starts the other save.
    if (other.valid()) return;
    other = std::async(std::launch::async, [&] {
      return save_config_file([&]() -> Result<ConfigSave> {
        AppConfig newer = default_app_config();
        newer.theme_mode = "dark";
        return ConfigSave{newer, data_folder()};
      });
    });
  });
  EXPECT_EQ(save(), (host::RecordingResponder::Reply{true, "null"}));
  ASSERT_TRUE(other.valid());
  // Waits for the concurrent save; the captures by reference stay valid because this returns
  // before the test ends.
  ASSERT_TRUE(other.get());
  auto file = load_config_file(data_folder());
  ASSERT_TRUE(file) << file.error();
  // The newer theme survives only if the concurrent save wrote after the position save's rename.
  EXPECT_EQ(file->theme_mode, "dark");
}

}  // namespace
}  // namespace zarivo
