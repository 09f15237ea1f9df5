// The window table as the X server sees it, closing, click-through, what the desktop model asks
// of a real window, and the tray menu.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "host/gtk_fixture.h"
#include "platform/host/gtk_host.h"
#include "platform/host/gtk_window.h"

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace zarivo::testing {
namespace {

struct XWindow {
  std::string props;  // xprop
  std::string info;   // xwininfo
};

XWindow read_back(host::AppHandle& app, const std::string& label) {
  const auto id = host::x11_window_id(app, label);
  if (!id) return {};
  const std::string hex = std::to_string(*id);
  return {command_output("xprop -id " + hex + " 2>&1"),
          command_output("xwininfo -id " + hex + " 2>&1")};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The line of `text` that starts with `key`.
std::string line_of(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return {};
  return text.substr(at, text.find('\n', at) - at);
}

TEST_F(GtkHostTest, WindowTableIsWhatTheXServerShows) {
  std::vector<std::string> at_setup;
  host::AppBuilder builder;
  builder.setup = [&](host::AppHandle& app) -> Result<> {
    for (const auto& [label, window] : app.windows()) at_setup.push_back(label);
    return {};
  };
  const int status = run(builder, [](host::AppHandle& app) {
    std::vector<unsigned long> ids;
    for (const char* label : {"main", "widget-news", "widget-controller", "widget-depth"})
      ids.push_back(host::x11_window_id(app, label).value_or(0));
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "created in the table's order";

    const XWindow main = read_back(app, "main");
    EXPECT_TRUE(has(main.props, "WM_NAME(UTF8_STRING) = \"zarivo\"")) << main.props;
    EXPECT_TRUE(has(main.info, "Map State: IsUnMapped")) << main.info;
    EXPECT_TRUE(has(main.info, "Width: 1000") && has(main.info, "Height: 750")) << main.info;
    EXPECT_TRUE(has(main.info, "Depth: 24")) << main.info;
    EXPECT_FALSE(has(main.props, "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0")) << main.props;
    EXPECT_FALSE(has(line_of(main.props, "_NET_WM_STATE(ATOM)"), "SKIP_TASKBAR"));

    for (const auto& [label, title, width, height] :
         std::vector<std::tuple<std::string, std::string, int, int>>{
             {"widget-news", "News Widget", 600, 400},
             {"widget-controller", "Controller Widget", 350, 1000}}) {
      SCOPED_TRACE(label);
      const XWindow widget = read_back(app, label);
      EXPECT_TRUE(has(widget.props, "WM_NAME(UTF8_STRING) = \"" + title + "\"")) << widget.props;
      EXPECT_TRUE(has(widget.info, "Map State: IsViewable")) << widget.info;
      EXPECT_TRUE(has(widget.info, "Depth: 32")) << "transparent: an RGBA visual\n" << widget.info;
      EXPECT_TRUE(has(widget.info, "Width: " + std::to_string(width))) << widget.info;
      EXPECT_TRUE(has(widget.info, "Height: " + std::to_string(height))) << widget.info;
      EXPECT_TRUE(has(widget.props, "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"))
          << widget.props;
      const std::string state = line_of(widget.props, "_NET_WM_STATE(ATOM)");
      EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_TASKBAR") &&
                  has(state, "_NET_WM_STATE_SKIP_PAGER"))
          << state;
      // Not resizable: the smallest and the largest size are the size.
      EXPECT_TRUE(has(widget.props, "program specified minimum size: " + std::to_string(width) +
                                        " by " + std::to_string(height)))
          << widget.props;
      EXPECT_TRUE(has(widget.props, "program specified maximum size: " + std::to_string(width) +
                                        " by " + std::to_string(height)))
          << widget.props;
      // The page paints no background: the view is transparent.
      EXPECT_EQ(page_eval(app, label, "return getComputedStyle(document.body).backgroundColor;"),
                "rgba(0, 0, 0, 0)");
    }

    const XWindow depth = read_back(app, "widget-depth");
    EXPECT_TRUE(has(depth.props, "WM_NAME(UTF8_STRING) = \"Depth Widget\"")) << depth.props;
    EXPECT_TRUE(has(depth.info, "Map State: IsUnMapped")) << depth.info;
    EXPECT_TRUE(has(depth.info, "Width: 1920") && has(depth.info, "Height: 1080")) << depth.info;
    EXPECT_TRUE(has(depth.info, "Depth: 24")) << depth.info;
    EXPECT_TRUE(has(depth.props, "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"))
        << depth.props;
    EXPECT_FALSE(has(depth.props, "program specified maximum size")) << "resizable\n"
                                                                     << depth.props;
    // Until it is first shown, a window created hidden lays its page out at no size, so that
    // the depth page's full-screen canvas takes no memory while the layer is off; shown, the
    // page takes the window's size.
    EXPECT_EQ(page_eval(app, "widget-depth", "return [innerWidth, innerHeight];"), json({0, 0}));
    // Shown, it has no taskbar or pager entry.
    ASSERT_TRUE(app.get_window("widget-depth")->show());
    EXPECT_TRUE(wait_until([&] {
      return page_eval(app, "widget-depth",
                       "const canvas = document.querySelector('canvas');"
                       "return [innerWidth, innerHeight, canvas.width, canvas.height];") ==
             json({1920, 1080, 1920, 1080});
    })) << page_eval(app, "widget-depth", "return [innerWidth, innerHeight];");
    EXPECT_TRUE(wait_until([&] {
      const std::string state =
          line_of(read_back(app, "widget-depth").props, "_NET_WM_STATE(ATOM)");
      return has(state, "_NET_WM_STATE_SKIP_TASKBAR") && has(state, "_NET_WM_STATE_SKIP_PAGER");
    }));
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(at_setup,
            (std::vector<std::string>{"main", "widget-news", "widget-controller", "widget-depth"}));
}

TEST_F(GtkHostTest, ClosingMainGoesToTheHandlerAndAWidgetClosesForGood) {
  std::mutex mutex;
  std::vector<std::string> events;
  host::AppBuilder builder;
  builder.on_window_event = [&](host::Window& window, host::WindowEvent& event) {
    if (event.kind == host::WindowEventKind::close_requested) {
      std::lock_guard lock(mutex);
      events.push_back("close " + window.label());
      if (window.label() == "main") {
        event.prevent_close = true;
        (void)window.hide();
      }
    }
    if (event.kind == host::WindowEventKind::destroyed) {
      std::lock_guard lock(mutex);
      events.push_back("destroyed " + window.label());
    }
  };
  const int status = run(builder, [&](host::AppHandle& app) {
    auto close = [&app](const char* label) {
      auto host = dynamic_cast<host::GtkHost*>(&app);
      auto window = host->find_window(label);
      app.run_on_main_thread([window] { gtk_window_close(window->gtk_window()); });
    };
    ASSERT_TRUE(app.get_window("main")->show());
    EXPECT_TRUE(
        wait_until([&] { return app.get_window("main")->is_visible() == Result<bool>(true); }));
    close("main");
    EXPECT_TRUE(
        wait_until([&] { return app.get_window("main")->is_visible() == Result<bool>(false); }));
    auto news = app.get_window("widget-news");
    EXPECT_EQ(news->outer_size(), (Result<host::PhysicalSize>({600, 400})));
    close("widget-news");
    EXPECT_TRUE(wait_until([&] { return app.get_window("widget-news") == nullptr; }));
    EXPECT_EQ(app.windows().size(), 3u);
    // A handle kept on the closed window (as a hover watcher keeps one) reads no geometry.
    const auto gone = fail("the window widget-news is closed");
    EXPECT_EQ(news->outer_position(), Result<host::PhysicalPosition>(gone));
    EXPECT_EQ(news->outer_size(), Result<host::PhysicalSize>(gone));
    EXPECT_EQ(news->scale_factor(), Result<double>(gone));
    EXPECT_TRUE(app.emit("data-updated", "\"refresh\""));
  });
  EXPECT_EQ(status, 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"close main", "close widget-news", "destroyed widget-news"}));
}

TEST_F(GtkHostTest, ClickThroughEmptiesTheInputShape) {
  const int status = run({}, [](host::AppHandle& app) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto id = host::x11_window_id(app, "widget-controller").value_or(0);
    auto input_rectangles = [&] {
      int count = 0, ordering = 0;
      XRectangle* rectangles = XShapeGetRectangles(display, id, ShapeInput, &count, &ordering);
      if (rectangles) XFree(rectangles);
      return count;
    };
    EXPECT_GT(input_rectangles(), 0);
    ASSERT_TRUE(app.get_window("widget-controller")->set_ignore_cursor_events(true));
    EXPECT_TRUE(wait_until([&] { return input_rectangles() == 0; }));
    ASSERT_TRUE(app.get_window("widget-controller")->set_ignore_cursor_events(false));
    EXPECT_TRUE(wait_until([&] { return input_rectangles() > 0; }));
    XCloseDisplay(display);
  });
  EXPECT_EQ(status, 0);
}

// The share of pixels of `window` in the rectangle whose colour passes `is`.
template <class Colour>
double share_of(Display* display, unsigned long window, int left, int top, Colour is) {
  constexpr int kWidth = 160, kHeight = 60;
  XImage* image = XGetImage(display, window, left, top, kWidth, kHeight, AllPlanes, ZPixmap);
  if (!image) return -1.0;
  int count = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      if (is((pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff)) ++count;
    }
  XDestroyImage(image);
  return double(count) / (kWidth * kHeight);
}

// Without a compositor the X server shows a transparent window's own pixels. The news page gets a
// white block, which it then removes while it adds a red one elsewhere; once the red one shows,
// the frame with the removal has been painted too. The share of white left where the block was.
double white_left_after_removal(host::AppHandle& app) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return -1.0;
  const auto id = host::x11_window_id(app, "widget-news").value_or(0);
  EXPECT_TRUE(wait_until([&] { return has(read_back(app, "widget-news").info, "IsViewable"); }));
  auto white = [&] {
    return share_of(display, id, 20, 20,
                    [](auto r, auto g, auto b) { return r > 200 && g > 200 && b > 200; });
  };
  auto red = [&] {
    return share_of(display, id, 320, 20,
                    [](auto r, auto g, auto b) { return r > 200 && g < 60 && b < 60; });
  };
  EXPECT_LT(white(), 0.1);
  const std::string block =
      "const block = document.createElement('div'); block.style.cssText = "
      "'position:fixed;top:0;width:200px;height:100px;z-index:2147483647;left:' + left + "
      "'px;background:' + colour; document.body.append(block); return block;";
  EXPECT_EQ(page_eval(app, "widget-news",
                      "const place = (left, colour) => {" + block +
                          "}; place(0, '#fff').id = 'probe'; return true;"),
            json(true));
  EXPECT_TRUE(wait_until([&] { return white() > 0.9; })) << white();
  EXPECT_EQ(page_eval(app, "widget-news",
                      "const place = (left, colour) => {" + block +
                          "}; document.getElementById('probe').remove(); place(300, '#f00');"
                          "return true;"),
            json(true));
  EXPECT_TRUE(wait_until([&] { return red() > 0.9; })) << red();
  const double left = white();
  XCloseDisplay(display);
  return left;
}

class TransparentPaintingTest : public GtkHostTest,
                                public ::testing::WithParamInterface<host::TransparentPainting> {};

// In every way a transparent view may paint, what its page removed is gone from the screen where
// the way is chosen for the running engine; software painting keeps it exactly on the engines that
// the version gate sends to GL.
TEST_P(TransparentPaintingTest, ATransparentViewShowsNothingOfWhatItsPageRemoved) {
  host::AppContext news_only = context();
  news_only.windows = {news_only.windows[1]};
  ASSERT_TRUE(news_only.windows[0].transparent);
  host::GtkAppOptions options;
  options.transparent_painting = GetParam();
  double left = -1;
  const int status = run(
      {}, [&](host::AppHandle& app) { left = white_left_after_removal(app); }, std::move(options),
      std::move(news_only));
  EXPECT_EQ(status, 0);
  const host::EngineVersion engine = host::running_engine();
  const bool faulty = host::software_painting_keeps_removed_pixels(engine);
  const std::string version = std::to_string(engine.major) + "." + std::to_string(engine.minor) +
                              "." + std::to_string(engine.micro);
  if (GetParam() == host::TransparentPainting::software) {
    EXPECT_EQ(left > 0.9, faulty) << "WebKitGTK " << version << ": white left " << left
                                  << "; the version gate says software painting is "
                                  << (faulty ? "faulty" : "sound");
  } else {
    EXPECT_LT(left, 0.1) << "WebKitGTK " << version;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, TransparentPaintingTest,
                         ::testing::Values(host::TransparentPainting::by_engine,
                                           host::TransparentPainting::gl,
                                           host::TransparentPainting::software),
                         [](const auto& info) {
                           switch (info.param) {
                             case host::TransparentPainting::gl:
                               return std::string("GL");
                             case host::TransparentPainting::software:
                               return std::string("Software");
                             default:
                               return std::string("ByEngine");
                           }
                         });

TEST_F(GtkHostTest, DesktopModelRequestsReachTheRealWindow) {
  const int status = run({}, [](host::AppHandle& app) {
    auto* gtk = dynamic_cast<host::GtkHost*>(&app);
    auto sink = host::make_window_sink(gtk->find_window("main"), gtk->queue());
    // (On the main window: the depth page shows and hides its own window by itself.)
    // As the shell's Win32 calls do from a thread of theirs: keep below, tool window, desktop
    // layer, stretched over the monitor, shown without activation.
    sink->keep_below();
    sink->set_tool_window(true);
    sink->set_desktop_layer(true);
    sink->move_resize(0, 0, 1920, 1080);
    sink->show_window(4);
    ASSERT_TRUE(
        wait_until([&] { return has(read_back(app, "main").info, "Map State: IsViewable"); }));
    // Shown through the desktop model, the page is laid out at the window's size.
    EXPECT_TRUE(wait_until([&] { return page_eval(app, "main", "return innerWidth;") == 1920; }));
    const XWindow window = read_back(app, "main");
    const std::string state = line_of(window.props, "_NET_WM_STATE(ATOM)");
    EXPECT_TRUE(has(state, "_NET_WM_STATE_BELOW")) << state;
    EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_TASKBAR")) << state;
    EXPECT_TRUE(has(window.props, "_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DESKTOP"))
        << window.props;
    sink->move_resize(100, 50, 800, 600);
    EXPECT_TRUE(wait_until([&] {
      const std::string info = read_back(app, "main").info;
      return has(info, "Absolute upper-left X:  100") && has(info, "Absolute upper-left Y:  50") &&
             has(info, "Width: 800") && has(info, "Height: 600");
    })) << read_back(app, "main").info;
    // Read from this thread, the position follows once the main thread has seen the move.
    auto main = app.get_window("main");
    EXPECT_TRUE(wait_until([&] {
      return main->outer_position() == Result<host::PhysicalPosition>({100, 50}) &&
             main->outer_size() == Result<host::PhysicalSize>({800, 600});
    }));
    EXPECT_EQ(main->scale_factor(), Result<double>(1.0));
    sink->show_window(0);
    EXPECT_TRUE(
        wait_until([&] { return has(read_back(app, "main").info, "Map State: IsUnMapped"); }));
  });
  EXPECT_EQ(status, 0);
}

// openbox on the test's X server, ended with the test.
class WindowManager {
 public:
  WindowManager() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool running() const {
    return has(command_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>&1"), "window id");
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(GtkHostTest, KeepBelowOutlivesHidingUnderAWindowManager) {
  if (command_output("command -v openbox").empty()) GTEST_SKIP() << "openbox is not installed";
  WindowManager manager;
  ASSERT_TRUE(wait_until([&] { return manager.running(); }));
  const int status = run({}, [](host::AppHandle& app) {
    auto* gtk = dynamic_cast<host::GtkHost*>(&app);
    auto sink = host::make_window_sink(gtk->find_window("widget-news"), gtk->queue());
    auto state = [&] {
      return line_of(read_back(app, "widget-news").props, "_NET_WM_STATE(ATOM)");
    };
    auto mapped = [&] { return has(read_back(app, "widget-news").info, "Map State: IsViewable"); };
    ASSERT_TRUE(wait_until(mapped));
    sink->keep_below();
    EXPECT_TRUE(wait_until([&] { return has(state(), "_NET_WM_STATE_BELOW"); })) << state();
    // The manager forgets a withdrawn window's state; shown again, the window is still kept
    // below.
    sink->show_window(0);
    EXPECT_TRUE(wait_until([&] { return !mapped(); }));
    sink->show_window(4);
    EXPECT_TRUE(wait_until([&] { return mapped() && has(state(), "_NET_WM_STATE_BELOW"); }))
        << state();
  });
  EXPECT_EQ(status, 0);
}

TEST_F(GtkHostTest, TrayMenuItemsRunTheirHandlerOnTheMainThread) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "libayatana-appindicator reads out of bounds in a main-loop callback of its own "
                  "under AddressSanitizer; the Release build runs this test";
#endif
  std::mutex mutex;
  std::vector<std::string> chosen;
  host::AppBuilder builder;
  builder.setup = [&](host::AppHandle& app) -> Result<> {
    host::TrayIcon icon;
    icon.menu = {{"next", "下一张壁纸", true, std::nullopt},
                 {"refresh", "刷新", true, std::nullopt},
                 {"quit", "退出", false, std::nullopt}};
    icon.icon_width = 32;
    icon.icon_height = 32;
    icon.icon_rgba.assign(32 * 32 * 4, 200);
    icon.on_menu_event = [&](host::AppHandle& handle, const std::string& id) {
      std::lock_guard lock(mutex);
      chosen.push_back(id + (dynamic_cast<host::GtkHost&>(handle).queue()->on_main_thread()
                                 ? " on main"
                                 : " elsewhere"));
    };
    return app.add_tray_icon(std::move(icon));
  };
  // The program ends its process in the loop's end hook: what is left then stays for good. The
  // picture's folder and the lock it is written under stay; the picture and its temporary files
  // do not.
  std::vector<std::string> left_at_the_end;
  host::GtkAppOptions options;
  options.on_loop_end = [&](int) {
    for (const auto& folder : {temp_folder(), runtime_folder() / "com.zarivo.app"})
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.path().filename().string().find("zarivo-tray") != std::string::npos)
          left_at_the_end.push_back(entry.path().string());
  };
  std::filesystem::path icon_file;
  const int status = run(
      builder,
      [&](host::AppHandle& app) {
        const auto look = host::tray_look(app);
        ASSERT_TRUE(look);
        EXPECT_EQ(look->title, "") << "no title";
        icon_file = look->icon_file;
        EXPECT_TRUE(std::filesystem::is_regular_file(icon_file)) << icon_file;
        EXPECT_TRUE(host::activate_tray_item(app, "refresh"));
        EXPECT_TRUE(host::activate_tray_item(app, "next"));
        EXPECT_EQ(host::activate_tray_item(app, "quit"),
                  Result<>(fail("no enabled tray menu item quit")));
        EXPECT_FALSE(host::activate_tray_item(app, "settings"));
      },
      options);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(chosen, (std::vector<std::string>{"refresh on main", "next on main"}));
  EXPECT_FALSE(icon_file.empty());
  EXPECT_EQ(left_at_the_end, std::vector<std::string>{});
}

TEST_F(GtkHostTest, TheLoopEndHookRunsBeforeTheWindowsAreTornDown) {
  // The program ends its process in this hook while its threads still use the windows.
  host::AppHandle* running = nullptr;
  std::vector<std::pair<int, bool>> ends;  // status, main still open
  host::AppBuilder builder;
  builder.setup = [&running](host::AppHandle& app) -> Result<> {
    running = &app;
    return {};
  };
  host::GtkAppOptions options;
  options.on_loop_end = [&](int status) {
    auto main = running->get_window("main");
    ends.emplace_back(status, main && main->is_visible().has_value());
  };
  const int status = run(
      std::move(builder), [](host::AppHandle&) {}, std::move(options));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ends, (std::vector<std::pair<int, bool>>{{0, true}}));
}

TEST_F(GtkHostTest, SetupErrorStopsWithStatus101) {
  host::AppBuilder builder;
  builder.setup = [](host::AppHandle&) -> Result<> { return fail("托盘创建失败"); };
  EXPECT_EQ(host::run_gtk_app(std::move(builder), context()), 101);
}

}  // namespace
}  // namespace zarivo::testing
