#pragma once
// The desktop backend on GTK 3 and WebKitGTK: real windows with web views, pages from the embedded
// table under the "zarivo" scheme, local files under the "asset" scheme, the pages' bridge, the
// single-instance guard, the URL opener and the tray.

#include <functional>
#include <string>

#include "common/result.h"
#include "platform/host/app_builder.h"
#include "platform/host/app_context.h"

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
};

// Runs the application: checks the single-instance guard (a second start hands its arguments and
// working directory to the running instance and returns 0), creates the windows of `context` in
// order, runs the set-up hook and the event loop. Returns the exit status: the code given to
// AppHandle::exit, 101 after a set-up error (printed), 1 when GTK cannot start.
int run_gtk_app(AppBuilder builder, AppContext context, GtkAppOptions options = {});

}  // namespace zarivo::host
