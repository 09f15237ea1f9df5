#include "platform/x11/root_wallpaper.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32/stand_in.h"
#include "platform/win32/wallpaper_observer.h"
#include "platform/win32/win32.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

// Xlib's macros (None, Bool, Status) clash with names in the headers above: included last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zarivo::x11 {
namespace {

TEST(FillPlacement, CoversTheScreenAndCutsTheOverflowEvenly) {
  struct Case {
    int picture_w, picture_h, screen_w, screen_h;
    double scale, offset_x, offset_y;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 1080, 1.0, 0, 0},      // same size
      {3840, 2160, 1920, 1080, 0.5, 0, 0},      // larger, same shape
      {400, 200, 800, 600, 3.0, 200, 0},        // wider than the screen: sides cut
      {1000, 2000, 1920, 1080, 1.92, 0, 1380},  // taller: top and bottom cut
      {0, 100, 800, 600, 1.0, 0, 0},            // no picture
  };
  for (const Case& c : cases) {
    const FillPlacement p = fill_placement(c.picture_w, c.picture_h, c.screen_w, c.screen_h);
    EXPECT_DOUBLE_EQ(p.scale, c.scale) << c.picture_w << "x" << c.picture_h;
    EXPECT_DOUBLE_EQ(p.offset_x, c.offset_x) << c.picture_w << "x" << c.picture_h;
    EXPECT_DOUBLE_EQ(p.offset_y, c.offset_y) << c.picture_w << "x" << c.picture_h;
  }
}

class RootWallpaper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::XServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A picture whose left half is red and right half blue.
  std::filesystem::path halves(const char* name, int width, int height, const char* type) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        guchar* p = pixels + y * stride + x * 3;
        p[0] = x < width / 2 ? 220 : 0;
        p[1] = 0;
        p[2] = x < width / 2 ? 0 : 230;
      }
    }
    const auto path = dir_ / name;
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, nullptr));
    g_object_unref(pixbuf);
    return path;
  }

  // The colour the root window shows at (x, y), as 0xRRGGBB.
  unsigned long root_pixel(int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    XCloseDisplay(d);
    return pixel & 0xFFFFFF;
  }

  Window published_pixmap() {
    Display* d = XOpenDisplay(nullptr);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window pixmap = None;
    XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_XROOTPMAP_ID", False), 0, 1, False,
                       XA_PIXMAP, &type, &format, &count, &after, &data);
    if (data != nullptr) {
      pixmap = *reinterpret_cast<Pixmap*>(data);
      XFree(data);
    }
    XCloseDisplay(d);
    return pixmap;
  }

  static testing::XServer* server_;
  testing::TempDir dir_;
};

testing::XServer* RootWallpaper::server_ = nullptr;

TEST_F(RootWallpaper, PaintsThePictureInTheFillStyleAndPublishesThePixmap) {
  // 1920 x 1080 screen, 400 x 100 picture: scaled 10.8 times, the sides cut evenly, so the split
  // between red and blue stays in the middle of the screen.
  const auto picture = halves("halves.png", 400, 100, "png");
  ASSERT_TRUE(paint_root_window(picture).has_value());
  EXPECT_EQ(root_pixel(100, 500), 0xDC0000u);
  EXPECT_EQ(root_pixel(900, 10), 0xDC0000u);
  EXPECT_EQ(root_pixel(1020, 1070), 0x0000E6u);
  EXPECT_EQ(root_pixel(1900, 500), 0x0000E6u);
  const Window first = published_pixmap();
  EXPECT_NE(first, static_cast<Window>(None));

  // A second picture replaces the first; the published pixmap changes with it.
  const auto webp = halves("halves.webp", 64, 64, "webp");
  ASSERT_TRUE(paint_root_window(webp).has_value());
  EXPECT_NE(published_pixmap(), first);
  const unsigned long left = root_pixel(200, 500);
  EXPECT_GT(left >> 16, 180u) << std::hex << left;
}

TEST_F(RootWallpaper, APictureThatDoesNotReadLeavesTheRootAsItWas) {
  const auto good = halves("good.png", 200, 100, "png");
  ASSERT_TRUE(paint_root_window(good).has_value());
  const Window before = published_pixmap();
  const auto bad = dir_ / "broken.png";
  {
    std::FILE* f = std::fopen(bad.c_str(), "wb");
    std::fputs("\x89PNG not really", f);
    std::fclose(f);
  }
  const auto result = paint_root_window(bad);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find(bad.string()), std::string::npos) << result.error();
  EXPECT_EQ(published_pixmap(), before);
  EXPECT_EQ(root_pixel(10, 10), 0xDC0000u);
}

TEST_F(RootWallpaper, PaintsFromSeveralThreadsAtOnceWithoutLosingTheConnection) {
  // Refreshes set the wallpaper from several runtime threads at once. Each paint releases the
  // pixmap published before it; one paint must never release a pixmap whose connection is still
  // open, which would cut that connection (and end the process).
  const auto red = halves("red.png", 320, 180, "png");
  const auto blue = halves("blue.webp", 180, 320, "webp");
  std::atomic<int> failures{0};
  std::vector<std::thread> painters;
  for (int t = 0; t < 4; ++t) {
    painters.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        if (!paint_root_window((t + round) % 2 == 0 ? red : blue)) ++failures;
      }
    });
  }
  for (auto& painter : painters) painter.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_NE(published_pixmap(), static_cast<Window>(None));
}

TEST_F(RootWallpaper, TheWallpaperCallReachesTheObserver) {
  testing::TempDir registry;
  win32::stand_in::reset();
  win32::stand_in::set_registry_file(registry / "registry.json");
  const auto picture = halves("observed.png", 200, 100, "png");
  std::filesystem::path seen;
  win32::native::set_wallpaper_observer([&](const std::filesystem::path& p) {
    seen = p;
    EXPECT_TRUE(paint_root_window(p).has_value());
  });
  const std::u16string path(picture.u16string());
  ASSERT_TRUE(win32::SystemParametersInfoW(win32::SPI_SETDESKWALLPAPER, 0,
                                           const_cast<char16_t*>(path.c_str()),
                                           win32::SPIF_UPDATEINIFILE));
  win32::native::set_wallpaper_observer({});
  win32::stand_in::reset();
  EXPECT_EQ(seen, picture);
  EXPECT_EQ(root_pixel(1900, 10), 0x0000E6u);
}

}  // namespace
}  // namespace zarivo::x11
