/*
 * Opens an X connection on a detached thread while the caller waits on a condition variable for at
 * most the time limit. The two sides share one Opening through a shared_ptr, which carries the
 * result and whether the caller gave up. A caller that times out marks the opening abandoned and
 * raises opening_stuck. The thread clears that flag when XOpenDisplay finally returns, and closes
 * the display that nobody will take.
 */
#include "platform/x11/display.h"

#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zarivo::x11 {

namespace {

// One opening, shared by the caller and the thread that opens.
struct Opening {
  std::mutex mutex;
  std::condition_variable done_changed;
  // At most one of done and abandoned ever becomes true, because each is set only under mutex
  // after checking the other side's state.
  bool done = false;
  bool abandoned = false;
  Display* display = nullptr;
};

// Whether an abandoned opening is still waiting for its server.
std::atomic<bool> opening_stuck{false};

std::string shown_name(const std::string& name) {
  if (!name.empty()) return name;
  // XDisplayName(nullptr) gives the name Xlib would use, taken from $DISPLAY; a null result
  // becomes an empty label.
  const char* display = XDisplayName(nullptr);
  return display != nullptr ? display : "";
}

// "4 s", or "300 ms" for a limit short of whole seconds.
std::string duration_text(std::chrono::milliseconds duration) {
  // 4000 ms gives "4 s" and 1500 ms gives "1500 ms".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

void DisplayCloser::operator()(Display* display) const { XCloseDisplay(display); }

Result<DisplayPtr> open_display(const std::string& name, std::chrono::milliseconds timeout) {
  const std::string label = shown_name(name);
  if (opening_stuck.load()) {
    return fail("the X display " + label + " did not answer an earlier connection yet");
  }
  auto opening = std::make_shared<Opening>();
  std::thread([opening, name] {
    // The lambda captures `name` by value, because the caller's reference may be gone once it has
    // timed out.
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    std::lock_guard lock(opening->mutex);
    if (opening->abandoned) {
      if (display != nullptr) XCloseDisplay(display);
      opening_stuck.store(false);
      return;
    }
    opening->display = display;
    opening->done = true;
    opening->done_changed.notify_all();
  }).detach();

  std::unique_lock lock(opening->mutex);
  // The predicate covers a notify that came before the wait began, and spurious wakeups. The wait
  // reports a timeout only if done is still false at the limit.
  if (!opening->done_changed.wait_for(lock, timeout, [&] { return opening->done; })) {
    opening->abandoned = true;
    // The flag is set while the mutex is held, and the thread clears it only under the same mutex,
    // so the clear can never come before the set.
    opening_stuck.store(true);
    return fail("the X display " + label + " did not answer within " + duration_text(timeout));
  }
  if (opening->display == nullptr) return fail("cannot open the X display " + label);
  return DisplayPtr(opening->display);
}

}  // namespace zarivo::x11
