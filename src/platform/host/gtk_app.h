#pragma once
// The desktop backend on GTK 3 and WebKitGTK: real windows with web views, pages from the embedded
// table under the "zarivo" scheme, local files under the "asset" scheme, the pages' bridge, the
// single-instance guard, the URL opener and the tray.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/host/app_builder.h"
#include "platform/host/app_context.h"
#include "platform/host/compositing.h"
#include "platform/host/single_instance.h"

namespace zarivo::host {

// Opens a URL in the desktop's default handler (what opener.open_url and new-window links reach
// after the scheme check).
using UriLauncher = std::function<Result<>(const std::string& uri)>;

struct GtkAppOptions {
  // Default: GIO's g_app_info_launch_default_for_uri.
  UriLauncher launch_uri;
  // Called on the main thread once every window's page has finished its first load (after the
  // set-up hook). Tests and the benchmark start from here.
  std::function<void(AppHandle&)> on_pages_loaded;
  // Called on the main thread when a page's navigation (or new window) was refused.
  std::function<void(const std::string& label, const std::string& uri)> on_navigation_refused;
  // Called on the main thread with the exit status once the event loop has ended, before anything
  // is torn down. A program whose threads outlive the loop ends the process here.
  std::function<void(int status)> on_loop_end;
  // The single-instance guard handed over by the version this one replaces. Its hand-overs are
  // read only once the pages have loaded (after on_pages_loaded): a new version that fails
  // before has answered no start.
  std::optional<InheritedGuard> inherited_guard;
  // A warning for the user ("" for none), shown once the event loop runs in a message window of
  // its own titled with the program's name; the program goes on meanwhile.
  std::string warning;
  // How the transparent views paint (tests and benchmarks force one way to compare them).
  TransparentPainting transparent_painting = TransparentPainting::by_engine;
};

// Runs the application: checks the single-instance guard (a second start hands its arguments and
// working directory to the running instance and returns 0), creates the windows of `context` in
// order, runs the set-up hook and the event loop. Returns the exit status: the code given to
// AppHandle::exit, or 101 after "error while running the application: <error>" on standard
// error when the guard cannot be had, GTK cannot open the display, or a window or the set-up
// hook fails.
int run_gtk_app(AppBuilder builder, AppContext context, GtkAppOptions options = {});

}  // namespace zarivo::host

namespace zarivo::host {

// ---- For tests and the benchmark, from any thread but the main one (each waits for the answer).

// Runs `body` as the body of an async function in the page of window `label` and gives back what
// it returns (awaited) as JSON text ("null" for nothing). A thrown error fails with its text.
Result<std::string> run_page_function(AppHandle& app, std::string_view label, std::string body);
// The X11 window of window `label`.
Result<unsigned long> x11_window_id(AppHandle& app, std::string_view label);
// Whether the window `label` draws the marked dot's pulse above its page now.
Result<bool> pulse_drawn(AppHandle& app, std::string_view label);
// Activates the tray's menu item `id` as a click does (the GtkMenuItem's "activate").
Result<> activate_tray_item(AppHandle& app, std::string_view id);
// The tray icon's title ("" for none) and the file the indicator reads its icon from.
struct TrayLook {
  std::string title;
  std::filesystem::path icon_file;
};
Result<TrayLook> tray_look(AppHandle& app);

}  // namespace zarivo::host
