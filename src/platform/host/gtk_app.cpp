#include "platform/host/gtk_app.h"

namespace zarivo::host {

int run_gtk_app(AppBuilder builder, AppContext context, GtkAppOptions options) {
  (void)builder;
  (void)context;
  (void)options;
  return 1;
}

}  // namespace zarivo::host
