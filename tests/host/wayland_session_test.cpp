// The display path a session takes, the compositor's answer within its deadline, and the band a
// click-through widget keeps for the pointer.

#include "platform/host/wayland_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/file_descriptor.h"

namespace zarivo::host {
namespace {

// Each row gives WAYLAND_DISPLAY and GDK_BACKEND (nullopt for unset) and whether the compositor
// offers layer shell. The rows pin the choice: layer_shell needs a non-empty display, the
// protocol, and a GDK_BACKEND that is unset, empty, "*" or a list with a whole "wayland" entry.
// "waylandx" is not such an entry, and "x11" alone gives xwayland. A compositor without layer
// shell also gives xwayland, even when the user asks for wayland.
TEST(DisplayPath, FollowsTheSessionTheCompositorAndTheUsersBackend) {
  struct Case {
    std::optional<std::string> wayland_display;
    std::optional<std::string> gdk_backend;
    bool layer_shell;
    DisplayPath expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, DisplayPath::x11},
      {"", std::nullopt, true, DisplayPath::x11},  // an empty WAYLAND_DISPLAY is no session
      {"wayland-1", std::nullopt, true, DisplayPath::layer_shell},
      {"wayland-1", "", true, DisplayPath::layer_shell},
      {"wayland-1", std::nullopt, false, DisplayPath::xwayland},  // mutter, weston
      {"wayland-1", "x11", true, DisplayPath::xwayland},          // the user asked for X11
      {"wayland-1", "x11,wayland", true, DisplayPath::layer_shell},
      {"wayland-1", "*", true, DisplayPath::layer_shell},
      {"wayland-1", "waylandx", true, DisplayPath::xwayland},
      {"/run/user/1000/wayland-0", "wayland", false, DisplayPath::xwayland},
  };
  for (const Case& c : cases) {
    SessionFacts facts{c.wayland_display, c.gdk_backend, c.layer_shell, {}};
    EXPECT_EQ(choose_display_path(facts), c.expected)
        << c.wayland_display.value_or("(unset)") << " / " << c.gdk_backend.value_or("(unset)")
        << " / " << c.layer_shell;
  }
  // Only layer_shell runs GDK on its Wayland backend; xwayland runs it as an X11 client like a
  // plain X11 session. Unlike that session, it takes the pointer from window events, as
  // layer_shell does.
  EXPECT_STREQ(gdk_backend_for(DisplayPath::layer_shell), "wayland");
  EXPECT_STREQ(gdk_backend_for(DisplayPath::xwayland), "x11");
  EXPECT_STREQ(gdk_backend_for(DisplayPath::x11), "x11");
  EXPECT_TRUE(pointer_from_window_events(DisplayPath::xwayland));
  EXPECT_TRUE(pointer_from_window_events(DisplayPath::layer_shell));
  EXPECT_FALSE(pointer_from_window_events(DisplayPath::x11));
  EXPECT_EQ(describe_display_path(DisplayPath::x11), "");  // an X11 session logs nothing new
  EXPECT_NE(describe_display_path(DisplayPath::xwayland),
            describe_display_path(DisplayPath::layer_shell));
}

// A compositor that takes the connection and never answers, and one that is not there.
TEST(CompositorProbe, EndsAtItsDeadlineAndNamesWhatFailed) {
  // The process id in the folder name keeps concurrent test runs from binding the same socket
  // path.
  const auto folder =
      std::filesystem::temp_directory_path() / ("zarivo-probe-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto path = folder / "wayland-silent";
  FileDescriptor server(socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(server);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With a listening socket the kernel completes the connection without any accept, so the client
  // connects but nothing ever reads or answers: the silent compositor case.
  ASSERT_EQ(listen(server.get(), 4), 0);

  // The elapsed time must reach the 300 ms deadline, so the probe did not give up early, and stay
  // far below 30 s, so it did not block for good; the wide upper bound allows for slow machines.
  const auto start = std::chrono::steady_clock::now();
  auto silent = compositor_offers_layer_shell(path.string(), std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "the compositor did not answer in time");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(30));

  // Nothing is bound at wayland-none, so the connect fails at once and the error names that path.
  auto absent = compositor_offers_layer_shell((folder / "wayland-none").string(),
                                              std::chrono::milliseconds(300));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(),
            "cannot connect to the Wayland display " + (folder / "wayland-none").string());
  std::filesystem::remove_all(folder);
}

// Counts the rectangles holding (x, y), with half-open bounds: a rect at x 0 of width 60 covers 0
// to 59. A count of 1 means covered without overlap.
int covered(const std::vector<BandRect>& band, int x, int y) {
  int count = 0;
  for (const BandRect& r : band)
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) ++count;
  return count;
}

// The expected area is the window less a middle inset 60 px from every edge. For 450 x 1032 that
// is 464400 - 330 * 912 = 163440. Points 59 and width - 60 lie in the band, 60 and width - 61 in
// the free middle.
TEST(HoverBand, KeepsEachEdgeOnceAndTheMiddleFree) {
  // The controller docked right (450 x 1032) and the news widget (600 x 400).
  for (const auto& [width, height] : {std::pair{450, 1032}, std::pair{600, 400}}) {
    const auto band = hover_band(width, height);
    ASSERT_EQ(band.size(), 4u);
    long area = 0;
    for (const BandRect& r : band) {
      EXPECT_GT(r.width, 0);
      EXPECT_GT(r.height, 0);
      area += long(r.width) * r.height;
    }
    EXPECT_EQ(area, long(width) * height - long(width - 120) * (height - 120));
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{width - 1, height - 1},
                               std::pair{width - 1, height / 2}, std::pair{width / 2, height - 1},
                               std::pair{59, height / 2}, std::pair{width - 60, height / 2}})
      EXPECT_EQ(covered(band, x, y), 1) << width << "x" << height << " at " << x << "," << y;
    for (const auto& [x, y] :
         {std::pair{60, 60}, std::pair{width / 2, height / 2}, std::pair{width - 61, height - 61}})
      EXPECT_EQ(covered(band, x, y), 0) << width << "x" << height << " at " << x << "," << y;
  }
  // At 120 px wide no middle is left, so a single rect covers the whole window; 121 x 121 leaves a
  // 1 px middle and still needs four. A zero width, or a third argument of 0, gives no band.
  EXPECT_EQ(hover_band(120, 500), (std::vector<BandRect>{{0, 0, 120, 500}}));
  EXPECT_EQ(hover_band(121, 121).size(), 4u);
  EXPECT_TRUE(hover_band(0, 300).empty());
  EXPECT_TRUE(hover_band(300, 300, 0).empty());
}

}  // namespace
}  // namespace zarivo::host
