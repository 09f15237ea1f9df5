// Real windows of a desktop backend in the model: what Win32 calls do to them reaches their sink
// (without the model's lock held), what the backend reports changes the model, and a live desktop
// replaces the scripted monitors and cursor.

#include "platform/win32/native_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/stand_in_fixture.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/win32.h"

namespace zarivo::win32 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Records what the model told the window; each call also asks the model something from another
// thread, which succeeds only when the model's lock is not held meanwhile.
class RecordingSink : public NativeWindowSink {
 public:
  // Each override only formats its arguments into a line; record does the lock check.
  void move_resize(LONG x, LONG y, LONG width, LONG height) override {
    record("move_resize " + std::to_string(x) + "," + std::to_string(y) + " " +
           std::to_string(width) + "x" + std::to_string(height));
  }
  void keep_below() override { record("keep_below"); }
  void set_tool_window(bool tool_window) override {
    record(std::string("tool_window ") + (tool_window ? "on" : "off"));
  }
  void set_desktop_layer(bool desktop_layer) override {
    record(std::string("desktop_layer ") + (desktop_layer ? "on" : "off"));
  }
  // The raw show command number, for example 0 for SW_HIDE and 4 for SW_SHOWNOACTIVATE.
  void show_window(int command) override { record("show " + std::to_string(command)); }

  // Returns and clears the calls under the mutex, so each case sees only what its own call caused.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  // A detached thread calls hook_count while the sink waits; if the caller still held the model's
  // lock, the wait would reach 60 s and the expectation fails. The promise is shared so the thread
  // still owns it if record returns first.
  void record(std::string call) {
    auto answered = std::make_shared<std::promise<void>>();
    std::thread([answered] {
      stand_in::hook_count();
      answered->set_value();
    }).detach();
    EXPECT_EQ(answered->get_future().wait_for(60s), std::future_status::ready)
        << "the model's lock is held while the sink runs";
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Live cursor and monitors that the test swaps with set between calls; the mutex guards each read
// against a set.
class FakeLiveDesktop : public LiveDesktop {
 public:
  // nullopt here makes GetCursorPos fail with ERROR_ACCESS_DENIED.
  std::optional<POINT> cursor_pos() override {
    std::lock_guard lock(mutex_);
    return cursor;
  }
  std::vector<LiveMonitor> monitors() override {
    std::lock_guard lock(mutex_);
    return screens;
  }
  void set(std::optional<POINT> point, std::vector<LiveMonitor> list) {
    std::lock_guard lock(mutex_);
    cursor = point;
    screens = std::move(list);
  }

 private:
  std::mutex mutex_;
  std::optional<POINT> cursor;
  std::vector<LiveMonitor> screens;
};

// A 1080-row monitor at top 0 whose device_id is "MONITOR\" followed by the name widened byte by
// byte, for example "MONITOR\\\.\DISPLAY2".
LiveMonitor screen(std::string name, LONG x, LONG width, bool primary) {
  LiveMonitor m = testing::monitor(std::move(name), x, 0, width, 1080, primary);
  m.device_id = u"MONITOR\\" + std::u16string(m.device_name.begin(), m.device_name.end());
  return m;
}

class NativeWindowsTest : public testing::StandInTest {
 protected:
  // At (1200, 600), 600×400, so its screen rectangle is {1200, 600, 1800, 1000}.
  HWND register_widget(bool visible = true) {
    return native::register_window("Tauri Window", "widget-news", 1200, 600, 600, 400, visible,
                                   sink_);
  }
  // Shared because register_window is handed this sink as well.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(NativeWindowsTest, RegisteredWindowJoinsTheTopLevelWindows) {
  const HWND window = register_widget(false);
  const auto info = stand_in::window_info(window);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->native);
  EXPECT_EQ(info->class_name, "Tauri Window");
  EXPECT_EQ(info->title, "widget-news");
  EXPECT_EQ(info->screen, (RECT{1200, 600, 1800, 1000}));
  EXPECT_EQ(info->process_id, GetCurrentProcessId());
  EXPECT_EQ(info->thread_id, GetCurrentThreadId());
  EXPECT_FALSE(info->visible);
  EXPECT_EQ(GetWindowLongA(window, GWL_EXSTYLE), WS_EX_APPWINDOW);
  // The title is found ignoring letter case.
  EXPECT_EQ(FindWindowA(nullptr, "WIDGET-NEWS"), window);
  // Below the taskbar, above Explorer's desktop.
  EXPECT_EQ(GetWindow(FindWindowA("Shell_TrayWnd", nullptr), GW_HWNDNEXT), window);

  // Registering and unregistering tell the sink nothing.
  native::unregister_window(window);
  EXPECT_EQ(IsWindow(window), FALSE);
  EXPECT_THAT(sink_->take(), IsEmpty());
}

TEST_F(NativeWindowsTest, WhatCallsDoReachesTheSink) {
  // "Progman" starts at x = -1280, so a child's place differs from its screen position.
  stand_in::set_monitors(
      {screen("\\\\.\\DISPLAY1", 0, 1920, true), screen("\\\\.\\DISPLAY2", -1280, 1280, false)});
  const HWND window = register_widget();
  const HWND desktop = FindWindowA("Progman", nullptr);
  const HWND icons = FindWindowExA(desktop, nullptr, "SHELLDLL_DefView", nullptr);
  const UINT keep = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::vector<std::string> told;
  };
  // The cases run in order on one window, each starting from the state the one before left. Inside
  // "Progman", whose client origin is x = −1280, the kept (10, 20) becomes screen −1270, and
  // MoveWindow to client x 1280 gives screen 0. A repeated style and an owner change tell the sink
  // nothing.
  const Case cases[] = {
      {"tool window",
       [&] { SetWindowLongA(window, GWL_EXSTYLE, WS_EX_TOOLWINDOW); },
       {"tool_window on"}},
      {"same style again", [&] { SetWindowLongA(window, GWL_EXSTYLE, WS_EX_TOOLWINDOW); }, {}},
      {"owner",
       [&] { SetWindowLongPtrA(window, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(desktop)); },
       {}},
      {"bottom", [&] { SetWindowPos(window, HWND_BOTTOM, 0, 0, 0, 0, keep); }, {"keep_below"}},
      {"moved and sized",
       [&] { SetWindowPos(window, nullptr, 10, 20, 300, 200, SWP_NOZORDER | SWP_NOACTIVATE); },
       {"move_resize 10,20 300x200"}},
      {"into the desktop",
       [&] { SetParent(window, desktop); },
       {"move_resize -1270,20 300x200", "desktop_layer on"}},
      {"over the primary monitor",
       [&] { MoveWindow(window, 1280, 0, 1920, 1080, TRUE); },
       {"move_resize 0,0 1920x1080"}},
      {"behind the icon view",
       [&] { SetWindowPos(window, icons, 0, 0, 0, 0, keep); },
       {"keep_below"}},
      {"hidden",
       [&] { SetWindowPos(window, nullptr, 0, 0, 0, 0, keep | SWP_NOZORDER | SWP_HIDEWINDOW); },
       {"show 0"}},
      {"shown", [&] { ShowWindow(window, SW_SHOWNOACTIVATE); }, {"show 4"}},
      {"tool window off", [&] { SetWindowLongA(window, GWL_EXSTYLE, 0); }, {"tool_window off"}},
      {"out of the desktop",
       [&] { SetParent(window, nullptr); },
       {"move_resize 1280,0 1920x1080", "desktop_layer off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(sink_->take(), c.told);
  }
  // Explorer's desktop growing moves the windows inside it.
  SetParent(window, desktop);
  sink_->take();
  stand_in::set_monitors({screen("\\\\.\\DISPLAY1", 0, 1920, true)});
  EXPECT_THAT(sink_->take(), ElementsAre("move_resize 1280,0 1920x1080"));
}

TEST_F(NativeWindowsTest, ReportsOfTheBackendChangeTheModel) {
  const HWND window = register_widget();
  // The reported size is turned into right and bottom: −100 + 640 = 540, 50 + 480 = 530.
  native::window_moved(window, -100, 50, 640, 480);
  RECT rect{};
  ASSERT_EQ(GetWindowRect(window, &rect), TRUE);
  EXPECT_EQ(rect, (RECT{-100, 50, 540, 530}));

  // Inside "Progman" at (-1280, 0), a reported screen position is kept relative to it.
  stand_in::set_monitors(
      {screen("\\\\.\\DISPLAY1", 0, 1920, true), screen("\\\\.\\DISPLAY2", -1280, 1280, false)});
  const HWND desktop = FindWindowA("Progman", nullptr);
  // The screen values −100, 50 are kept as client coordinates, so the sink hears −1280 − 100 =
  // −1380.
  SetParent(window, desktop);
  EXPECT_THAT(sink_->take(), ElementsAre("move_resize -1380,50 640x480", "desktop_layer on"));
  // A reported screen position is stored relative to Progman: 0 − (−1280) = 1280 and 1280 + 1920 =
  // 3200.
  native::window_moved(window, 0, 0, 1920, 1080);
  EXPECT_EQ(stand_in::window_info(window)->rect, (RECT{1280, 0, 3200, 1080}));

  // With both flags set the window counts as minimised; with both clear it is neither minimised
  // nor visible.
  native::window_visibility(window, true, true);
  EXPECT_EQ(IsIconic(window), TRUE);
  native::window_visibility(window, false, false);
  EXPECT_EQ(IsIconic(window), FALSE);
  EXPECT_EQ(IsWindowVisible(window), FALSE);

  native::foreground_changed(window);
  EXPECT_EQ(GetForegroundWindow(), window);
  native::foreground_changed(nullptr);
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  EXPECT_THAT(sink_->take(), IsEmpty());  // reports are not echoed back
}

TEST_F(NativeWindowsTest, LiveDesktopReplacesTheScriptedOne) {
  auto live = std::make_shared<FakeLiveDesktop>();
  live->set(POINT{-5, 7}, {screen("\\\\.\\DISPLAY1", 0, 2560, true),
                           screen("\\\\.\\DISPLAY2", 2560, 1920, false)});
  // The scripted cursor (1, 1) is overridden but kept for when the live desktop leaves.
  stand_in::set_cursor_pos(1, 1);
  native::set_live_desktop(live);

  POINT point{};
  ASSERT_EQ(GetCursorPos(&point), TRUE);
  EXPECT_EQ(point.x, -5);
  RECT area{};
  ASSERT_EQ(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0), TRUE);
  // Taken from the live primary: 2560 wide, 1080 − 48 high.
  EXPECT_EQ(area, (RECT{0, 0, 2560, 1032}));
  DISPLAY_DEVICEW record{};
  record.cb = sizeof record;
  EXPECT_EQ(EnumDisplayDevicesW(u"\\\\.\\DISPLAY2", 0, &record, 0), TRUE);
  EXPECT_EQ(std::u16string(record.DeviceID), u"MONITOR\\\\\\.\\DISPLAY2");
  RECT spans{};
  ASSERT_EQ(GetWindowRect(FindWindowA("Progman", nullptr), &spans), TRUE);
  // Progman spans both live monitors: 2560 + 1920 = 4480.
  EXPECT_EQ(spans, (RECT{0, 0, 4480, 1080}));

  // Each call asks again.
  live->set(std::nullopt, {screen("\\\\.\\DISPLAY1", 0, 1920, true)});
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetCursorPos(&point), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // DISPLAY2 is gone from the live list, so the lookup fails.
  EXPECT_EQ(EnumDisplayDevicesW(u"\\\\.\\DISPLAY2", 0, &record, 0), FALSE);
  // Scripted monitors given meanwhile wait for the live desktop to leave.
  stand_in::set_monitors({screen("\\\\.\\DISPLAY7", 0, 800, true)});
  EXPECT_THAT(stand_in::monitors(), ElementsAre(screen("\\\\.\\DISPLAY1", 0, 1920, true)));

  // Removing the live desktop brings back the scripted cursor and the monitors set while it was
  // present.
  native::set_live_desktop(nullptr);
  ASSERT_EQ(GetCursorPos(&point), TRUE);
  EXPECT_EQ(point.x, 1);
  EXPECT_THAT(stand_in::monitors(), ElementsAre(screen("\\\\.\\DISPLAY7", 0, 800, true)));
}

}  // namespace
}  // namespace zarivo::win32
