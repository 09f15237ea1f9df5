// The real windows in the Win32 desktop model: the program's Win32 calls move them, the X server's
// moves and activations come back, and the model's cursor and monitors are the live ones.

#include "host/gtk_fixture.h"
#include "platform/win32/win32.h"

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xlib.h>

namespace zarivo::testing {
namespace {

std::string geometry(unsigned long id) {
  const std::string info = command_output("xwininfo -id " + std::to_string(id));
  const auto at = info.find("-geometry ");
  return at == std::string::npos ? info : info.substr(at + 10, info.find('\n', at) - at - 10);
}

TEST_F(GtkHostTest, Win32CallsAndRealMovesMeetInTheModel) {
  const int status = run({}, [](host::AppHandle& app) {
    const auto news = app.get_window("widget-news")->hwnd();
    const auto controller = app.get_window("widget-controller")->hwnd();
    ASSERT_TRUE(news && *news && controller && *controller);
    const unsigned long news_id = host::x11_window_id(app, "widget-news").value_or(0);

    // The program's call moves the real window (from this thread, as the watchers call).
    ASSERT_NE(win32::SetWindowPos(*news, nullptr, 120, 80, 600, 400, win32::SWP_NOZORDER), 0);
    EXPECT_TRUE(wait_until([&] { return geometry(news_id) == "600x400+120+80"; }))
        << geometry(news_id);

    // The framework's move comes back into the model.
    ASSERT_TRUE(app.get_window("widget-controller")->set_position({1500, 40, false}));
    EXPECT_TRUE(wait_until([&] {
      win32::RECT rect{};
      return win32::GetWindowRect(*controller, &rect) && rect.left == 1500 && rect.top == 40 &&
             rect.right == 1850 && rect.bottom == 1040;
    }));

    // The window manager's active window becomes the foreground window.
    command_output("xprop -root -f _NET_ACTIVE_WINDOW 32x -set _NET_ACTIVE_WINDOW " +
                   std::to_string(news_id));
    EXPECT_TRUE(wait_until([&] { return win32::GetForegroundWindow() == *news; }));

    // The cursor is the X pointer.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, 640, 360);
    XSync(display, 0);
    XCloseDisplay(display);
    EXPECT_TRUE(wait_until([] {
      win32::POINT point{};
      return win32::GetCursorPos(&point) && point.x == 640 && point.y == 360;
    }));
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zarivo::testing
