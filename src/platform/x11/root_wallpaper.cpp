/*
 * Loads the picture with gdk-pixbuf and scales it onto an opaque RGB buffer of the screen's size.
 * It repacks that buffer into the screen's pixel layout in an XImage and uploads it into a new
 * server pixmap. Then, holding a server grab, it kills the client that owned the pixmap published
 * before, publishes the new one on both root properties and makes it the root background. Its own
 * connection is switched to RetainPermanent, so the pixmap outlives the connection that DisplayPtr
 * closes on return. paint_mutex serialises whole paints, including the display opening.
 */
#include "platform/x11/root_wallpaper.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/x11/display.h"

namespace zarivo::x11 {

FillPlacement fill_placement(int picture_width, int picture_height, int screen_width,
                             int screen_height) {
  FillPlacement placement;
  // A zero or negative picture size returns the unit placement and avoids dividing by zero.
  if (picture_width <= 0 || picture_height <= 0) return placement;
  // The larger ratio makes both sides cover the screen. A 1000x500 picture on 1920x1080 gives the
  // ratios 1.92 and 2.16, so scale 2.16, a scaled size of 2160x1080, offset_x (2160-1920)/2 = 120
  // and offset_y 0.
  placement.scale = std::max(static_cast<double>(screen_width) / picture_width,
                             static_cast<double>(screen_height) / picture_height);
  placement.offset_x = (picture_width * placement.scale - screen_width) / 2;
  placement.offset_y = (picture_height * placement.scale - screen_height) / 2;
  return placement;
}

namespace {

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

Result<PixbufPtr> load_covering(const std::filesystem::path& picture, int width, int height) {
  GError* error = nullptr;
  PixbufPtr source(gdk_pixbuf_new_from_file(picture.c_str(), &error));
  if (!source) {
    std::string text = "cannot read the wallpaper picture " + picture.string();
    if (error != nullptr) {
      text += ": ";
      text += error->message;
      g_error_free(error);
    }
    return fail(std::move(text));
  }
  // The buffer has no alpha, so it has 3 channels of 8 bits and is exactly the screen's size.
  PixbufPtr covering(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  if (!covering) return fail(std::string("out of memory for the wallpaper"));
  const FillPlacement placement = fill_placement(
      gdk_pixbuf_get_width(source.get()), gdk_pixbuf_get_height(source.get()), width, height);
  // The destination area is the whole buffer. The negative offsets shift the scaled picture so
  // that its centre lands on the buffer's centre, and the overall alpha of 255 makes the result
  // fully opaque.
  gdk_pixbuf_composite(source.get(), covering.get(), 0, 0, width, height, -placement.offset_x,
                       -placement.offset_y, placement.scale, placement.scale, GDK_INTERP_BILINEAR,
                       255);
  return covering;
}

// The root pixmap another client published with ESETROOT_PMAP_ID, if any.
Pixmap published_pixmap(Display* display, Window root, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Pixmap pixmap = None;
  // A value is accepted only as exactly one 32-bit item of type PIXMAP; anything else, or a failed
  // read, gives None.
  if (XGetWindowProperty(display, root, property, 0, 1, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      type == XA_PIXMAP && format == 32 && count == 1 && data != nullptr) {
    pixmap = *reinterpret_cast<Pixmap*>(data);
  }
  // Xlib may hand back data even when the checks above reject it, so it is freed in every case.
  if (data != nullptr) XFree(data);
  return pixmap;
}

// Returning 0 swallows every error while this handler is installed.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// One paint at a time in this process: a paint releases the pixmap published before it by killing
// the client that made it, and that client must be a connection already closed, not one of a
// paint still running on another thread.
std::mutex paint_mutex;

}  // namespace

Result<> paint_root_window(const std::filesystem::path& picture, const std::string& display_name,
                           std::chrono::milliseconds open_timeout) {
  // The lock is held across the display opening too, so a second paint can wait for the whole of
  // the first one, including its time limit.
  std::lock_guard one_at_a_time(paint_mutex);
  auto display = open_display(display_name, open_timeout);
  if (!display) return fail(display.error());
  Display* d = display->get();
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int width = DisplayWidth(d, screen);
  const int height = DisplayHeight(d, screen);
  const int depth = DefaultDepth(d, screen);
  Visual* visual = DefaultVisual(d, screen);
  // The packing below puts red, green and blue at bits 16, 8 and 0 and masks them with the
  // visual's masks, which relies on a TrueColor visual of 24 bits or more.
  if (depth < 24 || visual->c_class != TrueColor) {
    return fail(std::string("the X screen is not a true-colour screen of 24 bits or more"));
  }

  auto covering = load_covering(picture, width, height);
  if (!covering) return fail(covering.error());

  // A 32-bit image in the server's pixel layout, converted from the picture's RGB rows.
  XImage* image = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  if (image == nullptr) return fail(std::string("cannot make the wallpaper image"));
  // With bytes_per_line passed as 0, XCreateImage computes the padded line width itself, and the
  // buffer is sized from that value.
  std::vector<char> pixels(static_cast<std::size_t>(image->bytes_per_line) * height);
  image->data = pixels.data();
  const guchar* rows = gdk_pixbuf_get_pixels(covering->get());
  // The rowstride can exceed width * channels, so rows are addressed through it and not through
  // the width.
  const int stride = gdk_pixbuf_get_rowstride(covering->get());
  const int channels = gdk_pixbuf_get_n_channels(covering->get());
  for (int y = 0; y < height; ++y) {
    const guchar* row = rows + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      // With masks 0xff0000, 0xff00 and 0xff, the RGB (255, 128, 0) becomes 0xff8000.
      const unsigned long pixel = ((static_cast<unsigned long>(p[0]) << 16) & visual->red_mask) |
                                  ((static_cast<unsigned long>(p[1]) << 8) & visual->green_mask) |
                                  (static_cast<unsigned long>(p[2]) & visual->blue_mask);
      XPutPixel(image, x, y, pixel);
    }
  }
  // The pixmap has the root's depth so that it can serve as the root background.
  const Pixmap pixmap = XCreatePixmap(d, root, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), static_cast<unsigned>(depth));
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  XFreeGC(d, gc);
  // XDestroyImage frees image->data, so the pointer is cleared first.
  image->data = nullptr;  // the pixels belong to the vector
  XDestroyImage(image);

  const Atom root_pixmap = XInternAtom(d, "_XROOTPMAP_ID", False);
  const Atom esetroot_pixmap = XInternAtom(d, "ESETROOT_PMAP_ID", False);
  // The grab keeps other clients from changing the properties between reading the old pixmap and
  // publishing the new one.
  XGrabServer(d);
  const Pixmap previous = published_pixmap(d, root, esetroot_pixmap);
  if (previous != None) {
    // The previous pixmap was kept alive past its client's connection: release it now. A pixmap
    // that is gone already only raises an error to be ignored.
    auto* old_handler = XSetErrorHandler(ignore_errors);
    // Killing by a resource ID frees every resource of the client that created it, including the
    // pixmap it retained.
    XKillClient(d, previous);
    // XSync makes any error from the kill arrive while ignore_errors is still installed.
    XSync(d, False);
    XSetErrorHandler(old_handler);
  }
  XChangeProperty(d, root, root_pixmap, XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pixmap), 1);
  XChangeProperty(d, root, esetroot_pixmap, XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pixmap), 1);
  XSetWindowBackgroundPixmap(d, root, pixmap);
  // XClearWindow repaints the root with its new background.
  XClearWindow(d, root);
  XUngrabServer(d);
  // With RetainPermanent, closing the connection keeps the pixmap alive. The next paint releases
  // it by killing this client through ESETROOT_PMAP_ID.
  XSetCloseDownMode(d, RetainPermanent);
  XSync(d, False);
  return {};
}

}  // namespace zarivo::x11
