#pragma once
// A message window of the program's own, beside its other windows: a warning and one button that
// closes it. The program goes on while it is shown.

#include <string>

namespace zarivo::host {

// Shows `text` as a warning in a window titled `title`. On the main thread, with GTK set up; the
// window goes when its button is pressed or it is closed.
void show_warning_window(const std::string& title, const std::string& text);

}  // namespace zarivo::host
