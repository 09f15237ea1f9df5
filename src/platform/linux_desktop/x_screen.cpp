/*
 * Asks the X server named by $DISPLAY for the names of its connected RandR outputs and for the
 * window manager's workspace count. x_screen_layout opens the display within the timeout and
 * checks for RandR. It then reads the count from the root window and walks the current screen
 * resources, keeping each output that is connected and driven by a CRTC. Every Xlib allocation is
 * freed before returning, and the display closes with its DisplayPtr.
 */
#include "platform/linux_desktop/x_screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <memory>

#include "platform/x11/display.h"

namespace zarivo::linux_desktop {

namespace {

// The window manager's number of workspaces on `root`; 1 when it says none.
int workspace_count(Display* display, Window root) {
  // With only_if_exists set to True, no atom is created; None means no client has ever named the
  // property, so the count is 1.
  const Atom property = XInternAtom(display, "_NET_NUMBER_OF_DESKTOPS", True);
  if (property == None) return 1;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  int count = 1;
  // Asks for exactly one item of type CARDINAL and checks type, format and count before the data
  // is read.
  if (XGetWindowProperty(display, root, property, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                         &left, &data) == Success &&
      type == XA_CARDINAL && format == 32 && items == 1) {
    // Xlib hands back format-32 data as an array of long, which is why it is read as long here.
    const long value = *reinterpret_cast<long*>(data);
    // A window manager's count beyond any real desktop's is not taken at its word.
    if (value >= 1 && value <= 64) count = static_cast<int>(value);
  }
  // Freed whether or not the checks passed, since Xlib may return data of another type.
  if (data != nullptr) XFree(data);
  return count;
}

}  // namespace

std::optional<XScreenLayout> x_screen_layout(std::chrono::milliseconds timeout) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return std::nullopt;
  auto opened = zarivo::x11::open_display(name, timeout);
  if (!opened) return std::nullopt;
  const zarivo::x11::DisplayPtr display = std::move(*opened);
  int event_base = 0;
  int error_base = 0;
  // Without RandR there is no layout at all, even though a workspace count could still be read.
  if (!XRRQueryExtension(display.get(), &event_base, &error_base)) return std::nullopt;
  const Window root = DefaultRootWindow(display.get());
  XScreenLayout layout;
  layout.workspaces = workspace_count(display.get(), root);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display.get(), root);
  if (resources == nullptr) return std::nullopt;
  for (int i = 0; i < resources->noutput; ++i) {
    XRROutputInfo* output = XRRGetOutputInfo(display.get(), resources, resources->outputs[i]);
    if (output == nullptr) continue;
    // An output that is connected but has no CRTC is switched off and shows nothing, so it is
    // skipped.
    if (output->connection == RR_Connected && output->crtc != None) {
      // The name is built from nameLen rather than read as a C string.
      layout.outputs.emplace_back(output->name, static_cast<std::size_t>(output->nameLen));
    }
    XRRFreeOutputInfo(output);
  }
  XRRFreeScreenResources(resources);
  return layout;
}

}  // namespace zarivo::linux_desktop
