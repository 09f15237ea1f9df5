#pragma once
// Whether the desktop under the widgets can be seen, told to their views.

namespace zarivo::host {

class GtkHost;

void start_visibility_watch(GtkHost& host);
void stop_visibility_watch();

}  // namespace zarivo::host
