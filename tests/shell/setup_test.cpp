// The set-up routine on the headless backend and the desktop model, in each kind of desktop.

#include "shell/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cache_db/cache_db.h"
#include "common/output.h"
#include "model/config_file.h"
#include "model/items_file.h"
#include "setup_fixture.h"
#include "support/death_test.h"

namespace zarivo {
namespace {

namespace stand_in = win32::stand_in;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Helpers that read the desktop model's call log and window table after set-up has run.
class SetupAppTest : public testing::SetupTest {
 protected:
  // The Win32 calls of these functions, as the call log shows them.
  static std::vector<std::string> calls_of(std::initializer_list<std::string_view> functions) {
    // The log's order is kept across all the listed functions, so the vector also shows how calls
    // to different functions were interleaved.
    std::vector<std::string> texts;
    for (const auto& call : stand_in::call_log()) {
      for (auto function : functions) {
        // Matches on the exact function name only; the arguments are part of each text.
        if (call.function == function) texts.push_back(call.text());
      }
    }
    return texts;
  }
  static bool is_tool_window(win32::HWND window) {
    // A tool window here needs WS_EX_TOOLWINDOW set and WS_EX_APPWINDOW clear; a handle the model
    // doesn't know gives no info and so false.
    auto info = stand_in::window_info(window);
    return info && (info->ex_style & win32::WS_EX_TOOLWINDOW) != 0 &&
           (info->ex_style & win32::WS_EX_APPWINDOW) == 0;
  }
  // True when `window` lies below every other top-level window of this process and Explorer's
  // but the desktop itself.
  static bool below(win32::HWND window, win32::HWND other) {
    // children(nullptr) lists the top-level windows from top to bottom, the same order
    // children(progman) follows in ProgmanWithTheIconView, so a later index means lower; the
    // result is false if either window is missing.
    auto order = stand_in::children(nullptr);
    auto at = std::find(order.begin(), order.end(), window);
    auto at_other = std::find(order.begin(), order.end(), other);
    return at != order.end() && at_other != order.end() && at > at_other;
  }
};

// The default desktop model: "Progman" holds the icon view directly, so the walk finds no worker
// to report.
TEST_F(SetupAppTest, ProgmanWithTheIconView) {
  ASSERT_TRUE(run_setup());
  const win32::HWND progman = only_window_of_class("Progman");
  const win32::HWND icon_view = only_window_of_class("SHELLDLL_DefView");
  const auto workers = stand_in::windows_of_class("WorkerW");
  ASSERT_EQ(workers.size(), 1u);  // made by the 0x052C message, a child of "Progman"
  const win32::HWND worker = workers.front();
  const win32::HWND depth = hwnd(depth_);

  // The full diagnostic in order. Lines in the first listing have no trailing text, while each
  // line in the second ends in a space or the depth marker.
  EXPECT_THAT(output_.out(),
              ElementsAre("手动启动模式，显示 setting 窗口",
                          "桌面层级: target_worker_w=HWND(0x0), progman=" + h(progman),
                          "=== depth 诊断 ===", "depth HWND: " + h(depth),
                          "Progman HWND: " + h(progman), "--- SetParent 前 Progman 子窗口 ---",
                          "  [0] " + h(icon_view) + " class='SHELLDLL_DefView' visible=true",
                          "  [1] " + h(worker) + " class='WorkerW' visible=true",
                          "SetParent 返回: Ok(" + h(only_window_of_class("#32769")) + ")",
                          "Progman 内 SHELLDLL_DefView: " + h(icon_view),
                          "SetWindowPos(after SHELLDLL_DefView) 返回: Ok(())",
                          "--- SetParent 后 Progman 子窗口 (Z序从上到下) ---",
                          "  [0] " + h(icon_view) + " class='SHELLDLL_DefView' visible=true ",
                          "  [1] " + h(depth) + " class='zarivo-headless' visible=false <-- DEPTH",
                          "  [2] " + h(worker) + " class='WorkerW' visible=true ",
                          "=== depth 诊断完成 ==="));
  // Nothing went to standard error, so no step of the desktop work failed.
  EXPECT_THAT(output_.err(), IsEmpty());

  // The depth layer: a child of "Progman" over the monitor, directly behind the icon view.
  EXPECT_THAT(stand_in::children(progman), ElementsAre(icon_view, depth, worker));
  auto depth_info = stand_in::window_info(depth);
  EXPECT_EQ(depth_info->parent, progman);
  // The layer spans the default monitor, from 0 to 1920 across and down to 1080.
  EXPECT_EQ(depth_info->screen.left, 0);
  EXPECT_EQ(depth_info->screen.right, 1920);
  EXPECT_EQ(depth_info->screen.bottom, 1080);
  EXPECT_TRUE(is_tool_window(depth));
  // The depth layer is parented but not owned; the widgets below are owned but not parented.
  EXPECT_EQ(depth_info->owner, nullptr);
  EXPECT_EQ(shell::window_cells().depth.load(), depth);
  EXPECT_EQ(shell::window_cells().desktop_defview.load(), icon_view);

  // The other widgets: owned by "Progman", tool windows, at the bottom.
  for (const auto& widget : {news_, controller_}) {
    auto info = stand_in::window_info(hwnd(widget));
    EXPECT_EQ(info->owner, progman) << widget->label();
    EXPECT_TRUE(is_tool_window(hwnd(widget))) << widget->label();
    // Each widget sits lower than "main" in the top-level order.
    EXPECT_TRUE(below(hwnd(widget), hwnd(main_))) << widget->label();
  }
  // "main" keeps its normal taskbar style.
  EXPECT_FALSE(is_tool_window(hwnd(main_)));
  EXPECT_EQ(shell::window_cells().news.load(), hwnd(news_));
  EXPECT_EQ(shell::window_cells().controller.load(), hwnd(controller_));

  // The real windows were told.
  EXPECT_THAT(app_.log().calls("widget-depth", "native."),
              ElementsAre("native.set_desktop_layer(true)", "native.move_resize(0, 0, 1920, 1080)",
                          "native.keep_below()", "native.set_tool_window(true)"));
  EXPECT_THAT(app_.log().calls("widget-news", "native."),
              ElementsAre("native.set_tool_window(true)", "native.keep_below()"));

  // The messages that make the desktop create its worker, then the worker walk.
  EXPECT_THAT(calls_of({"FindWindowA", "SendMessageTimeoutA"}),
              ElementsAre(R"(FindWindowA(class="Progman", title=null))",
                          "SendMessageTimeoutA(hwnd=" + stand_in::handle_text(progman) +
                              ", message=0x52c, wparam=0xd, lparam=0x0, flags=0x0, timeout=1000, "
                              "result=null)",
                          "SendMessageTimeoutA(hwnd=" + stand_in::handle_text(progman) +
                              ", message=0x52c, wparam=0xd, lparam=0x1, flags=0x0, timeout=1000, "
                              "result=null)"));

  // "main" shown and focused; the threads in their order; one layout.
  EXPECT_TRUE(main_->visible());
  EXPECT_TRUE(main_->focused());
  // The recorded bodies run only now, in the order set-up started them.
  EXPECT_THAT(started_threads(),
              ElementsAre("news hover widget-news", "controller hover widget-controller",
                          "z-order hook", "display topology"));
  // The layout routine ran once, during start.
  EXPECT_EQ(app_.layout_count(), 1);
  EXPECT_EQ(app_.tray_icons().size(), 1u);
  // The scheduler, on the runtime's workers, waits its first 5 s.
  EXPECT_TRUE(testing::wait_for([&] { return clock_.sleepers() == 1u; }));
}

// In this desktop the icon view lives inside a WorkerW rather than in "Progman".
TEST_F(SetupAppTest, IconViewInAWorkerWindow) {
  stand_in::set_desktop_shell(stand_in::DesktopShell::worker_icons);
  ASSERT_TRUE(run_setup());
  const win32::HWND progman = only_window_of_class("Progman");
  const win32::HWND icon_view = only_window_of_class("SHELLDLL_DefView");
  const win32::HWND depth = hwnd(depth_);
  // The worker without the icon view is the one the walk reports.
  win32::HWND empty_worker = nullptr;
  for (auto worker : stand_in::windows_of_class("WorkerW")) {
    if (stand_in::children(worker).empty()) empty_worker = worker;
  }
  ASSERT_NE(empty_worker, nullptr);
  EXPECT_THAT(
      output_.out(),
      ElementsAre("手动启动模式，显示 setting 窗口",
                  "桌面层级: target_worker_w=" + h(empty_worker) + ", progman=" + h(progman),
                  "=== depth 诊断 ===", "depth HWND: " + h(depth), "Progman HWND: " + h(progman),
                  "--- SetParent 前 Progman 子窗口 ---", StartsWith("SetParent 返回: Ok("),
                  "Progman 内 SHELLDLL_DefView: HWND(0x0)",
                  "--- SetParent 后 Progman 子窗口 (Z序从上到下) ---",
                  "  [0] " + h(depth) + " class='zarivo-headless' visible=false <-- DEPTH",
                  "=== depth 诊断完成 ==="));
  // Made a child of "Progman" and moved over its monitor, but its z-order is left alone.
  EXPECT_EQ(stand_in::window_info(depth)->parent, progman);
  // Exactly one move, to the monitor's full size at the origin of "Progman"'s client area.
  EXPECT_THAT(calls_of({"MoveWindow"}),
              ElementsAre("MoveWindow(hwnd=" + stand_in::handle_text(depth) +
                          ", x=0, y=0, width=1920, height=1080, repaint=1)"));
  // No SetWindowPos names the depth layer, so its place in the z-order is left as it was.
  EXPECT_THAT(calls_of({"SetWindowPos"}), Not(Contains(HasSubstr(stand_in::handle_text(depth)))));
  // The icon view stays inside its worker.
  EXPECT_NE(stand_in::window_info(icon_view)->parent, progman);
  EXPECT_EQ(shell::window_cells().depth.load(), depth);
  // No icon view was found in "Progman", so this cell stays null.
  EXPECT_EQ(shell::window_cells().desktop_defview.load(), nullptr);
}

// A desktop with no "Progman" at all.
TEST_F(SetupAppTest, NoProgman) {
  stand_in::set_desktop_shell(stand_in::DesktopShell::none);
  ASSERT_TRUE(run_setup());
  EXPECT_THAT(output_.out(), ElementsAre("手动启动模式，显示 setting 窗口",
                                         "桌面层级: target_worker_w=HWND(0x0), progman=HWND(0x0)",
                                         "警告: 无可用 Progman，depth 层无法嵌入"));
  // Without "Progman", nothing is sent, parented or moved.
  EXPECT_THAT(calls_of({"SendMessageTimeoutA", "SetParent", "MoveWindow"}), IsEmpty());
  EXPECT_EQ(stand_in::window_info(hwnd(depth_))->parent, nullptr);
  // The depth layer keeps its normal style, because only the embedding step makes it a tool
  // window.
  EXPECT_FALSE(is_tool_window(hwnd(depth_)));
  EXPECT_EQ(shell::window_cells().depth.load(), nullptr);
  EXPECT_EQ(shell::window_cells().desktop_defview.load(), nullptr);
  // The widgets are still tool windows at the bottom, without an owner.
  for (const auto& widget : {news_, controller_}) {
    EXPECT_EQ(stand_in::window_info(hwnd(widget))->owner, nullptr);
    EXPECT_TRUE(is_tool_window(hwnd(widget)));
    EXPECT_TRUE(below(hwnd(widget), hwnd(main_)));
  }
  // No SetWindowLongPtrA calls, which matches the null owners checked above.
  EXPECT_THAT(calls_of({"SetWindowLongPtrA"}), IsEmpty());
  // The threads still start when the desktop work is skipped.
  EXPECT_EQ(started_threads().size(), 4u);
}

// A second monitor left of or above the primary: the virtual screen, and with it "Progman"'s client
// area, then begins at negative coordinates. The depth layer must cover the monitor it stood on
// before it became a child of "Progman", whichever that was.
struct NegativeMonitorCase {
  std::string name;
  win32::RECT second;     // the second monitor, screen coordinates
  win32::RECT layer;      // where the depth layer stands before set-up
  win32::RECT covered;    // the monitor it must cover
  win32::POINT moved_to;  // that monitor's corner in "Progman"'s client coordinates
  // Only the name is printed, so a failing parameter is easy to identify.
  friend void PrintTo(const NegativeMonitorCase& c, std::ostream* os) { *os << c.name; }
};

class DepthLayerAtNegativeCoordinatesTest
    : public SetupAppTest,
      public ::testing::WithParamInterface<NegativeMonitorCase> {};

TEST_P(DepthLayerAtNegativeCoordinatesTest, CoversTheMonitorItStoodOn) {
  const NegativeMonitorCase& c = GetParam();
  // The second monitor is copied from the primary and then moved. Its work area equals its full
  // area, and it is not primary.
  auto primary = stand_in::default_monitor();
  auto second = primary;
  second.device_name = "\\\\.\\DISPLAY2";
  second.device_interface_path = u"\\\\?\\DISPLAY#SAM7302#5&1f3a2b&0&UID4352#{e6f07b5f}";
  second.device_id = u"MONITOR\\SAM7302\\{4d36e96e}\\0002";
  second.x = second.work_x = c.second.left;
  second.y = second.work_y = c.second.top;
  second.width = second.work_width = c.second.right - c.second.left;
  second.height = second.work_height = c.second.bottom - c.second.top;
  second.scale_factor = 1.25;
  second.primary = false;
  stand_in::set_monitors({primary, second});
  // Conversions to unsigned are sound because right exceeds left and bottom exceeds top in every
  // case.
  const auto width = [](const win32::RECT& r) { return uint32_t(r.right - r.left); };
  const auto height = [](const win32::RECT& r) { return uint32_t(r.bottom - r.top); };
  // Where the layer stands before set-up decides which monitor it must cover.
  depth_->place({c.layer.left, c.layer.top}, {width(c.layer), height(c.layer)});
  const std::string covered_size =
      std::to_string(width(c.covered)) + "x" + std::to_string(height(c.covered));

  ASSERT_TRUE(run_setup());
  const win32::HWND depth = hwnd(depth_);
  auto info = stand_in::window_info(depth);
  EXPECT_EQ(info->parent, only_window_of_class("Progman"));
  EXPECT_EQ(info->screen.left, c.covered.left);
  EXPECT_EQ(info->screen.top, c.covered.top);
  EXPECT_EQ(info->screen.right, c.covered.right);
  EXPECT_EQ(info->screen.bottom, c.covered.bottom);
  // MoveWindow takes "Progman"'s client coordinates, which start at the virtual screen's corner.
  // With the left monitor at (-1280, -200), the primary's (0, 0) becomes (1280, 200). With the
  // upper monitor at (0, -1080), it becomes (0, 1080).
  EXPECT_THAT(calls_of({"MoveWindow"}),
              ElementsAre("MoveWindow(hwnd=" + stand_in::handle_text(depth) + ", x=" +
                          std::to_string(c.moved_to.x) + ", y=" + std::to_string(c.moved_to.y) +
                          ", width=" + std::to_string(width(c.covered)) +
                          ", height=" + std::to_string(height(c.covered)) + ", repaint=1)"));
  // The host window reports screen coordinates, so it sees the monitor's real corner.
  EXPECT_EQ(depth_->position(), (host::PhysicalPosition{c.covered.left, c.covered.top}));

  // Moved again after a display change: over the monitor it covers.
  output_.clear();
  // The layer is given a stale 800 by 600 size at the covered corner, and place_depth_window must
  // grow it back to the full monitor and print the new place and size.
  depth_->place({c.covered.left, c.covered.top}, {800, 600});
  shell::place_depth_window(app_);
  EXPECT_THAT(output_.out(),
              ElementsAre("depth 窗口重定位: (" + std::to_string(c.covered.left) + ", " +
                          std::to_string(c.covered.top) + ") " + covered_size));
  info = stand_in::window_info(depth);
  EXPECT_EQ(info->screen.left, c.covered.left);
  EXPECT_EQ(info->screen.top, c.covered.top);
  EXPECT_EQ(info->screen.right, c.covered.right);
  EXPECT_EQ(info->screen.bottom, c.covered.bottom);
}

// In the last case the layer spans 100 to 1000 across and -900 to 100 down. That puts 900 rows on
// the upper monitor and 100 on the primary, so the upper monitor is the one to cover.
INSTANTIATE_TEST_SUITE_P(Monitors, DepthLayerAtNegativeCoordinatesTest,
                         ::testing::Values(NegativeMonitorCase{"LeftLayerOnThePrimary",
                                                               {-1280, -200, 0, 824},
                                                               {0, 0, 1920, 1080},
                                                               {0, 0, 1920, 1080},
                                                               {1280, 200}},
                                           NegativeMonitorCase{"LeftLayerOnTheLeftMonitor",
                                                               {-1280, -200, 0, 824},
                                                               {-1280, -200, 0, 824},
                                                               {-1280, -200, 0, 824},
                                                               {0, 0}},
                                           NegativeMonitorCase{"AboveLayerOnThePrimary",
                                                               {0, -1080, 1920, 0},
                                                               {0, 0, 1920, 1080},
                                                               {0, 0, 1920, 1080},
                                                               {0, 1080}},
                                           NegativeMonitorCase{"AboveLayerMostlyOnTheUpperMonitor",
                                                               {0, -1080, 1920, 0},
                                                               {100, -900, 1000, 100},
                                                               {0, -1080, 1920, 0},
                                                               {0, 0}}),
                         [](const auto& info) { return info.param.name; });

// Only an argument exactly equal to "--autostart", in any position including the first, hides
// "main". Changes in case, prefix or suffix do not.
TEST_F(SetupAppTest, TheAutostartArgument) {
  struct Case {
    std::vector<std::string> arguments;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {{"zarivo.exe", "--autostart"}, true},
      {{"zarivo.exe", "--minimized", "--autostart", "x"}, true},
      {{"--autostart"}, true},  // the program path counts too
      {{"zarivo.exe"}, false},
      {{"zarivo.exe", "--Autostart"}, false},
      {{"zarivo.exe", "--autostart=1"}, false},
      {{"zarivo.exe", "--autostart "}, false},
      {{"zarivo.exe", "-autostart"}, false},
      {{"zarivo.exe", "\xff--autostart"}, false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh app with only "main", so calls logged by one case don't show up in
    // the next.
    host::HeadlessApp app(data_folder());
    auto main = app.create_window("main", {{0, 0}, {1000, 750}, false});
    output_.clear();
    host::AppBuilder builder;
    builder.state->manage(state_);
    builder.arguments = c.arguments;
    builder.runtime = &runtime_;
    builder.setup = [this](host::AppHandle& handle) {
      return shell::setup_app(handle, *tooltip_, *news_tooltip_, environment_);
    };
    ASSERT_TRUE(app.start(std::move(builder)));
    // The first printed line is the mode line, whichever mode was chosen.
    const std::string first = output_.out().front();
    std::vector<std::string> requests = app.log().calls("main", "s");  // show and set_focus
    if (c.hidden) {
      EXPECT_EQ(first, "开机自启动模式，setting 窗口保持隐藏") << c.arguments.back();
      EXPECT_THAT(requests, IsEmpty()) << c.arguments.back();
    } else {
      EXPECT_EQ(first, "手动启动模式，显示 setting 窗口") << c.arguments.back();
      EXPECT_THAT(requests, ElementsAre("show()", "set_focus()")) << c.arguments.back();
    }
    // The window's actual visibility agrees with the requests made.
    EXPECT_EQ(main->visible(), !c.hidden);
  }
}

// A failed show is logged with its error, and focus is still asked for after it.
TEST_F(SetupAppTest, FocusIsAskedAfterAFailedShow) {
  main_->set_failure("show", "window is gone");
  ASSERT_TRUE(run_setup());
  EXPECT_THAT(app_.log().calls("main"),
              ElementsAre("show() -> error: window is gone", "set_focus()"));
}

// The tray is created first, so its failure leaves only the mode line and stops set-up before the
// desktop work, the threads, the layout and the scheduler.
TEST_F(SetupAppTest, AFailingTrayStopsSetUpBeforeEverythingElse) {
  app_.set_tray_failure("tray icon creation failed");
  auto result = run_setup();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "tray icon creation failed");
  EXPECT_THAT(output_.out(), ElementsAre("手动启动模式，显示 setting 窗口"));
  EXPECT_THAT(stand_in::call_log(), IsEmpty());  // no desktop work
  EXPECT_THAT(started_threads(), IsEmpty());
  EXPECT_EQ(app_.layout_count(), 0);
  EXPECT_EQ(clock_.sleepers(), 0u);  // no scheduler
}

// Opens a real cache database in the data folder and puts it in the shared state before each test,
// so the clean-up at start has something to query.
class StartupCleanupTest : public SetupAppTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_folder());
    testing::CaptureOutput quiet;
    auto db = open_cache_db(data_folder());
    ASSERT_TRUE(db) << db.error();
    *state_->database.lock() = std::make_shared<CacheDb>(std::move(*db));
  }
  // Only lines starting with the clean-up prefix are kept, whether they report success or failure.
  std::vector<std::string> cleanup_lines() {
    std::vector<std::string> lines;
    for (const auto& line : output_.out()) {
      if (line.starts_with("启动自动清理")) lines.push_back(line);
    }
    return lines;
  }
  // An old file in the cache that nothing refers to.
  void put_stale_file(const std::string& name, size_t size) {
    // The file is made ten days old and no database row refers to it, so clean-up treats it as
    // stale.
    const auto path = data_folder() / "cache" / "2026-01-01" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 10));
  }
};

// With auto_clean_cache left at its default, no clean-up line is printed and the file stays.
TEST_F(StartupCleanupTest, OffTakesTheLockAndPrintsNothing) {
  put_stale_file("a.png", 10);
  ASSERT_TRUE(run_setup());
  EXPECT_THAT(cleanup_lines(), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(data_folder() / "cache" / "2026-01-01" / "a.png"));
  // The config lock is free again once set-up returns.
  EXPECT_TRUE(state_->config.try_lock().has_value());
}

// Clean-up is on, but there is nothing to delete, so it prints no line at all.
TEST_F(StartupCleanupTest, NothingToDeletePrintsNoLine) {
  state_->config.lock()->auto_clean_cache = true;
  ASSERT_TRUE(run_setup());
  EXPECT_THAT(cleanup_lines(), IsEmpty());
}

TEST_F(StartupCleanupTest, DeletedFilesAreCounted) {
  state_->config.lock()->auto_clean_cache = true;
  put_stale_file("a.png", 1000);
  put_stale_file("b.webp", 234);
  ASSERT_TRUE(run_setup());
  // Two files of 1000 and 234 bytes give a count of 2 and a total of 1234 bytes.
  EXPECT_THAT(cleanup_lines(), ElementsAre("启动自动清理: 删除 2 个文件, 释放 1234 字节"));
}

TEST_F(StartupCleanupTest, AFailureIsPrintedAndSetUpGoesOn) {
  state_->config.lock()->auto_clean_cache = true;
  *state_->database.lock() = nullptr;
  ASSERT_TRUE(run_setup());
  EXPECT_THAT(cleanup_lines(), ElementsAre("启动自动清理失败: 数据库未初始化"));
  EXPECT_EQ(started_threads().size(), 4u);
}

TEST_F(SetupAppTest, ListingsOfManyChildrenAndOddClassNames) {
  const win32::HWND progman = only_window_of_class("Progman");
  // 25 extra children of "Progman", added before set-up so they appear in both listings.
  for (int i = 0; i < 25; ++i) {
    stand_in::WindowSpec child;
    child.class_name = "Child" + std::to_string(i);
    child.parent = progman;
    stand_in::add_window(child);
  }
  stand_in::WindowSpec odd;  // added last: the top child
  odd.class_name = "Odd\xff\xfe";
  odd.parent = progman;
  stand_in::add_window(odd);
  ASSERT_TRUE(run_setup());
  std::vector<std::string> before, after;
  bool in_before = false;
  for (const auto& line : output_.out()) {
    if (line == "--- SetParent 前 Progman 子窗口 ---") in_before = true;
    if (line.starts_with("SetParent 返回")) in_before = false;
    if (line.starts_with("  [")) (in_before ? before : after).push_back(line);
  }
  // Each listing stops after 21 lines, numbered [0] to [20], however many children there are.
  EXPECT_EQ(before.size(), 21u);
  EXPECT_EQ(after.size(), 21u);
  EXPECT_THAT(before.back(), StartsWith("  [20] "));
  // The top child's class name can't be shown as text, so it is printed as '?'.
  EXPECT_THAT(before.front(), HasSubstr("class='?' visible=true"));
  // Behind the icon view, below the 25 others: past the end of the listing.
  EXPECT_THAT(after, Not(Contains(HasSubstr("<-- DEPTH"))));
  // 25 added children, the odd one, and the icon view, the worker and the depth layer make 29.
  EXPECT_EQ(stand_in::children(progman).size(), 25u + 1u + 3u);
}

// SetParent is made to fail with access denied.
TEST_F(SetupAppTest, AFailedSetParentLeavesTheDepthLayerUnmarked) {
  stand_in::FailurePlan plan;
  plan.function = "SetParent";
  plan.error = win32::ERROR_ACCESS_DENIED;
  stand_in::fail_calls(plan);
  ASSERT_TRUE(run_setup());
  // The error is printed as an Err value, set-up still succeeds, and the layer stays a top-level
  // window with no marker.
  EXPECT_THAT(output_.out(),
              Contains("SetParent 返回: Err(HRESULT(0x80070005): Access is denied.)"));
  EXPECT_THAT(output_.out(), Not(Contains(HasSubstr("<-- DEPTH"))));
  EXPECT_EQ(stand_in::window_info(hwnd(depth_))->parent, nullptr);
}

// GetWindowLongA fails only for the news widget, so its style reads zero.
TEST_F(SetupAppTest, AStyleThatReadsZeroIsKeptAndTheWindowStillGoesDown) {
  stand_in::FailurePlan plan;
  plan.function = "GetWindowLongA";
  plan.arguments = {"hwnd=" + stand_in::handle_text(hwnd(news_))};
  stand_in::fail_calls(plan);
  ASSERT_TRUE(run_setup());
  const std::string news = stand_in::handle_text(hwnd(news_));
  // The zero style is never written back, so the news widget stays a normal window.
  EXPECT_THAT(calls_of({"SetWindowLongA"}), Not(Contains(HasSubstr(news))));
  EXPECT_FALSE(is_tool_window(hwnd(news_)));
  // The news widget is still sent to the bottom.
  EXPECT_THAT(calls_of({"SetWindowPos"}),
              Contains("SetWindowPos(hwnd=" + news +
                       ", insert_after=HWND_BOTTOM, x=0, y=0, cx=0, cy=0, flags=0x13)"));
}

TEST_F(SetupAppTest, AnUnreadableHandleStillGetsItsWatcher) {
  // The handle can't be read during set-up, so the news cell stays null and its style isn't
  // changed.
  news_->set_failure("hwnd", "no native window yet");
  ASSERT_TRUE(run_setup());
  // The failure is removed so hwnd() can read the handle for the checks below.
  news_->set_failure("hwnd", std::nullopt);
  EXPECT_EQ(shell::window_cells().news.load(), nullptr);
  EXPECT_EQ(shell::window_cells().controller.load(), hwnd(controller_));
  EXPECT_FALSE(is_tool_window(hwnd(news_)));
  // The news hover watcher starts even without a handle.
  EXPECT_THAT(started_threads(),
              ElementsAre("news hover widget-news", "controller hover widget-controller",
                          "z-order hook", "display topology"));
}

// An app with no windows at all: only the two threads that need no window start, and every cell
// stays null.
TEST_F(SetupAppTest, MissingWindowsAreNotVisited) {
  host::HeadlessApp bare(data_folder());
  host::AppBuilder builder;
  builder.state->manage(state_);
  builder.runtime = &runtime_;
  builder.setup = [this](host::AppHandle& handle) {
    return shell::setup_app(handle, *tooltip_, *news_tooltip_, environment_);
  };
  ASSERT_TRUE(bare.start(std::move(builder)));
  EXPECT_THAT(started_threads(), ElementsAre("z-order hook", "display topology"));
  EXPECT_EQ(shell::window_cells().news.load(), nullptr);
  EXPECT_EQ(shell::window_cells().controller.load(), nullptr);
  EXPECT_EQ(shell::window_cells().depth.load(), nullptr);
}

using SetupDeathTest = testing::ThreadsafeDeathTest<SetupAppTest>;

// A thread that can't start is fatal: the child exits with 101 and the error text.
TEST_F(SetupDeathTest, AThreadThatCannotStartStopsTheProgram) {
  thread_failure_ = "Resource temporarily unavailable";
  EXPECT_EXIT(
      {
        output::set_sink(nullptr);
        (void)run_setup();
      },
      ::testing::ExitedWithCode(101), "failed to spawn thread: Resource temporarily unavailable");
}

// When clean-up can't resolve the data folder, the process stops with 101, and the printed text
// ends with the backend's error.
TEST_F(SetupDeathTest, AnUnresolvableDataFolderStopsTheCleanUp) {
  state_->config.lock()->auto_clean_cache = true;
  app_.set_data_dir_failure("no home folder");
  EXPECT_EXIT(
      {
        output::set_sink(nullptr);
        (void)run_setup();
      },
      ::testing::ExitedWithCode(101), ": no home folder");
}

}  // namespace
}  // namespace zarivo
