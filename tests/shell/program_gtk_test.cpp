// The program as it starts: `run` on the real GTK backend under a private Xvfb, with the real
// pages, the desktop model and the watcher threads; the windows read back from the X server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fetcher/service.h"
#include "host/gtk_fixture.h"
#include "platform/host/gtk_app.h"
#include "platform/win32/stand_in.h"
#include "shell/run.h"
#include "shell/watchers.h"
#include "support/capture_output.h"

// After our headers: Xlib defines macros with common names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace zarivo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::json;
using testing::wait_until;

#if defined(__SANITIZE_ADDRESS__)
// libayatana-appindicator's fallback status icon walks the icon theme's search path past the end
// of its array; AddressSanitizer's allocator turns that read into a fault inside the library, so
// the program cannot be run with its tray in the sanitizer build.
constexpr bool kTrayLibraryRuns = false;
#else
constexpr bool kTrayLibraryRuns = true;
#endif

// The waits of the watcher loops, ended by the test so that no watcher outlives the application.
class StoppableSleeper final : public shell::Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds period) override {
    if (stopped_) return false;
    std::this_thread::sleep_for(period);
    return !stopped_;
  }
  // Waits on the cell, a tenth of a second at a time, so that a stop ends this wait too.
  bool wait_until_seen(const host::SightCell& sight) override {
    while (!stopped_ && !sight.wait_until_seen_for(std::chrono::milliseconds(100))) {
    }
    return !stopped_;
  }
  void stop() { stopped_ = true; }

 private:
  std::atomic<bool> stopped_{false};
};

// The test's own connection to the X server.
class XDisplay {
 public:
  XDisplay() : display_(XOpenDisplay(nullptr)) {}
  ~XDisplay() {
    if (display_) XCloseDisplay(display_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  struct Geometry {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    bool viewable = false;
    bool operator==(const Geometry&) const = default;
  };
  Geometry geometry(::Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return {};
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height),
            attributes.map_state == IsViewable};
  }
  // The atom names of a property holding atoms (_NET_WM_WINDOW_TYPE, _NET_WM_STATE).
  std::vector<std::string> atoms(::Window window, const char* property) {
    std::vector<std::string> names;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 64, False,
                           XA_ATOM, &type, &format, &count, &after, &data) != Success) {
      return names;
    }
    for (unsigned long i = 0; data && i < count; ++i) {
      char* name = XGetAtomName(display_, reinterpret_cast<Atom*>(data)[i]);
      names.emplace_back(name);
      XFree(name);
    }
    if (data) XFree(data);
    return names;
  }
  // Whether the window takes pointer input: false when its input shape is empty.
  bool takes_input(::Window window) {
    int count = 0, ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(display_, window, ShapeInput, &count, &ordering);
    if (rectangles) XFree(rectangles);
    return count > 0;
  }
  void move_pointer(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

class ProgramTest : public testing::GtkHostTest {
 protected:
  ProgramTest() {
    win32::stand_in::reset();
    // No request leaves the machine: the service and the site are a closed local port.
    set_service_endpoints({"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9"});
    options_.arguments = {"zarivo"};
    options_.setup = shell::default_setup_environment();
    options_.setup.start_thread = [this](std::function<void()> body) -> Result<> {
      threads_.emplace_back(std::move(body));
      return {};
    };
    options_.setup.watch_news_hover = [this](host::AppHandle&, host::WindowPtr news,
                                             std::shared_ptr<std::atomic<bool>> open,
                                             std::shared_ptr<std::atomic<uint64_t>> height) {
      shell::news_hover_loop(news, open, height, host::window_sight(news->label()), sleeper_);
    };
    options_.setup.watch_controller_hover = [this](host::AppHandle& app, host::WindowPtr controller,
                                                   std::shared_ptr<std::atomic<bool>> open) {
      shell::controller_hover_loop(app, controller, open, host::window_sight(controller->label()),
                                   sleeper_);
    };
    options_.setup.watch_display_topology = [this](host::AppHandle& app,
                                                   std::shared_ptr<Guarded<std::string>> last) {
      shell::display_topology_loop(shell::display_layout_steps(app), last, sleeper_);
    };
    options_.setup.run_zorder_hook = [this] {
      hook_thread_ = win32::GetCurrentThreadId();
      shell::run_zorder_hook();
    };
  }
  ~ProgramTest() override { win32::stand_in::reset(); }

  // Runs the program until `driver` returns (then the tray's "quit" ends it); the exit status.
  int run_program(std::function<void(host::AppHandle&)> driver) {
    std::thread driving;
    options_.run_app = [&](host::AppBuilder builder, host::AppContext context) {
      host::GtkAppOptions gtk;
      gtk.on_pages_loaded = [&](host::AppHandle& app) {
        driving = std::thread([&app, &driver, this] {
          driver(app);
          stop_watchers();
          EXPECT_TRUE(host::activate_tray_item(app, "quit"));
        });
      };
      return host::run_gtk_app(std::move(builder), std::move(context), std::move(gtk));
    };
    const int status = shell::run(std::move(options_));
    if (driving.joinable()) driving.join();
    return status;
  }

  void stop_watchers() {
    sleeper_.stop();
    EXPECT_TRUE(wait_until([&] {
      return hook_thread_ != 0 &&
             win32::PostThreadMessageA(hook_thread_, win32::WM_QUIT, 0, 0) != 0;
    }));
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  ::Window x11(host::AppHandle& app, std::string_view label) {
    auto id = host::x11_window_id(app, label);
    EXPECT_TRUE(id) << label;
    return id ? *id : 0;
  }

  shell::RunOptions options_;
  StoppableSleeper sleeper_;
  std::vector<std::thread> threads_;
  std::atomic<win32::DWORD> hook_thread_{0};
  XDisplay x_;
};

TEST_F(ProgramTest, FourWindowsDockedPlacedAndSwitchedToClickThrough) {
  if (!kTrayLibraryRuns) GTEST_SKIP() << "the tray library faults under AddressSanitizer";
  testing::CaptureOutput captured;
  using Geometry = XDisplay::Geometry;
  const int status = run_program([&](host::AppHandle& app) {
    const ::Window main = x11(app, "main");
    const ::Window news = x11(app, "widget-news");
    const ::Window controller = x11(app, "widget-controller");
    const ::Window depth = x11(app, "widget-depth");
    EXPECT_EQ(app.windows().size(), 4u);

    // A manual start shows "main"; the widgets show; the depth layer stays hidden.
    EXPECT_TRUE(wait_until([&] { return x_.geometry(main).viewable; }));
    EXPECT_FALSE(x_.geometry(depth).viewable);

    // The controller docked at the right edge of the 1920 x 1080 screen (no taskbar under Xvfb),
    // the news widget near the bottom-right corner.
    const Geometry docked{1470, 0, 450, 1080, true};
    EXPECT_TRUE(wait_until([&] { return x_.geometry(controller) == docked; }))
        << x_.geometry(controller).x << "," << x_.geometry(controller).y << " "
        << x_.geometry(controller).width << "x" << x_.geometry(controller).height;
    const Geometry placed{1240, 620, 600, 400, true};
    EXPECT_TRUE(wait_until([&] { return x_.geometry(news) == placed; }))
        << x_.geometry(news).x << "," << x_.geometry(news).y;

    // The depth layer joined the desktop; the widgets left the taskbar and went below.
    EXPECT_TRUE(wait_until([&] {
      auto types = x_.atoms(depth, "_NET_WM_WINDOW_TYPE");
      return !types.empty() && types.front() == "_NET_WM_WINDOW_TYPE_DESKTOP";
    }));
    for (::Window widget : {news, controller}) {
      EXPECT_TRUE(wait_until([&] {
        auto state = x_.atoms(widget, "_NET_WM_STATE");
        return std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR") != state.end();
      }));
    }

    // Click-through follows the pointer: outside the controller's 60-pixel band at its docked
    // edge it lets the pointer through, inside it takes it.
    x_.move_pointer(100, 100);
    EXPECT_TRUE(wait_until([&] { return !x_.takes_input(controller) && !x_.takes_input(news); }));
    x_.move_pointer(1900, 500);
    EXPECT_TRUE(wait_until([&] { return x_.takes_input(controller); }));
    EXPECT_FALSE(x_.takes_input(news));
    // The news widget's title band along its bottom edge (60 logical pixels).
    x_.move_pointer(1500, 1000);
    EXPECT_TRUE(wait_until([&] { return x_.takes_input(news) && !x_.takes_input(controller); }));
    // A tooltip open in the controller page widens its zone to the whole window.
    EXPECT_EQ(testing::page_invoke(app, "widget-controller", "set_tooltip_state",
                                   {{"isOpen", true}})["ok"],
              true);
    x_.move_pointer(1600, 500);
    EXPECT_TRUE(wait_until([&] { return x_.takes_input(controller); }));

    // The main page saves another edge: the controller moves to the top.
    json config = testing::page_invoke(app, "main", "get_config");
    ASSERT_EQ(config["ok"], true) << config.dump();
    json changed = config["value"];
    changed["controller_position"] = "top";
    json saved = testing::page_invoke(app, "main", "save_config", {{"newConfig", changed}});
    EXPECT_EQ(saved, (json{{"ok", true}, {"value", nullptr}})) << saved.dump();
    const Geometry top{0, 0, 1920, 450, true};
    EXPECT_TRUE(wait_until([&] { return x_.geometry(controller) == top; }));
    EXPECT_TRUE(wait_until([&] {
      return x_.geometry(news) == Geometry{1280, 620, 600, 400, true};
    }));
  });
  EXPECT_EQ(status, 0);
  const auto lines = captured.out();
  EXPECT_THAT(lines, Contains("手动启动模式，显示 setting 窗口"));
  EXPECT_THAT(lines, Contains("=== depth 诊断 ==="));
  EXPECT_THAT(lines, Contains(HasSubstr("<-- DEPTH")));
  EXPECT_THAT(lines, Contains("=== depth 诊断完成 ==="));
}

}  // namespace
}  // namespace zarivo
