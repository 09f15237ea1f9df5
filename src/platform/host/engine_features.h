#pragma once
// The web engine's features by identifier (the names WebKit lists in its feature table), set per
// view. An engine that lacks a feature says so instead of ignoring the request.

#include <webkit2/webkit2.h>

#include <string_view>

#include "common/result.h"

namespace zarivo::host {

// Turns the feature `identifier` on or off in `settings`; "the web engine has no feature
// <identifier>" when the running engine does not list it.
Result<> set_engine_feature(WebKitSettings* settings, std::string_view identifier, bool enabled);

}  // namespace zarivo::host
