#pragma once
// The page schemes of the GTK backend.

#include <webkit2/webkit2.h>

namespace zarivo::host {

class GtkHost;

// Registers the "zarivo" page scheme and the "asset" scheme on `context`.
void register_schemes(WebKitWebContext* context, GtkHost& host);

}  // namespace zarivo::host
