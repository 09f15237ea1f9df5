#pragma once
// Hands one bridge message (a JSON text, bridge_messages.h) to a page: the page's constant
// receive function is called with the text as its argument. The page compiles no script per
// message, so what a reply or event occupies there is its parsed value alone, and the text, its
// argument list and the call's result are released here once the page has taken it.

#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>

namespace zarivo::host {

// Main thread. A message the page does not take (no receiver, or the receiver failed) is reported
// on standard error with its kind and id or event.
void deliver_to_page(WebKitWebView* view, std::string message);

// The message texts handed over and not released yet (for the tests).
std::size_t messages_held();

}  // namespace zarivo::host
