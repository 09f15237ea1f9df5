// The views of windows that cannot be be seen are hidden, and shown again by themselves: a
// full-screen window over the widgets, the screen saver; the windows' sight cells (on which the
// hover watchers wait) follow, and also say when a window itself is hidden. And the controller's
// marked dot pulses where it can be seen.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "host/gtk_fixture.h"
#include "linux_desktop/private_session.h"
#include "platform/host/desktop_visibility.h"
#include "platform/host/gtk_host.h"

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>

namespace zarivo::testing {
namespace {

const std::vector<std::string> kWidgets = {"widget-controller", "widget-news"};

std::string visibility(host::AppHandle& app, const std::string& label) {
  return page_eval(app, label, "return document.visibilityState;").dump();
}

// The pages' visibility state and the windows' sight cells agree with `state`.
bool widgets_are(host::AppHandle& app, const std::string& state) {
  for (const auto& label : kWidgets) {
    if (visibility(app, label) != "\"" + state + "\"") return false;
    if (host::window_sight(label).seen() != (state == "visible")) return false;
  }
  return true;
}

// Plays the window manager's part for one window: no manager runs on the test's X server, so
// the test lists the stacking and the window's state itself.
class CoveringWindow {
 public:
  CoveringWindow(Display* display, std::vector<unsigned long> below) : display_(display) {
    const ::Window root = DefaultRootWindow(display);
    window_ = XCreateSimpleWindow(display, root, 0, 0, 1920, 1080, 0, 0, 0);
    const Atom full = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&full), 1);
    XMapWindow(display, window_);
    below.push_back(window_);
    XChangeProperty(display, root, XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False),
                    XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(below.data()),
                    static_cast<int>(below.size()));
    XFlush(display);
  }
  void unmap() {
    XUnmapWindow(display_, window_);
    XFlush(display_);
  }
  ~CoveringWindow() {
    XDestroyWindow(display_, window_);
    XDeleteProperty(display_, DefaultRootWindow(display_),
                    XInternAtom(display_, "_NET_CLIENT_LIST_STACKING", False));
    XFlush(display_);
  }

 private:
  Display* display_;
  ::Window window_ = 0;
};

TEST_F(GtkHostTest, WidgetsUnderAFullScreenWindowOrTheScreenSaverAreHiddenUntilTheyShowAgain) {
  const int status = run({}, [](host::AppHandle& app) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(wait_until([&] { return widgets_are(app, "visible"); }));
    std::vector<unsigned long> ours;
    for (const auto& label : kWidgets) ours.push_back(host::x11_window_id(app, label).value_or(0));
    {
      CoveringWindow cover(display, ours);
      EXPECT_TRUE(wait_until([&] { return widgets_are(app, "hidden"); }))
          << visibility(app, "widget-controller");
      cover.unmap();
      EXPECT_TRUE(wait_until([&] { return widgets_are(app, "visible"); }))
          << visibility(app, "widget-controller");
    }
    XForceScreenSaver(display, ScreenSaverActive);
    XFlush(display);
    EXPECT_TRUE(wait_until([&] { return widgets_are(app, "hidden"); }));
    XForceScreenSaver(display, ScreenSaverReset);
    XFlush(display);
    EXPECT_TRUE(wait_until([&] { return widgets_are(app, "visible"); }));
    XCloseDisplay(display);
  });
  EXPECT_EQ(status, 0);
}

void add_marked_dot(host::AppHandle& app);

// Unmaps the widget `label` from outside the program (a window manager's withdrawal, a tool) and
// maps it again: its sight cell says it cannot be seen meanwhile, while `other`'s stays seen, and
// it draws no pulse meanwhile (and draws it again after, when `pulses`).
void expect_unseen_while_unmapped_from_outside(host::AppHandle& app, const std::string& label,
                                               const std::string& other, bool pulses = false) {
  const host::SightCell& sight = host::window_sight(label);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const auto id = host::x11_window_id(app, label).value_or(0);
  XUnmapWindow(display, id);
  XFlush(display);
  EXPECT_TRUE(wait_until([&] { return !sight.seen(); })) << label;
  EXPECT_TRUE(host::window_sight(other).seen());
  EXPECT_EQ(host::pulse_drawn(app, label), Result<bool>(false)) << label;
  XMapWindow(display, id);
  XFlush(display);
  EXPECT_TRUE(wait_until([&] { return sight.seen(); })) << label;
  EXPECT_TRUE(wait_until([&] { return host::pulse_drawn(app, label) == Result<bool>(pulses); }));
  XCloseDisplay(display);
}

// A widget window that is hidden (by the program or from outside it) cannot be seen either: its
// sight cell says so until the window shows again, while the other widget's stays seen.
TEST_F(GtkHostTest, AHiddenWidgetWindowIsNotSeen) {
  const int status = run({}, [](host::AppHandle& app) {
    ASSERT_TRUE(wait_until([&] { return widgets_are(app, "visible"); }));
    const host::SightCell& news = host::window_sight("widget-news");
    const host::SightCell& controller = host::window_sight("widget-controller");
    auto window = app.get_window("widget-news");
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->hide());
    EXPECT_TRUE(wait_until([&] { return !news.seen(); }));
    EXPECT_TRUE(controller.seen());
    ASSERT_TRUE(window->show());
    EXPECT_TRUE(wait_until([&] { return news.seen(); }));
    expect_unseen_while_unmapped_from_outside(app, "widget-news", "widget-controller");
  });
  EXPECT_EQ(status, 0);
}

// Under a window manager that supports _NET_WM_STATE_HIDDEN (openbox), a widget unmapped from
// outside the program is withdrawn by the manager, and GDK still counts it as mapped: the sight
// cell follows the X server instead.
TEST_F(GtkHostTest, AWidgetUnmappedUnderAWindowManagerIsNotSeen) {
  if (command_output("command -v openbox").empty()) GTEST_SKIP() << "openbox is not installed";
  Child manager({"openbox", "--sm-disable"});
  ASSERT_TRUE(wait_until([] {
    return command_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>&1").find("window id") !=
           std::string::npos;
  }));
  const int status = run({}, [](host::AppHandle& app) {
    ASSERT_TRUE(wait_until([&] { return widgets_are(app, "visible"); }));
    add_marked_dot(app);
    ASSERT_TRUE(
        wait_until([&] { return host::pulse_drawn(app, "widget-controller").value_or(false); }));
    expect_unseen_while_unmapped_from_outside(app, "widget-controller", "widget-news", true);
  });
  EXPECT_EQ(status, 0);
}

// The number of times the page's own probe interval (16 ms) has run: a hidden page's timers run
// about once a second, so a few of them show that a hidden page's poll would have run too.
int probe_ticks(host::AppHandle& app, const std::string& label) {
  return page_eval(app, label,
                   "if (window.__probe === undefined) {"
                   "  window.__probe = 0; setInterval(() => window.__probe++, 16);"
                   "} return window.__probe;")
      .get<int>();
}

// The depth page asks for the pointer only while it can be seen: not while its window is hidden
// (as at start), every 16 ms while it is shown, and not while a full-screen window covers it.
TEST_F(GtkHostTest, TheDepthPageAsksForThePointerOnlyWhileItCanBeSeen) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  host::AppBuilder builder;
  builder.on_command = [polls](host::AppHandle&, host::Invocation call) {
    if (call.command != "get_cursor_pos")
      return call.responder->reject(host::command_not_found_text(call.command));
    ++*polls;
    call.responder->resolve("[0,0]");
  };
  const int status = run(std::move(builder), [polls](host::AppHandle& app) {
    // No poll over a few of the hidden page's timer runs, the last poll in flight counted first.
    auto no_polls_while_hidden = [&](const char* when) {
      ASSERT_TRUE(wait_until([&] { return visibility(app, "widget-depth") == "\"hidden\""; }));
      const int first = probe_ticks(app, "widget-depth");
      ASSERT_TRUE(wait_until([&] { return probe_ticks(app, "widget-depth") > first; }));
      const int before = polls->load();
      ASSERT_TRUE(wait_until([&] { return probe_ticks(app, "widget-depth") > first + 3; }));
      EXPECT_EQ(polls->load(), before) << when;
    };
    auto polls_while_seen = [&] {
      ASSERT_TRUE(wait_until([&] { return visibility(app, "widget-depth") == "\"visible\""; }));
      const int before = polls->load();
      EXPECT_TRUE(wait_until([&] { return polls->load() > before + 10; }));
    };
    no_polls_while_hidden("hidden at start");
    auto depth = app.get_window("widget-depth");
    ASSERT_TRUE(depth);
    ASSERT_TRUE(depth->show());
    polls_while_seen();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    {
      CoveringWindow cover(display, {host::x11_window_id(app, "widget-depth").value_or(0)});
      no_polls_while_hidden("covered");
      cover.unmap();
      polls_while_seen();
    }
    XCloseDisplay(display);
    ASSERT_TRUE(depth->hide());
    no_polls_while_hidden("hidden again");
  });
  EXPECT_EQ(status, 0);
}

// The session's screen saver (or locker) on a bus of the test's own: what it says in its
// ActiveChanged signal hides and shows the widgets.
TEST_F(GtkHostTest, WidgetsAreHiddenWhileTheSessionsScreenSaverIsActive) {
  Bus bus;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const int status = run({}, [&bus](host::AppHandle& app) {
    GDBusConnection* saver = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(saver, nullptr);
    auto say = [saver](bool active) {
      g_dbus_connection_emit_signal(saver, nullptr, "/org/freedesktop/ScreenSaver",
                                    "org.freedesktop.ScreenSaver", "ActiveChanged",
                                    g_variant_new("(b)", active), nullptr);
      g_dbus_connection_flush_sync(saver, nullptr, nullptr);
    };
    ASSERT_TRUE(wait_until([&] { return widgets_are(app, "visible"); }));
    // Said again until heard: the program subscribes to the signal once the bus is connected.
    EXPECT_TRUE(wait_until([&] {
      say(true);
      return widgets_are(app, "hidden");
    }));
    say(false);
    EXPECT_TRUE(wait_until([&] { return widgets_are(app, "visible"); }));
    g_object_unref(saver);
  });
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(status, 0);
}

// The sum of the pixels' colour values in a square of `side` around (x, y) of `window`.
long brightness(Display* display, unsigned long window, int x, int y, int side = 40) {
  const int kSide = side;
  XImage* image =
      XGetImage(display, window, x - kSide / 2, y - kSide / 2, kSide, kSide, AllPlanes, ZPixmap);
  if (!image) return -1;
  long sum = 0;
  for (int row = 0; row < kSide; ++row)
    for (int column = 0; column < kSide; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);
      sum += long((pixel >> 16) & 0xff) + long((pixel >> 8) & 0xff) + long(pixel & 0xff);
    }
  XDestroyImage(image);
  return sum;
}

// Adds a marked dot at (200, 400) of the controller's page, so that its disc pulses there.
void add_marked_dot(host::AppHandle& app) {
  ASSERT_EQ(page_eval(app, "widget-controller",
                      "const hit = document.createElement('div');"
                      "hit.className = 'dot-hit is-marked';"
                      "hit.style.cssText = 'position:fixed;left:188px;top:388px;z-index:99';"
                      "hit.innerHTML = '<div class=\"dot\"></div>';"
                      "document.body.append(hit); return true;"),
            json(true));
}

// Waits for `changes` changes in a row of the pulse's disc at (200, 400), each awaited (a busy
// machine draws late), and runs `after_each` after each change.
void expect_pulse_changes(Display* display, unsigned long id, int changes,
                          const std::function<void(int)>& after_each = {}) {
  ASSERT_TRUE(wait_until([&] { return brightness(display, id, 200, 400) > 0; }));
  long last = brightness(display, id, 200, 400);
  for (int change = 0; change < changes; ++change) {
    ASSERT_TRUE(wait_until([&] { return brightness(display, id, 200, 400) != last; }))
        << "the marked dot stopped pulsing after " << change << " changes";
    last = brightness(display, id, 200, 400);
    if (after_each) after_each(change);
  }
}

// Two frames 500 ms apart show the pulse's disc at different sizes and strengths.
TEST_F(GtkHostTest, TheMarkedDotPulses) {
  const int status = run({}, [](host::AppHandle& app) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto id = host::x11_window_id(app, "widget-controller").value_or(0);
    add_marked_dot(app);
    expect_pulse_changes(display, id, 6);
    XCloseDisplay(display);
  });
  EXPECT_EQ(status, 0);
}

// What the pulse leaves alone stays on screen while the disc changes: each frame of the widget
// is whole, not only the parts that changed since the frame before.
TEST_F(GtkHostTest, TheControllerKeepsShowingWhatThePulseLeavesAlone) {
  const int status = run({}, [](host::AppHandle& app) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto id = host::x11_window_id(app, "widget-controller").value_or(0);
    ASSERT_EQ(page_eval(app, "widget-controller",
                        "const square = document.createElement('div');"
                        "square.style.cssText = 'position:fixed;left:40px;top:40px;width:40px;"
                        "height:40px;background:#fff;z-index:99';"
                        "document.body.append(square); return true;"),
              json(true));
    constexpr long kWhite = 40L * 40 * 3 * 255;
    ASSERT_TRUE(wait_until([&] { return brightness(display, id, 60, 60) == kWhite; }));
    add_marked_dot(app);
    expect_pulse_changes(display, id, 6);
    EXPECT_EQ(brightness(display, id, 60, 60), kWhite) << "the white square is gone";
    XCloseDisplay(display);
  });
  EXPECT_EQ(status, 0);
}

bool page_says(host::AppHandle& app, const std::string& body) {
  return page_eval(app, "widget-controller", body) == json(true);
}

// The window draws the pulse above the page, which then draws no disc of its own; the page under
// the disc stays painted at every change of it (the marked dot's white centre) and takes the
// pointer, and the window stops drawing while it cannot be seen.
TEST_F(GtkHostTest, TheWindowDrawsThePulseAboveAWholePageWhileItCanBeSeen) {
  const int status = run({}, [](host::AppHandle& app) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto id = host::x11_window_id(app, "widget-controller").value_or(0);
    add_marked_dot(app);
    ASSERT_TRUE(
        wait_until([&] { return host::pulse_drawn(app, "widget-controller").value_or(false); }));
    EXPECT_TRUE(page_says(app,
                          "return document.documentElement.classList.contains('pulse-by-host') &&"
                          " getComputedStyle(document.querySelector('.is-marked .dot'), '::before')"
                          ".animationName === 'none';"));
    constexpr long kWhiteCentre = 4L * 4 * 3 * 255;
    ASSERT_TRUE(wait_until([&] { return brightness(display, id, 200, 400, 4) == kWhiteCentre; }));
    expect_pulse_changes(display, id, 6, [&](int change) {
      EXPECT_EQ(brightness(display, id, 200, 400, 4), kWhiteCentre)
          << "the page under the disc is not painted after " << change << " changes";
    });
    // The pointer goes through the disc to the dot.
    ASSERT_TRUE(page_says(app,
                          "document.querySelector('.dot-hit.is-marked').addEventListener('click',"
                          " () => (window.dotClicked = true)); return true;"));
    command_output("xdotool mousemove --window " + std::to_string(id) + " 200 400 click 1");
    EXPECT_TRUE(wait_until([&] { return page_says(app, "return window.dotClicked === true;"); }));
    std::vector<unsigned long> ours;
    for (const auto& label : kWidgets) ours.push_back(host::x11_window_id(app, label).value_or(0));
    {
      CoveringWindow cover(display, ours);
      EXPECT_TRUE(
          wait_until([&] { return !host::pulse_drawn(app, "widget-controller").value_or(true); }));
      cover.unmap();
      EXPECT_TRUE(
          wait_until([&] { return host::pulse_drawn(app, "widget-controller").value_or(false); }));
    }
    // No marked dot, no pulse.
    ASSERT_TRUE(
        page_says(app, "document.querySelector('.dot-hit.is-marked').remove(); return true;"));
    EXPECT_TRUE(
        wait_until([&] { return !host::pulse_drawn(app, "widget-controller").value_or(true); }));
    XCloseDisplay(display);
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zarivo::testing
