// The window functions on Linux, against the stand-in's desktop: the window tree with its
// z-order, rectangles, styles, owners and visibility. What a call does to a registered real
// window reaches its sink after the model's mutex is released.

#include <algorithm>
#include <cstring>
#include <expected>
#include <string>

#include "platform/win32/model.h"

namespace zarivo::win32 {

namespace {

using detail::as_handle;
using detail::as_hwnd;
using detail::Desktop;
using detail::Effects;
using detail::Model;
using detail::model;
using detail::WindowRecord;

// Implements the Win32 window functions against an in-process window model. Each public function
// builds a WindowCall, which may sync live monitor geometry, then takes the model's mutex and
// records the call through begin_call; that record may carry an injected error. The function then
// checks its arguments and reads or changes WindowRecords in the desktop tree. Work for a window's
// sink is queued on the call's Effects, and the WindowCall's destructor releases the mutex before
// running it. A failure sets the last error through fail and returns the function's own failure
// value.
const HWND HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3));
constexpr ULONG_PTR HWND_BROADCAST = 0xFFFF;
constexpr UINT spawn_worker_message = 0x052C;

// A call in progress: the lock, the effects to run after it is released, and the failure value.
class WindowCall {
 public:
  // Monitors are synced before the mutex is taken, and begin_call runs with it held. A set result
  // is the error every public function returns before it touches the desktop.
  WindowCall(const char* function, detail::Args args, bool live_geometry = false) : m_(model()) {
    if (live_geometry) detail::sync_live_monitors(m_);
    lock_ = std::unique_lock(m_.mutex);
    error_ = detail::begin_call(m_, function, std::move(args));
  }
  WindowCall(const WindowCall&) = delete;
  WindowCall& operator=(const WindowCall&) = delete;
  // Unlocking before running effects means a sink callback that calls back into these functions
  // can take the non-recursive mutex again instead of blocking on it.
  ~WindowCall() {
    if (lock_.owns_lock()) lock_.unlock();
    effects_.run();
  }

  // The injected failure, if any.
  const std::optional<DWORD>& injected() const { return error_; }
  Desktop& desktop() { return m_.desktop; }
  Effects& effects() { return effects_; }

  // Records the failure; the caller returns its failure value.
  template <class T>
  T fail(DWORD error, T value) {
    SetLastError(error);
    return value;
  }

 private:
  // The shared model; its desktop is read and written only while lock_ is held.
  Model& m_;
  std::unique_lock<std::mutex> lock_;
  std::optional<DWORD> error_;
  // Sink work queued during the call; the destructor runs it once the mutex is free.
  Effects effects_;
};

std::string number(LONG_PTR value) { return std::to_string(value); }

// Class arguments may be atoms (values below 0x10000) rather than texts.
bool is_atom(LPCSTR text) { return text != nullptr && reinterpret_cast<ULONG_PTR>(text) < 0x10000; }

// Logs an atom as '#' followed by its number, e.g. atom 49 as "#49". Any other pointer, null
// included, is logged through quoted.
std::string class_text(LPCSTR text) {
  if (!is_atom(text)) return detail::quoted(text);
  std::string atom = "#";
  atom += std::to_string(reinterpret_cast<ULONG_PTR>(text));
  return atom;
}

// Names the four special insert-after values for the call record; any other handle is logged as a
// window.
std::string insert_after_text(HWND window) {
  if (window == HWND_TOP) return "HWND_TOP";
  if (window == HWND_BOTTOM) return "HWND_BOTTOM";
  if (window == HWND_TOPMOST) return "HWND_TOPMOST";
  if (window == HWND_NOTOPMOST) return "HWND_NOTOPMOST";
  return detail::window_text(window);
}

// Logs the points as "[(x, y), ...]". A null array logs as "null" whatever the count, and a zero
// count logs as "[]".
std::string points_text(const POINT* points, UINT count) {
  if (points == nullptr) return "null";
  std::string text = "[";
  for (UINT i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += '(';
    text += std::to_string(points[i].x);
    text += ", ";
    text += std::to_string(points[i].y);
    text += ')';
  }
  return text + "]";
}

// A null class or a null title matches anything. Otherwise both are compared through same_class,
// so titles use the same comparison as class names.
bool matches(const WindowRecord& w, LPCSTR class_name, LPCSTR title) {
  if (is_atom(class_name)) return false;  // the model registers no class atoms
  if (class_name != nullptr && !detail::same_class(w.class_name, class_name)) return false;
  return title == nullptr || detail::same_class(w.title, title);
}

// Scans parent's children in their stored order, starting just after the handle `after` when it is
// nonzero. It returns the first window matching class and title, or null when none does.
HWND find_child(Desktop& d, const WindowRecord& parent, ULONG_PTR after, LPCSTR class_name,
                LPCSTR title) {
  auto it = parent.children.begin();
  // Callers pass either 0 or a handle already checked to be one of parent's children.
  if (after != 0) it = std::find(parent.children.begin(), parent.children.end(), after) + 1;
  for (; it != parent.children.end(); ++it) {
    if (matches(*detail::find_window(d, *it), class_name, title)) return as_hwnd(*it);
  }
  return nullptr;
}

// A null window means the desktop window, which is how FindWindowExA and SetParent treat a null
// parent.
WindowRecord* window_or_desktop(Desktop& d, HWND window) {
  return detail::find_window(d, window == nullptr ? Desktop::desktop_window : as_handle(window));
}

// The screen position of a window's client area; nullptr stands for the screen.
POINT origin_of(Desktop& d, const WindowRecord* w) {
  return w == nullptr ? POINT{0, 0} : detail::client_origin(d, *w);
}

// Tells a real window whether it now belongs to Explorer's desktop.
void note_desktop_layer(Desktop& d, WindowRecord& w, bool was_desktop, Effects& effects) {
  // was_desktop is the state captured before the parent changed. set_desktop_layer is queued only
  // when that state flips, and only for a window with a sink.
  const WindowRecord* parent = detail::find_window(d, w.parent);
  const bool now_desktop = parent != nullptr && detail::is_explorer_desktop(*parent);
  if (w.sink && now_desktop != was_desktop) {
    effects.add([sink = w.sink, now_desktop] { sink->set_desktop_layer(now_desktop); });
  }
}

// Called before reparenting, so that note_desktop_layer can tell afterwards whether the layer
// changed.
bool in_explorer_desktop(Desktop& d, const WindowRecord& w) {
  const WindowRecord* parent = detail::find_window(d, w.parent);
  return parent != nullptr && detail::is_explorer_desktop(*parent);
}

// SetParent's work; the arguments are checked.
ULONG_PTR change_parent(Desktop& d, WindowRecord& w, ULONG_PTR parent, Effects& effects) {
  // Setting the same parent again returns early, with no notifications.
  const ULONG_PTR previous = w.parent;
  if (previous == parent) return previous;
  const bool was_desktop = in_explorer_desktop(d, w);
  // The native rectangles are snapshotted before reparent so that notify_moved_natives can compare
  // them afterwards and report the real windows whose positions changed.
  const auto before = detail::native_rects(d);
  detail::reparent(d, w, parent);
  detail::notify_moved_natives(d, before, effects);
  note_desktop_layer(d, w, was_desktop, effects);
  return previous;
}

void show_effect(WindowRecord& w, int command, Effects& effects) {
  // Model-only windows, those without a sink, get nothing.
  if (w.sink) effects.add([sink = w.sink, command] { sink->show_window(command); });
}

// Whether the window could take the foreground now; a hidden one only when `must_be_visible` is
// false.
bool activatable(Desktop& d, const WindowRecord& w, bool must_be_visible = true) {
  return detail::is_top_level(d, w) && (!must_be_visible || (w.style & WS_VISIBLE) != 0) &&
         (w.style & WS_MINIMIZE) == 0 && (w.ex_style & WS_EX_NOACTIVATE) == 0;
}

// What GetParent answers: a pop-up's owner, a child's parent, and nothing for any other window
// (an overlapped window, even one placed inside another window).
ULONG_PTR parent_or_owner(const WindowRecord& w) {
  // A style with both WS_POPUP and WS_CHILD counts as a pop-up, because the pop-up test comes
  // first.
  if ((w.style & WS_POPUP) != 0) return w.owner;
  if ((w.style & WS_CHILD) != 0) return w.parent;
  return 0;
}

// Whether SetWindowPos puts the window at the top of its band in place of the position asked: a
// window that is no child, activated (no SWP_NOACTIVATE) and not hidden by the call, unless
// HWND_TOPMOST or HWND_NOTOPMOST was asked with a z-order change.
bool brought_to_top(const WindowRecord& w, HWND insert_after, UINT flags) {
  // Only WS_CHILD without WS_POPUP is excluded, so a window with both bits is treated as a pop-up,
  // as parent_or_owner does.
  if ((w.style & (WS_CHILD | WS_POPUP)) == WS_CHILD) return false;
  if ((flags & (SWP_NOACTIVATE | SWP_HIDEWINDOW)) != 0) return false;
  // Example: SWP_NOZORDER with HWND_TOPMOST still brings the window to the top, because no z-order
  // change was asked. HWND_TOPMOST without SWP_NOZORDER keeps the band change the caller asked
  // for.
  return (flags & SWP_NOZORDER) != 0 ||
         (insert_after != HWND_TOPMOST && insert_after != HWND_NOTOPMOST);
}

// Returns nullopt for any index the model does not keep. write_long relies on this to reject an
// index before changing anything.
std::optional<LONG_PTR> read_long(const WindowRecord& w, int index) {
  switch (index) {
    case GWL_STYLE:
      return w.style;
    case GWL_EXSTYLE:
      return w.ex_style;
    case GWLP_ID:
      return w.id;
    case GWLP_USERDATA:
      return w.user_data;
    case GWLP_HWNDPARENT:  // unlike GetParent, whatever the style
      // A top-level window, whose parent is the desktop window, reports its owner; any other
      // window reports its tree parent. A top-level pop-up owned by A reads A, and a child of B
      // reads B.
      return static_cast<LONG_PTR>(w.parent == Desktop::desktop_window ? w.owner : w.parent);
    default:
      return std::nullopt;  // the model's windows have no extra bytes
  }
}

// SetWindowLong(Ptr)A's work: the previous value, or the error.
std::expected<LONG_PTR, DWORD> write_long(Desktop& d, WindowRecord& w, int index, LONG_PTR value,
                                          Effects& effects) {
  // Reading first both validates the index and captures the value that is returned.
  const auto previous = read_long(w, index);
  if (!previous) return std::unexpected(ERROR_INVALID_INDEX);
  switch (index) {
    case GWL_STYLE: {
      const LONG old_style = w.style;
      w.style = static_cast<LONG>(value);
      // Only a change of WS_VISIBLE reaches the sink: showing is sent as SW_SHOWNA, without
      // activation, and hiding as SW_HIDE. Other style bits change only the model.
      if (((old_style ^ w.style) & WS_VISIBLE) != 0) {
        show_effect(w, (w.style & WS_VISIBLE) != 0 ? SW_SHOWNA : SW_HIDE, effects);
      }
      break;
    }
    case GWL_EXSTYLE: {
      // Topmost is changed only through SetWindowPos.
      const LONG old_style = w.ex_style;
      // Example: if the window is topmost and the new value lacks WS_EX_TOPMOST, the bit is kept.
      // If the window is not topmost and the value has the bit, it is dropped.
      w.ex_style = (static_cast<LONG>(value) & ~WS_EX_TOPMOST) | (old_style & WS_EX_TOPMOST);
      // Only a flip of WS_EX_TOOLWINDOW is passed on to the sink.
      if (w.sink && ((old_style ^ w.ex_style) & WS_EX_TOOLWINDOW) != 0) {
        effects.add([sink = w.sink, tool = (w.ex_style & WS_EX_TOOLWINDOW) != 0] {
          sink->set_tool_window(tool);
        });
      }
      break;
    }
    case GWLP_ID:
      w.id = value;
      break;
    case GWLP_USERDATA:
      w.user_data = value;
      break;
    case GWLP_HWNDPARENT: {
      // Zero clears the slot; any other value must name an existing window.
      WindowRecord* target = value == 0 ? nullptr : detail::find_window(d, as_hwnd(value));
      if (value != 0 && target == nullptr) return std::unexpected(ERROR_INVALID_WINDOW_HANDLE);
      // A window whose parent is not the desktop window is handled as a child.
      if (w.parent != Desktop::desktop_window) {
        // A child window: the slot holds its parent.
        const ULONG_PTR parent = target == nullptr ? Desktop::desktop_window : target->handle;
        // Refuses a new parent that is the window itself or one of its descendants, since either
        // would make a cycle in the tree.
        if (target != nullptr && detail::is_ancestor_or_self(d, w.handle, *target)) {
          return std::unexpected(ERROR_INVALID_PARAMETER);
        }
        // The previous parent was already read by read_long, so change_parent's result is not
        // needed.
        change_parent(d, w, parent, effects);
        break;
      }
      // A top-level window: the owner, always a top-level window, never itself or one it owns.
      const ULONG_PTR owner = target == nullptr ? 0 : detail::root_of(d, *target).handle;
      // Walks the owner chain upward from the new owner; reaching w means the ownership would
      // loop. Example: B is owned by A, and a call sets A's owner to B. The walk goes B, then A,
      // which is w, so the call is refused.
      for (ULONG_PTR at = owner; at != 0; at = detail::find_window(d, at)->owner) {
        if (at == w.handle) return std::unexpected(ERROR_INVALID_PARAMETER);
      }
      w.owner = owner;
      break;
    }
    default:
      break;
  }
  return *previous;
}

// Copies at most size - 1 bytes and a NUL; the bytes copied, or 0 on failure.
int copy_text(WindowCall& call, const std::string& text, LPSTR buffer, int size) {
  // A null buffer is checked before the size, so a null buffer with size 0 reports
  // ERROR_INVALID_PARAMETER.
  if (buffer == nullptr) return call.fail(ERROR_INVALID_PARAMETER, 0);
  if (size <= 0) return call.fail(ERROR_INSUFFICIENT_BUFFER, 0);
  // A 10-byte text with size 4 copies 3 bytes plus the NUL and returns 3. With size 1 only the NUL
  // is written and 0 is returned, which equals the failure value, but no last error is set here.
  const int copied = static_cast<int>(std::min(text.size(), static_cast<std::size_t>(size - 1)));
  std::memcpy(buffer, text.data(), static_cast<std::size_t>(copied));
  buffer[copied] = '\0';
  return copied;
}

// The window that MoveWindow or SetWindowPos moves; nullptr (with the last error set) after an
// injected failure, for a handle that names no window and for the desktop window.
WindowRecord* movable(WindowCall& call, HWND window) {
  // An injected failure takes precedence over the handle checks.
  if (call.injected()) return call.fail<WindowRecord*>(*call.injected(), nullptr);
  WindowRecord* w = detail::find_window(call.desktop(), window);
  if (w == nullptr) return call.fail<WindowRecord*>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
  // The desktop window has a record and is found like any other window, but it may not be moved.
  if (w->handle == Desktop::desktop_window) {
    return call.fail<WindowRecord*>(ERROR_ACCESS_DENIED, nullptr);
  }
  return w;
}

// GetWindowRect and GetClientRect: `rect_of` gives the window's rectangle.
template <class RectOf>
BOOL get_rect(const char* function, HWND window, LPRECT rect, RectOf rect_of) {
  // Passes true so that monitors are synced before the rectangle is read.
  WindowCall call(
      function,
      detail::Args()("hwnd", detail::window_text(window))("rect", detail::pointer_text(rect)),
      true);
  if (call.injected()) return call.fail(*call.injected(), FALSE);
  auto& d = call.desktop();
  const WindowRecord* w = detail::find_window(d, window);
  // The handle is checked before the output pointer, so a bad handle with a null rect reports
  // ERROR_INVALID_WINDOW_HANDLE.
  if (w == nullptr) return call.fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  if (rect == nullptr) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  *rect = rect_of(d, *w);
  return TRUE;
}

// GetWindowLong(Ptr)A, with T the function's result type.
template <class T>
T get_long(const char* function, HWND window, int index) {
  // There is no monitor sync here, because the slots read hold no geometry.
  WindowCall call(function, detail::Args()("hwnd", detail::window_text(window))(
                                "index", std::to_string(index)));
  if (call.injected()) return call.fail<T>(*call.injected(), 0);
  const WindowRecord* w = detail::find_window(call.desktop(), window);
  if (w == nullptr) return call.fail<T>(ERROR_INVALID_WINDOW_HANDLE, 0);
  const auto value = read_long(*w, index);
  if (!value) return call.fail<T>(ERROR_INVALID_INDEX, 0);
  return static_cast<T>(*value);
}

// SetWindowLong(Ptr)A; `value_text` is the value as the caller gave it.
template <class T>
T set_long(const char* function, HWND window, int index, LONG_PTR value, std::string value_text) {
  // Monitors are synced because a GWLP_HWNDPARENT write can reparent the window and report moved
  // native windows.
  WindowCall call(function,
                  detail::Args()("hwnd", detail::window_text(window))(
                      "index", std::to_string(index))("value", std::move(value_text)),
                  true);
  if (call.injected()) return call.fail<T>(*call.injected(), 0);
  auto& d = call.desktop();
  WindowRecord* w = detail::find_window(d, window);
  if (w == nullptr) return call.fail<T>(ERROR_INVALID_WINDOW_HANDLE, 0);
  const auto previous = write_long(d, *w, index, value, call.effects());
  if (!previous) return call.fail<T>(previous.error(), 0);
  return static_cast<T>(*previous);
}

}  // namespace

HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  WindowCall call("FindWindowA", detail::Args()("class", class_text(lpClassName))(
                                     "title", detail::quoted(lpWindowName)));
  if (call.injected()) return call.fail<HWND>(*call.injected(), nullptr);
  auto& d = call.desktop();
  // Searches only the desktop window's direct children, the top-level windows, starting from the
  // first.
  return find_child(d, *detail::find_window(d, Desktop::desktop_window), 0, lpClassName,
                    lpWindowName);
}

HWND FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow) {
  WindowCall call("FindWindowExA",
                  detail::Args()("parent", detail::window_text(hWndParent))(
                      "after", detail::window_text(hWndChildAfter))("class", class_text(lpszClass))(
                      "title", detail::quoted(lpszWindow)));
  if (call.injected()) return call.fail<HWND>(*call.injected(), nullptr);
  auto& d = call.desktop();
  if (hWndParent == HWND_MESSAGE) return nullptr;  // no message-only windows here
  const WindowRecord* parent = window_or_desktop(d, hWndParent);
  if (parent == nullptr) return call.fail<HWND>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
  // An `after` window that is not a child of parent yields null, without this function setting an
  // error.
  if (hWndChildAfter != nullptr) {
    const WindowRecord* after = detail::find_window(d, hWndChildAfter);
    if (after == nullptr) return call.fail<HWND>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
    if (after->parent != parent->handle) return nullptr;
  }
  return find_child(d, *parent, as_handle(hWndChildAfter), lpszClass, lpszWindow);
}

LRESULT SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags,
                            UINT uTimeout, PDWORD_PTR lpdwResult) {
  WindowCall call(
      "SendMessageTimeoutA",
      detail::Args()("hwnd", detail::window_text(hWnd))("message", detail::hex(Msg))(
          "wparam", detail::hex(wParam))("lparam", detail::hex(static_cast<ULONG_PTR>(lParam)))(
          "flags", detail::hex(fuFlags))("timeout", std::to_string(uTimeout))(
          "result", detail::pointer_text(lpdwResult)));
  if (call.injected()) return call.fail<LRESULT>(*call.injected(), 0);
  auto& d = call.desktop();
  // A broadcast skips every handle check and always reports success.
  if (as_handle(hWnd) != HWND_BROADCAST) {
    WindowRecord* w = detail::find_window(d, hWnd);
    if (w == nullptr) return call.fail<LRESULT>(ERROR_INVALID_WINDOW_HANDLE, 0);
    // A window marked hung fails with ERROR_TIMEOUT straight away, whatever uTimeout is.
    if (w->hung) return call.fail<LRESULT>(ERROR_TIMEOUT, 0);
    // Only spawn_worker_message sent to a screen-spanning Progman record changes the model, by
    // spawning a wallpaper worker. Any other message is accepted and has no effect.
    if (Msg == spawn_worker_message && w->spans_screen && w->class_name == "Progman") {
      detail::spawn_wallpaper_worker(d, *w);
    }
  }
  // Every delivered message reports a result of 0, and the call returns nonzero for success.
  if (lpdwResult != nullptr) *lpdwResult = 0;
  return 1;
}

HWND SetParent(HWND hWndChild, HWND hWndNewParent) {
  WindowCall call("SetParent",
                  detail::Args()("child", detail::window_text(hWndChild))(
                      "parent", detail::window_text(hWndNewParent)),
                  true);
  if (call.injected()) return call.fail<HWND>(*call.injected(), nullptr);
  auto& d = call.desktop();
  WindowRecord* child = detail::find_window(d, hWndChild);
  if (child == nullptr) return call.fail<HWND>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
  WindowRecord* parent = window_or_desktop(d, hWndNewParent);
  if (parent == nullptr) return call.fail<HWND>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
  // The desktop window cannot be reparented. A new parent that is the child itself or lies inside
  // the child's own subtree is refused.
  if (child->handle == Desktop::desktop_window ||
      detail::is_ancestor_or_self(d, child->handle, *parent)) {
    return call.fail<HWND>(ERROR_INVALID_PARAMETER, nullptr);
  }
  // Returns the previous parent. Reparenting a window to its current parent returns that parent
  // and changes nothing.
  return as_hwnd(change_parent(d, *child, parent->handle, call.effects()));
}

HWND GetParent(HWND hWnd) {
  WindowCall call("GetParent", detail::Args()("hwnd", detail::window_text(hWnd)));
  if (call.injected()) return call.fail<HWND>(*call.injected(), nullptr);
  auto& d = call.desktop();
  const WindowRecord* w = detail::find_window(d, hWnd);
  if (w == nullptr) return call.fail<HWND>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
  return as_hwnd(parent_or_owner(*w));
}

HWND GetAncestor(HWND hwnd, UINT gaFlags) {
  WindowCall call("GetAncestor",
                  detail::Args()("hwnd", detail::window_text(hwnd))("flags", detail::hex(gaFlags)));
  if (call.injected()) return call.fail<HWND>(*call.injected(), nullptr);
  auto& d = call.desktop();
  WindowRecord* w = detail::find_window(d, hwnd);
  if (w == nullptr) return call.fail<HWND>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
  // The desktop window has no ancestor for any flag.
  if (w->handle == Desktop::desktop_window) return nullptr;
  switch (gaFlags) {
    case GA_PARENT:
      // GA_PARENT is the tree parent whatever the style, unlike GetParent.
      return as_hwnd(w->parent);
    case GA_ROOT:
      return as_hwnd(detail::root_of(d, *w).handle);
    case GA_ROOTOWNER: {
      // Up the chain that GetParent answers from the window itself: a pop-up's owner, a child's
      // parent (the desktop window for a child placed on the desktop). Styles changed after
      // SetParent could make the chain a loop; it has at most one step per window.
      const WindowRecord* at = w;
      // Example: a pop-up P is owned by a top-level overlapped window A. The walk steps from P to
      // A, then stops because A's own step names no window, so A is returned.
      for (std::size_t steps = 0; steps < d.windows.size(); ++steps) {
        const WindowRecord* up = detail::find_window(d, parent_or_owner(*at));
        if (up == nullptr) break;
        at = up;
      }
      return as_hwnd(at->handle);
    }
    default:
      return nullptr;
  }
}

HWND GetWindow(HWND hWnd, UINT uCmd) {
  WindowCall call("GetWindow", detail::Args()("hwnd", detail::window_text(hWnd))(
                                   "command", std::to_string(uCmd)));
  if (call.injected()) return call.fail<HWND>(*call.injected(), nullptr);
  auto& d = call.desktop();
  const WindowRecord* w = detail::find_window(d, hWnd);
  if (w == nullptr) return call.fail<HWND>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
  // GW_CHILD and GW_OWNER are answered before the range check. Commands above GW_CHILD are
  // rejected, and the remaining ones use the sibling list.
  if (uCmd == GW_CHILD) return w->children.empty() ? nullptr : as_hwnd(w->children.front());
  if (uCmd == GW_OWNER) return as_hwnd(w->owner);
  if (uCmd > GW_CHILD) return call.fail<HWND>(ERROR_INVALID_GW_COMMAND, nullptr);
  // A window with no parent has no siblings.
  if (w->parent == 0) return nullptr;
  const auto& siblings = detail::find_window(d, w->parent)->children;
  const auto at = std::find(siblings.begin(), siblings.end(), w->handle);
  // Siblings are the parent's children in stored order. First and last come from the ends of the
  // list; next and previous come from the neighbours of w's own position.
  switch (uCmd) {
    case GW_HWNDFIRST:
      return as_hwnd(siblings.front());
    case GW_HWNDLAST:
      return as_hwnd(siblings.back());
    case GW_HWNDNEXT:
      return at + 1 == siblings.end() ? nullptr : as_hwnd(*(at + 1));
    default:  // GW_HWNDPREV
      return at == siblings.begin() ? nullptr : as_hwnd(*(at - 1));
  }
}

HWND GetDesktopWindow() {
  WindowCall call("GetDesktopWindow", detail::Args());
  if (call.injected()) return call.fail<HWND>(*call.injected(), nullptr);
  return as_hwnd(Desktop::desktop_window);
}

HWND GetForegroundWindow() {
  WindowCall call("GetForegroundWindow", detail::Args());
  if (call.injected()) return call.fail<HWND>(*call.injected(), nullptr);
  return as_hwnd(call.desktop().foreground);
}

BOOL IsWindow(HWND hWnd) {
  WindowCall call("IsWindow", detail::Args()("hwnd", detail::window_text(hWnd)));
  if (call.injected()) return call.fail(*call.injected(), FALSE);
  // Only existence is checked; the desktop window counts as a window.
  return detail::find_window(call.desktop(), hWnd) != nullptr ? TRUE : FALSE;
}

BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint) {
  WindowCall call(
      "MoveWindow",
      detail::Args()("hwnd", detail::window_text(hWnd))("x", number(X))("y", number(Y))(
          "width", number(nWidth))("height", number(nHeight))("repaint", number(bRepaint)),
      true);
  WindowRecord* w = movable(call, hWnd);
  if (w == nullptr) return FALSE;
  auto& d = call.desktop();
  const auto before = detail::native_rects(d);
  // Negative sizes are clamped to 0, so width -5 at X 10 gives left 10 and right 10. bRepaint is
  // only logged.
  w->rect = RECT{X, Y, X + std::max(nWidth, 0), Y + std::max(nHeight, 0)};
  // The snapshot taken before the change lets real windows whose rectangles changed be told; w's
  // handle is passed as the window the call moved.
  detail::notify_moved_natives(d, before, call.effects(), w->handle);
  return TRUE;
}

BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
  WindowCall call(
      "SetWindowPos",
      detail::Args()("hwnd", detail::window_text(hWnd))(
          "insert_after", insert_after_text(hWndInsertAfter))("x", number(X))("y", number(Y))(
          "cx", number(cx))("cy", number(cy))("flags", detail::hex(uFlags)),
      true);
  WindowRecord* w = movable(call, hWnd);
  if (w == nullptr) return FALSE;
  auto& d = call.desktop();
  // The special values are not window handles, so they skip the sibling check.
  const bool special = hWndInsertAfter == HWND_TOP || hWndInsertAfter == HWND_BOTTOM ||
                       hWndInsertAfter == HWND_TOPMOST || hWndInsertAfter == HWND_NOTOPMOST;
  bool behind_icon_view = false;
  // A real insert-after handle is checked only when the z-order is to change.
  if ((uFlags & SWP_NOZORDER) == 0 && !special) {
    const WindowRecord* after = detail::find_window(d, hWndInsertAfter);
    if (after == nullptr) return call.fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    // A window that is no sibling: the call does nothing, and succeeds.
    if (after->parent != w->parent) return TRUE;
    // Placing the window behind the icon view is remembered so that the real window can be kept
    // below after placement.
    behind_icon_view = after->class_name == "SHELLDLL_DefView";
  }
  // Example: SetWindowPos(w, HWND_BOTTOM, ...) with flags 0 on a top-level window becomes a move
  // to HWND_TOP, because the call activates. With SWP_NOACTIVATE it stays HWND_BOTTOM.
  if (brought_to_top(*w, hWndInsertAfter, uFlags)) {
    hWndInsertAfter = HWND_TOP;
    // Clearing SWP_NOZORDER makes the later placement happen even when the caller asked for none.
    // The icon-view note is dropped because the window goes to the top.
    uFlags &= ~SWP_NOZORDER;
    behind_icon_view = false;
  }

  const auto before = detail::native_rects(d);
  const bool moves = (uFlags & SWP_NOMOVE) == 0;
  const bool sizes = (uFlags & SWP_NOSIZE) == 0;
  if (moves) {
    // A move alone keeps the current width and height.
    const LONG width = w->rect.right - w->rect.left;
    const LONG height = w->rect.bottom - w->rect.top;
    w->rect = RECT{X, Y, X + width, Y + height};
  }
  if (sizes) {
    // The size is applied after the move, measured from the new left and top; a negative cx or cy
    // is clamped to 0.
    w->rect.right = w->rect.left + std::max(cx, 0);
    w->rect.bottom = w->rect.top + std::max(cy, 0);
  }
  // w's handle is passed only when the call moved or sized the window, and 0 otherwise.
  detail::notify_moved_natives(d, before, call.effects(), moves || sizes ? w->handle : 0);

  // Placing a window after itself is skipped.
  if ((uFlags & SWP_NOZORDER) == 0 && hWndInsertAfter != hWnd) {
    detail::place_in_z_order(d, *w, hWndInsertAfter, uFlags);
    // keep_below is queued only for HWND_BOTTOM or a place behind the icon view, and only for a
    // window with a sink.
    if (w->sink && (hWndInsertAfter == HWND_BOTTOM || behind_icon_view)) {
      call.effects().add([sink = w->sink] { sink->keep_below(); });
    }
  }
  // With both flags set, a hidden window is shown and a visible one is hidden. Nothing is sent
  // when the visibility is already what the call asks.
  if ((uFlags & SWP_SHOWWINDOW) != 0 && (w->style & WS_VISIBLE) == 0) {
    w->style |= WS_VISIBLE;
    show_effect(*w, (uFlags & SWP_NOACTIVATE) != 0 ? SW_SHOWNA : SW_SHOW, call.effects());
  } else if ((uFlags & SWP_HIDEWINDOW) != 0 && (w->style & WS_VISIBLE) != 0) {
    w->style &= ~WS_VISIBLE;
    show_effect(*w, SW_HIDE, call.effects());
  }
  // SetWindowPos activates a hidden window too (it stays hidden).
  if ((uFlags & SWP_NOACTIVATE) == 0 && activatable(d, *w, false) && d.foreground != w->handle) {
    detail::activate(d, w->handle);
  }
  return TRUE;
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  // Reports the rectangle computed by screen_rect, not the stored w.rect.
  return get_rect("GetWindowRect", hWnd, lpRect,
                  [](Desktop& d, const WindowRecord& w) { return detail::screen_rect(d, w); });
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
  return get_rect("GetClientRect", hWnd, lpRect, [](Desktop&, const WindowRecord& w) {
    // The client size is the window rectangle less the frame on each side, clamped at 0. A 200x100
    // window with frames of 8 left and right, 31 top and 8 bottom gives {0, 0, 184, 61}.
    const LONG width = w.rect.right - w.rect.left - w.frame.left - w.frame.right;
    const LONG height = w.rect.bottom - w.rect.top - w.frame.top - w.frame.bottom;
    return RECT{0, 0, std::max(width, 0), std::max(height, 0)};
  });
}

LONG_PTR GetWindowLongPtrA(HWND hWnd, int nIndex) {
  return get_long<LONG_PTR>("GetWindowLongPtrA", hWnd, nIndex);
}

LONG GetWindowLongA(HWND hWnd, int nIndex) {
  return static_cast<LONG>(get_long<LONG>("GetWindowLongA", hWnd, nIndex));
}

LONG_PTR SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  return set_long<LONG_PTR>("SetWindowLongPtrA", hWnd, nIndex, dwNewLong,
                            detail::hex(static_cast<ULONG_PTR>(dwNewLong)));
}

LONG SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong) {
  // The 32-bit value of a handle slot is the handle's number.
  const LONG_PTR value = nIndex == GWLP_HWNDPARENT
                             ? static_cast<LONG_PTR>(static_cast<std::uint32_t>(dwNewLong))
                             : dwNewLong;
  return set_long<LONG>("SetWindowLongA", hWnd, nIndex, value,
                        detail::hex(static_cast<std::uint32_t>(dwNewLong)));
}

int GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount) {
  WindowCall call("GetClassNameA", detail::Args()("hwnd", detail::window_text(hWnd))(
                                       "buffer", detail::pointer_text(lpClassName))(
                                       "max", std::to_string(nMaxCount)));
  if (call.injected()) return call.fail(*call.injected(), 0);
  const WindowRecord* w = detail::find_window(call.desktop(), hWnd);
  if (w == nullptr) return call.fail(ERROR_INVALID_WINDOW_HANDLE, 0);
  return copy_text(call, w->class_name, lpClassName, nMaxCount);
}

int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
  WindowCall call("GetWindowTextA",
                  detail::Args()("hwnd", detail::window_text(hWnd))(
                      "buffer", detail::pointer_text(lpString))("max", std::to_string(nMaxCount)));
  if (call.injected()) return call.fail(*call.injected(), 0);
  const WindowRecord* w = detail::find_window(call.desktop(), hWnd);
  if (w == nullptr) return call.fail(ERROR_INVALID_WINDOW_HANDLE, 0);
  return copy_text(call, w->title, lpString, nMaxCount);
}

BOOL IsWindowVisible(HWND hWnd) {
  WindowCall call("IsWindowVisible", detail::Args()("hwnd", detail::window_text(hWnd)));
  if (call.injected()) return call.fail(*call.injected(), FALSE);
  auto& d = call.desktop();
  const WindowRecord* w = detail::find_window(d, hWnd);
  // visible_chain decides whether the window counts as visible, and an unknown handle answers
  // FALSE without setting an error.
  return w != nullptr && detail::visible_chain(d, *w) ? TRUE : FALSE;
}

BOOL IsIconic(HWND hWnd) {
  WindowCall call("IsIconic", detail::Args()("hwnd", detail::window_text(hWnd)));
  if (call.injected()) return call.fail(*call.injected(), FALSE);
  const WindowRecord* w = detail::find_window(call.desktop(), hWnd);
  // An unknown handle answers FALSE with no error set, as in IsWindowVisible.
  return w != nullptr && (w->style & WS_MINIMIZE) != 0 ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  WindowCall call("ShowWindow", detail::Args()("hwnd", detail::window_text(hWnd))(
                                    "command", std::to_string(nCmdShow)));
  if (call.injected()) return call.fail(*call.injected(), FALSE);
  auto& d = call.desktop();
  WindowRecord* w = detail::find_window(d, hWnd);
  if (w == nullptr) return call.fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  // Commands outside SW_HIDE through SW_FORCEMINIMIZE fail before the window is changed.
  if (nCmdShow < SW_HIDE || nCmdShow > SW_FORCEMINIMIZE) {
    return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  // The result is whether the window was visible before the call, not whether the call succeeded.
  const BOOL was_visible = (w->style & WS_VISIBLE) != 0 ? TRUE : FALSE;
  bool activates = false;
  switch (nCmdShow) {
    case SW_HIDE:
      w->style &= ~WS_VISIBLE;
      // Hiding the foreground window leaves no window in the foreground; no other window is
      // activated in its place.
      if (d.foreground == w->handle) d.foreground = 0;
      break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
    case SW_SHOWDEFAULT:
      // These restoring commands clear both the maximised and the minimised state.
      w->style = (w->style | WS_VISIBLE) & ~WS_MAXIMIZE;
      detail::set_minimised(d, *w, false);
      activates = true;
      break;
    case SW_SHOWNOACTIVATE:
      w->style |= WS_VISIBLE;
      detail::set_minimised(d, *w, false);
      break;
    case SW_SHOW:
      w->style |= WS_VISIBLE;
      activates = true;
      break;
    case SW_SHOWNA:
      w->style |= WS_VISIBLE;
      break;
    case SW_SHOWMAXIMIZED:
      w->style |= WS_VISIBLE | WS_MAXIMIZE;
      detail::set_minimised(d, *w, false);
      activates = true;
      break;
    // The remaining commands in range minimise. The window stays visible and is marked minimised
    // through set_minimised, and if it was in the foreground, no window is left there.
    default:  // the minimising commands
      w->style |= WS_VISIBLE;
      detail::set_minimised(d, *w, true);
      if (d.foreground == w->handle) d.foreground = 0;
      break;
  }
  // The sink receives the caller's command as given, after the model has changed.
  show_effect(*w, nCmdShow, call.effects());
  // Activation uses the default visibility requirement. For example, SW_SHOW on a WS_EX_NOACTIVATE
  // window shows it without changing the foreground.
  if (activates && activatable(d, *w) && d.foreground != w->handle) {
    detail::activate(d, w->handle);
  }
  return was_visible;
}

int MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints) {
  WindowCall call(
      "MapWindowPoints",
      detail::Args()("from", detail::window_text(hWndFrom))("to", detail::window_text(hWndTo))(
          "points", points_text(lpPoints, cPoints))("count", std::to_string(cPoints)),
      true);
  if (call.injected()) return call.fail(*call.injected(), 0);
  auto& d = call.desktop();
  // A null handle stands for the screen, whose origin is (0, 0).
  const WindowRecord* from = hWndFrom == nullptr ? nullptr : detail::find_window(d, hWndFrom);
  const WindowRecord* to = hWndTo == nullptr ? nullptr : detail::find_window(d, hWndTo);
  if ((hWndFrom != nullptr && from == nullptr) || (hWndTo != nullptr && to == nullptr)) {
    return call.fail(ERROR_INVALID_WINDOW_HANDLE, 0);
  }
  // A null array with a zero count is accepted and only yields the offset.
  if (lpPoints == nullptr && cPoints > 0) return call.fail(ERROR_INVALID_PARAMETER, 0);
  const POINT source = origin_of(d, from);
  const POINT target = origin_of(d, to);
  // The offset is the from-origin minus the to-origin. Mapping from a client origin at (100, 50)
  // to one at (30, 20) adds (70, 30) to each point.
  const LONG dx = source.x - target.x;
  const LONG dy = source.y - target.y;
  for (UINT i = 0; i < cPoints; ++i) {
    lpPoints[i].x += dx;
    lpPoints[i].y += dy;
  }
  // dx is packed into the low 16 bits and dy into the high 16 bits as two's complement, so dx -1
  // with dy 2 returns 0x0002FFFF. A zero offset returns 0, the same value as a failure.
  const auto low = static_cast<std::uint32_t>(dx) & 0xFFFFu;
  const auto high = static_cast<std::uint32_t>(dy) & 0xFFFFu;
  return static_cast<int>(low | (high << 16));
}

}  // namespace zarivo::win32
