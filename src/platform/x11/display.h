#pragma once
// Opens an X display within a time limit. XOpenDisplay waits without end for a server that
// accepts the connection but does not answer it (a stopped or hung server), so the opening runs
// on a thread of its own; a caller that gives up leaves that thread to close the display once it
// opens. While one such opening is still waiting, the next is refused at once, so a hung server
// costs one thread, not one per call.

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"

// Xlib's display, without Xlib's macros in the headers that include this one.
typedef struct _XDisplay Display;

namespace zarivo::x11 {

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

inline constexpr std::chrono::milliseconds kDisplayOpenTimeout{4000};

// The display `name` (empty: $DISPLAY), or why not: it cannot be opened, or it did not answer
// within `timeout`.
Result<DisplayPtr> open_display(const std::string& name,
                                std::chrono::milliseconds timeout = kDisplayOpenTimeout);

}  // namespace zarivo::x11
