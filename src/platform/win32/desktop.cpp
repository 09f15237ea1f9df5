// The window tree and the monitors of the stand-in's desktop, and their control for tests.

#include "platform/win32/desktop.h"

#include <unistd.h>

#include <algorithm>

#include "platform/win32/model.h"

namespace zarivo::win32::detail {

namespace {

// Height cut from the bottom of the primary monitor for the taskbar: a 1920x1080 primary at (0,0)
// gives the taskbar {0, 1032, 1920, 1080}.
constexpr LONG taskbar_height = 48;

// Lowercases only 'A' to 'Z'. Every other byte, including non-ASCII ones, passes unchanged, so
// same_class compares those exactly.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The parent's child list is the z-order that `w` shares with its siblings.
std::vector<ULONG_PTR>& siblings_of(Desktop& d, WindowRecord& w) {
  return find_window(d, w.parent)->children;
}

// Position counted from the top, 0 first. Gives list.size() when the handle is absent.
std::size_t index_in(const std::vector<ULONG_PTR>& list, ULONG_PTR handle) {
  return static_cast<std::size_t>(std::find(list.begin(), list.end(), handle) - list.begin());
}

// Where a top-level window may stand: topmost windows above all others.
std::size_t topmost_count(Desktop& d, const std::vector<ULONG_PTR>& list) {
  // The topmost windows are kept together at the front, so this count is also the first slot below
  // them: [T1, T2, A, B] gives 2.
  std::size_t count = 0;
  for (const ULONG_PTR handle : list) {
    if (is_topmost(*find_window(d, handle))) ++count;
  }
  return count;
}

// Moves `handle` right above (before) or right below (after) `anchor` in the list.
void place_next_to(std::vector<ULONG_PTR>& list, ULONG_PTR handle, ULONG_PTR anchor, bool below) {
  // Erasing first lets the anchor be found at its index in the shortened list, even when `handle`
  // stood above it.
  list.erase(std::find(list.begin(), list.end(), handle));
  const auto at = std::find(list.begin(), list.end(), anchor);
  // A lower index is higher in z-order, so inserting at the anchor puts `handle` above it, and at
  // + 1 puts it below.
  list.insert(below ? at + 1 : at, handle);
}

// Owned top-level windows stay above their owners.
void keep_owned_above(Desktop& d, WindowRecord& w, UINT flags) {
  // If the owner is a sibling and `w` sits below it (larger index), `w` is moved to just above the
  // owner.
  auto& list = siblings_of(d, w);
  if (w.owner != 0 && std::find(list.begin(), list.end(), w.owner) != list.end() &&
      index_in(list, w.handle) > index_in(list, w.owner)) {
    place_next_to(list, w.handle, w.owner, false);
  }
  // With SWP_NOOWNERZORDER the windows `w` owns keep their places.
  if ((flags & SWP_NOOWNERZORDER) != 0) return;
  // Collected before any move, since place_next_to reorders the list being scanned.
  std::vector<ULONG_PTR> owned_below;
  for (std::size_t i = index_in(list, w.handle) + 1; i < list.size(); ++i) {
    if (find_window(d, list[i])->owner == w.handle) owned_below.push_back(list[i]);
  }
  // Each one is inserted directly above `w` in turn, which keeps their order: [w, A, X, Y] with X
  // and Y owned becomes [X, Y, w, A].
  for (const ULONG_PTR handle : owned_below) place_next_to(list, handle, w.handle, false);
}

// Whether `owner` owns `w`, directly or through the windows that own it.
bool owns(Desktop& d, ULONG_PTR owner, const WindowRecord& w) {
  // Starts at the owner, not at `w`, so a window never owns itself. An owner of 0 ends the walk,
  // because handles start at desktop_window and only grow.
  for (const WindowRecord* at = find_window(d, w.owner); at != nullptr;
       at = find_window(d, at->owner)) {
    if (at->handle == owner) return true;
  }
  return false;
}

// The windows that `w` owns take its topmost state and stand right above it, in their order.
void carry_owned(Desktop& d, WindowRecord& w) {
  auto& list = siblings_of(d, w);
  std::vector<ULONG_PTR> owned;
  // Collected top first, so their relative z-order survives the move.
  for (const ULONG_PTR handle : list) {
    if (owns(d, w.handle, *find_window(d, handle))) owned.push_back(handle);
  }
  for (const ULONG_PTR handle : owned) {
    WindowRecord& o = *find_window(d, handle);
    // Only the WS_EX_TOPMOST bit is copied from `w`; the other extended styles of `o` stay.
    o.ex_style = (o.ex_style & ~WS_EX_TOPMOST) | (w.ex_style & WS_EX_TOPMOST);
    list.erase(std::find(list.begin(), list.end(), handle));
  }
  // The owned windows go back as one block directly above `w`: [A, w, X, B, Y] with X and Y owned
  // becomes [A, X, Y, w, B].
  list.insert(std::find(list.begin(), list.end(), w.handle), owned.begin(), owned.end());
}

// Gives the window Explorer's process and thread and spans_screen, so fit_explorer_windows sizes
// it. It is WS_POPUP when top-level and WS_CHILD otherwise.
ULONG_PTR add_explorer_window(Desktop& d, std::string class_name, std::string title,
                              ULONG_PTR parent, bool at_bottom) {
  NewWindow spec;
  spec.class_name = std::move(class_name);
  spec.title = std::move(title);
  spec.parent = parent;
  spec.style = WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN |
               (parent == Desktop::desktop_window ? WS_POPUP : WS_CHILD);
  spec.process_id = explorer_pid();
  spec.thread_id = explorer_thread;
  spec.spans_screen = true;
  spec.at_bottom = at_bottom;
  return create_window(d, std::move(spec));
}

// The icon view with its list, inside `parent`.
ULONG_PTR add_icon_view(Desktop& d, ULONG_PTR parent) {
  // The view goes on top of `parent`'s children, and the list view titled "FolderView" goes inside
  // the view.
  const ULONG_PTR view = add_explorer_window(d, "SHELLDLL_DefView", "", parent, false);
  add_explorer_window(d, "SysListView32", "FolderView", view, false);
  return view;
}

// Recomputes, after a monitor or shell change, the rectangles of the desktop window, of every
// spans_screen window and of "Shell_TrayWnd".
void fit_explorer_windows(Desktop& d) {
  const RECT screen = virtual_screen(d);
  for (auto& [handle, w] : d.windows) {
    if (handle == Desktop::desktop_window) {
      const LiveMonitor* primary = primary_monitor(d);
      // The desktop window takes the primary monitor's size at (0,0), or an empty rectangle when
      // there are no monitors.
      w.rect = primary == nullptr ? RECT{0, 0, 0, 0} : RECT{0, 0, primary->width, primary->height};
    } else if (w.spans_screen) {
      // A top-level window takes the virtual screen in screen coordinates. A child takes its size
      // at (0,0), since `rect` is relative to the parent's client area. Monitors 1280 wide at x
      // -1280 and 1920 wide at x 0, both 1080 tall, give {-1280, 0, 1920, 1080} and {0, 0, 3200,
      // 1080}.
      w.rect = w.parent == Desktop::desktop_window
                   ? screen
                   : RECT{0, 0, screen.right - screen.left, screen.bottom - screen.top};
    } else if (w.class_name == "Shell_TrayWnd") {
      const LiveMonitor* primary = primary_monitor(d);
      // With no monitor the taskbar keeps its rectangle.
      if (primary != nullptr) {
        w.rect = RECT{primary->x, primary->y + primary->height - taskbar_height,
                      primary->x + primary->width, primary->y + primary->height};
      }
    }
  }
}

}  // namespace

DWORD explorer_pid() {
  // Computed once. The second constant is taken only when the first equals this process's own id,
  // so Explorer's windows never share the calling process's id.
  static const DWORD pid = static_cast<DWORD>(::getpid()) == 6748 ? 6752 : 6748;
  return pid;
}

HWND as_hwnd(ULONG_PTR handle) { return reinterpret_cast<HWND>(handle); }
ULONG_PTR as_handle(HWND window) { return reinterpret_cast<ULONG_PTR>(window); }

// Returns nullptr for an unknown handle, including 0.
WindowRecord* find_window(Desktop& d, ULONG_PTR handle) {
  const auto found = d.windows.find(handle);
  return found == d.windows.end() ? nullptr : &found->second;
}

WindowRecord* find_window(Desktop& d, HWND window) { return find_window(d, as_handle(window)); }

bool is_top_level(const Desktop&, const WindowRecord& w) {
  return w.parent == Desktop::desktop_window;
}

bool is_topmost(const WindowRecord& w) { return (w.ex_style & WS_EX_TOPMOST) != 0; }

// Recursive: each ancestor's rect left/top plus its frame left/top is added, down to the desktop
// window at (0,0). A top-level rect at {100, 50, ...} with frame {8, 31, ...} gives a client
// origin of (108, 81).
POINT client_origin(Desktop& d, const WindowRecord& w) {
  if (w.handle == Desktop::desktop_window) return POINT{0, 0};
  const POINT parent = client_origin(d, *find_window(d, w.parent));
  return POINT{parent.x + w.rect.left + w.frame.left, parent.y + w.rect.top + w.frame.top};
}

// Adds `w`'s own rect to the parent's client origin without `w`'s frame, which gives the outer
// rectangle. A child with rect {10, 20, 110, 70} in the window above gives {118, 101, 218, 151}.
RECT screen_rect(Desktop& d, const WindowRecord& w) {
  if (w.handle == Desktop::desktop_window) return w.rect;
  const POINT parent = client_origin(d, *find_window(d, w.parent));
  return RECT{parent.x + w.rect.left, parent.y + w.rect.top, parent.x + w.rect.right,
              parent.y + w.rect.bottom};
}

bool visible_chain(Desktop& d, const WindowRecord& w) {
  // The desktop window's parent 0 ends the walk, so the desktop window's own WS_VISIBLE counts as
  // well.
  for (const WindowRecord* at = &w; at != nullptr; at = find_window(d, at->parent)) {
    if ((at->style & WS_VISIBLE) == 0) return false;
  }
  return true;
}

bool is_ancestor_or_self(Desktop& d, ULONG_PTR ancestor, const WindowRecord& w) {
  for (const WindowRecord* at = &w; at != nullptr; at = find_window(d, at->parent)) {
    if (at->handle == ancestor) return true;
  }
  return false;
}

WindowRecord& root_of(Desktop& d, WindowRecord& w) {
  WindowRecord* at = &w;
  while (at->parent != 0 && at->parent != Desktop::desktop_window) at = find_window(d, at->parent);
  return *at;
}

bool is_explorer_desktop(const WindowRecord& w) {
  // Requires spans_screen, so a window merely named "Progman" or "WorkerW" by a test does not
  // count.
  return w.spans_screen && (w.class_name == "Progman" || w.class_name == "WorkerW");
}

ULONG_PTR create_window(Desktop& d, NewWindow spec) {
  // Handles step by 0x10 and are not reused until reset_desktop restarts them.
  const ULONG_PTR handle = d.next_window;
  d.next_window += 0x10;
  WindowRecord w;
  w.handle = handle;
  w.class_name = std::move(spec.class_name);
  w.title = std::move(spec.title);
  w.parent = spec.parent;
  w.owner = spec.owner;
  w.style = spec.style;
  w.ex_style = spec.ex_style;
  w.rect = spec.rect;
  w.frame = spec.frame;
  w.process_id = spec.process_id;
  w.thread_id = spec.thread_id;
  w.spans_screen = spec.spans_screen;
  w.sink = std::move(spec.sink);
  auto& inserted = d.windows.emplace(handle, std::move(w)).first->second;
  // The parent must already exist; add_window checks this before calling.
  auto& list = find_window(d, inserted.parent)->children;
  // With at_bottom the window goes last. Otherwise a top-level, non-topmost window goes just below
  // the topmost band, and any other window goes to the very top.
  if (spec.at_bottom) {
    list.push_back(handle);
  } else {
    const bool top_level = inserted.parent == Desktop::desktop_window;
    const std::size_t index = top_level && !is_topmost(inserted) ? topmost_count(d, list) : 0;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), handle);
  }
  // Flags 0 also lifts windows that the new one owns above it.
  if (inserted.parent == Desktop::desktop_window) keep_owned_above(d, inserted, 0);
  // A new screen-spanning window triggers a refit of all Explorer windows, so its rect is set from
  // the monitors.
  if (inserted.spans_screen) fit_explorer_windows(d);
  return handle;
}

void destroy_window(Desktop& d, ULONG_PTR handle) {
  WindowRecord* w = find_window(d, handle);
  // Unknown handles and the desktop window are ignored.
  if (w == nullptr || handle == Desktop::desktop_window) return;
  // A copy, because each recursive call erases its child from w->children.
  const std::vector<ULONG_PTR> children = w->children;
  for (const ULONG_PTR child : children) destroy_window(d, child);
  auto& list = siblings_of(d, *w);
  list.erase(std::find(list.begin(), list.end(), handle));
  // Windows that `handle` owned lose their owner instead of being destroyed.
  for (auto& [other, record] : d.windows) {
    if (record.owner == handle) record.owner = 0;
  }
  if (d.foreground == handle) d.foreground = 0;
  // Erased last: `w` points into d.windows, and siblings_of still needed its parent.
  d.windows.erase(handle);
}

void reparent(Desktop& d, WindowRecord& w, ULONG_PTR parent) {
  auto& old_list = siblings_of(d, w);
  old_list.erase(std::find(old_list.begin(), old_list.end(), w.handle));
  w.parent = parent;
  auto& list = find_window(d, parent)->children;
  // Same placement as create_window without at_bottom. The owner rule is not reapplied.
  const std::size_t index =
      parent == Desktop::desktop_window && !is_topmost(w) ? topmost_count(d, list) : 0;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), w.handle);
}

void place_in_z_order(Desktop& d, WindowRecord& w, HWND insert_after, UINT flags) {
  auto& list = siblings_of(d, w);
  const bool top_level = is_top_level(d, w);
  const bool was_topmost = is_topmost(w);
  const std::size_t old_index = index_in(list, w.handle);
  // Removed first, so every index below describes the list without `w`.
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(old_index));
  std::size_t index = 0;
  if (insert_after == HWND_TOPMOST) {
    if (top_level) w.ex_style |= WS_EX_TOPMOST;
    index = 0;
  } else if (insert_after == HWND_NOTOPMOST) {
    if (top_level && is_topmost(w)) {
      w.ex_style &= ~WS_EX_TOPMOST;
      index = topmost_count(d, list);
    } else {
      // HWND_NOTOPMOST on a window that is not topmost, or on a child, leaves it where it was.
      index = old_index;
    }
  } else if (insert_after == HWND_TOP) {
    index = top_level && !is_topmost(w) ? topmost_count(d, list) : 0;
  } else if (insert_after == HWND_BOTTOM) {
    // HWND_BOTTOM drops topmost and sends the window to the end.
    w.ex_style &= ~WS_EX_TOPMOST;
    index = list.size();
  } else {
    // A sibling handle puts `w` directly below that sibling.
    index = index_in(list, as_handle(insert_after)) + 1;
  }
  if (top_level) {
    // Inside the band of topmost windows a window is topmost; below it, it is not.
    const std::size_t band = topmost_count(d, list);
    // Example with [T1, T2, A, B] (band 2): after T1 gives index 1 and makes `w` topmost; after A
    // gives index 3 and clears it; index 2 keeps the current state.
    if (index < band) w.ex_style |= WS_EX_TOPMOST;
    if (index > band) w.ex_style &= ~WS_EX_TOPMOST;
    if (!is_topmost(w)) index = std::max(index, band);
  }
  // The index is clamped to the end of the list.
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(index, list.size())), w.handle);
  if (!top_level) return;
  // Only a change in topmost state drags the owned windows, whatever the flags.
  if (is_topmost(w) != was_topmost) carry_owned(d, w);
  keep_owned_above(d, w, flags);
}

RECT virtual_screen(const Desktop& d) {
  // No monitors give an empty rectangle. Otherwise the result is the union: 1920x1080 at (0,0) and
  // 1280x1024 at (1920,0) give {0, 0, 3200, 1080}.
  if (d.monitors.empty()) return RECT{0, 0, 0, 0};
  RECT bounds{d.monitors[0].x, d.monitors[0].y, d.monitors[0].x + d.monitors[0].width,
              d.monitors[0].y + d.monitors[0].height};
  for (const auto& monitor : d.monitors) {
    bounds.left = std::min(bounds.left, monitor.x);
    bounds.top = std::min(bounds.top, monitor.y);
    bounds.right = std::max(bounds.right, monitor.x + monitor.width);
    bounds.bottom = std::max(bounds.bottom, monitor.y + monitor.height);
  }
  return bounds;
}

const LiveMonitor* primary_monitor(const Desktop& d) {
  for (const auto& monitor : d.monitors) {
    // The first monitor flagged primary wins. Without one, the first monitor is used; nullptr
    // comes only when there are none.
    if (monitor.primary) return &monitor;
  }
  return d.monitors.empty() ? nullptr : &d.monitors.front();
}

std::map<ULONG_PTR, RECT> native_rects(Desktop& d) {
  std::map<ULONG_PTR, RECT> rects;
  for (auto& [handle, w] : d.windows) {
    // Only windows with a registered sink are recorded.
    if (w.sink) rects[handle] = screen_rect(d, w);
  }
  return rects;
}

void notify_moved_natives(Desktop& d, const std::map<ULONG_PTR, RECT>& before, Effects& effects,
                          ULONG_PTR always) {
  for (auto& [handle, w] : d.windows) {
    if (!w.sink) continue;
    const RECT now = screen_rect(d, w);
    const auto old = before.find(handle);
    // A window missing from `before` counts as moved. `always` is told even when unchanged.
    const bool moved = old == before.end() || old->second.left != now.left ||
                       old->second.top != now.top || old->second.right != now.right ||
                       old->second.bottom != now.bottom;
    if (!moved && handle != always) continue;
    // The sink's shared_ptr and the rectangle are copied into the effect, so it can run after the
    // mutex is released.
    effects.add([sink = w.sink, now] {
      sink->move_resize(now.left, now.top, now.right - now.left, now.bottom - now.top);
    });
  }
}

void apply_monitors(Desktop& d, std::vector<LiveMonitor> monitors, Effects& effects) {
  // Taken before the monitors change so notify_moved_natives can compare against it.
  const auto before = native_rects(d);
  d.monitors = std::move(monitors);
  fit_explorer_windows(d);
  notify_moved_natives(d, before, effects);
}

void sync_live_monitors(Model& m) {
  std::shared_ptr<LiveDesktop> live;
  {
    std::lock_guard lock(m.mutex);
    // The shared_ptr is copied under the lock so live->monitors() can be called without it.
    live = m.desktop.live;
  }
  if (!live) return;
  std::vector<LiveMonitor> monitors = live->monitors();
  Effects effects;
  {
    std::lock_guard lock(m.mutex);
    // Rechecked after relocking. Nothing is applied if the live desktop was replaced or dropped
    // meanwhile, or if the monitors are unchanged.
    if (m.desktop.live != live || monitors == m.desktop.monitors) return;
    apply_monitors(m.desktop, std::move(monitors), effects);
  }
  // The sink calls run outside the lock.
  effects.run();
}

void build_shell(Desktop& d, stand_in::DesktopShell shell) {
  std::vector<ULONG_PTR> explorer;
  for (auto& [handle, w] : d.windows) {
    // Only top-level windows of Explorer's process are taken, and destroy_window removes their
    // children. The desktop window has that process id but parent 0, so it stays.
    if (w.parent == Desktop::desktop_window && w.process_id == explorer_pid()) {
      explorer.push_back(handle);
    }
  }
  // Destroyed after the scan, since destroy_window erases from d.windows.
  for (const ULONG_PTR handle : explorer) destroy_window(d, handle);
  d.shell = shell;
  if (shell == stand_in::DesktopShell::none) return;

  const ULONG_PTR progman =
      add_explorer_window(d, "Progman", "Program Manager", Desktop::desktop_window, true);
  if (shell == stand_in::DesktopShell::progman_icons) {
    add_icon_view(d, progman);
  } else {
    const ULONG_PTR worker = add_explorer_window(d, "WorkerW", "", Desktop::desktop_window, true);
    auto& top = find_window(d, Desktop::desktop_window)->children;
    // WorkerW is appended below Progman, then moved to just above it.
    place_next_to(top, worker, progman, false);
    add_icon_view(d, worker);
  }
  NewWindow taskbar;
  taskbar.class_name = "Shell_TrayWnd";
  taskbar.style = WS_VISIBLE | WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  taskbar.ex_style = WS_EX_TOPMOST | WS_EX_TOOLWINDOW;
  taskbar.process_id = explorer_pid();
  taskbar.thread_id = explorer_thread;
  create_window(d, std::move(taskbar));
  fit_explorer_windows(d);
  // Progman becomes the foreground window only when no window is.
  if (d.foreground == 0) d.foreground = progman;
}

void spawn_wallpaper_worker(Desktop& d, WindowRecord& progman) {
  if (d.shell == stand_in::DesktopShell::progman_icons) {
    // Runs once per Progman: an existing WorkerW child means there is nothing to do.
    for (const ULONG_PTR child : progman.children) {
      if (find_window(d, child)->class_name == "WorkerW") return;
    }
    const ULONG_PTR worker = add_explorer_window(d, "WorkerW", "", progman.handle, true);
    auto& list = find_window(d, progman.handle)->children;
    for (const ULONG_PTR child : list) {
      if (find_window(d, child)->class_name == "SHELLDLL_DefView") {
        // The worker goes directly below the icon view. Without a view it stays at the bottom of
        // Progman's children.
        place_next_to(list, worker, child, true);
        break;
      }
    }
    return;
  }
  // A top-level worker with the icon view; the wallpaper worker goes right below it.
  auto& top = find_window(d, Desktop::desktop_window)->children;
  ULONG_PTR icons = 0;
  for (const ULONG_PTR handle : top) {
    const WindowRecord& w = *find_window(d, handle);
    // Scans the top-level screen-spanning WorkerW windows. `icons` ends as the last one holding a
    // SHELLDLL_DefView.
    if (w.class_name != "WorkerW" || !w.spans_screen) continue;
    bool has_view = false;
    for (const ULONG_PTR child : w.children) {
      has_view = has_view || find_window(d, child)->class_name == "SHELLDLL_DefView";
    }
    if (!has_view) return;  // there is one already
    icons = handle;
  }
  // Without a worker holding the view, nothing is created.
  if (icons == 0) return;
  const ULONG_PTR worker = add_explorer_window(d, "WorkerW", "", Desktop::desktop_window, false);
  // Created on top, then moved to just below the icon worker.
  place_next_to(top, worker, icons, true);
}

// Lengths must match first; then "progman" matches "Progman" byte by byte after folding.
bool same_class(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

void reset_desktop(Desktop& d) {
  d.windows.clear();
  // Numbering restarts, so each reset hands out the same handles again.
  d.next_window = Desktop::desktop_window + 0x10;
  d.foreground = 0;
  d.live.reset();
  d.scripted_monitors.reset();
  // Drops queued messages, events and every hook.
  clear_events(d);
  WindowRecord desktop;
  desktop.handle = Desktop::desktop_window;
  desktop.class_name = "#32769";
  desktop.style = WS_VISIBLE | WS_POPUP | WS_CLIPCHILDREN;
  desktop.process_id = explorer_pid();
  desktop.thread_id = explorer_thread;
  d.windows.emplace(desktop.handle, std::move(desktop));
  // The monitor is set before build_shell so the Explorer windows are sized against it.
  d.monitors = {stand_in::default_monitor()};
  build_shell(d, stand_in::DesktopShell::progman_icons);
}

}  // namespace zarivo::win32::detail

namespace zarivo::win32::stand_in {

using detail::as_handle;
using detail::as_hwnd;
using detail::model;

LiveMonitor default_monitor() {
  LiveMonitor monitor;
  monitor.device_name = "\\\\.\\DISPLAY1";
  monitor.device_interface_path =
      u"\\\\?\\DISPLAY#DEL40F2#5&1c0c8e1d&0&UID4352#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
  monitor.device_id = u"MONITOR\\DEL40F2\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001";
  monitor.width = 1920;
  monitor.height = 1080;
  monitor.work_width = 1920;
  // The work area is 40 rows shorter than the 1080-row monitor.
  monitor.work_height = 1040;
  monitor.primary = true;
  return monitor;
}

DWORD explorer_process_id() { return detail::explorer_pid(); }

void set_desktop_shell(DesktopShell shell) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  detail::build_shell(m.desktop, shell);
}

HWND add_window(const WindowSpec& spec) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  auto& d = m.desktop;
  detail::NewWindow window;
  // A null parent means top-level. An unknown parent or owner returns nullptr without creating
  // anything.
  window.parent = spec.parent == nullptr ? detail::Desktop::desktop_window : as_handle(spec.parent);
  if (detail::find_window(d, window.parent) == nullptr) return nullptr;
  if (spec.owner != nullptr) {
    detail::WindowRecord* owner = detail::find_window(d, spec.owner);
    if (owner == nullptr) return nullptr;
    // The owner recorded is the top-level window holding the given one, so naming a child makes
    // its top-level window the owner.
    window.owner = detail::root_of(d, *owner).handle;
  }
  window.class_name = spec.class_name;
  window.title = spec.title;
  // The spec's visible and minimised flags override those bits of spec.style, and WS_CHILD is
  // added whenever a parent is given.
  window.style = (spec.style & ~(WS_VISIBLE | WS_MINIMIZE)) | (spec.visible ? WS_VISIBLE : 0) |
                 (spec.minimised ? WS_MINIMIZE : 0) | (spec.parent != nullptr ? WS_CHILD : 0);
  window.ex_style = spec.ex_style;
  window.rect = spec.rect;
  window.frame = spec.frame;
  window.process_id =
      spec.explorer ? detail::explorer_pid() : static_cast<DWORD>(GetCurrentProcessId());
  window.thread_id = spec.explorer ? detail::explorer_thread : detail::current_thread_id();
  window.at_bottom = spec.at_bottom;
  const ULONG_PTR handle = detail::create_window(d, std::move(window));
  // Set after creation, since NewWindow has no hung field.
  detail::find_window(d, handle)->hung = spec.hung;
  return as_hwnd(handle);
}

void remove_window(HWND window) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  detail::destroy_window(m.desktop, as_handle(window));
}

void set_window_hung(HWND window, bool hung) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  // Unknown windows are ignored.
  if (auto* w = detail::find_window(m.desktop, window)) w->hung = hung;
}

std::optional<WindowInfo> window_info(HWND window) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  auto& d = m.desktop;
  const detail::WindowRecord* w = detail::find_window(d, window);
  if (w == nullptr) return std::nullopt;
  WindowInfo info;
  info.handle = window;
  info.class_name = w->class_name;
  info.title = w->title;
  // Top-level windows report a null parent instead of the desktop window.
  info.parent = w->parent == detail::Desktop::desktop_window ? nullptr : as_hwnd(w->parent);
  info.owner = as_hwnd(w->owner);
  info.style = w->style;
  info.ex_style = w->ex_style;
  info.rect = w->rect;
  info.screen = detail::screen_rect(d, *w);
  info.visible = (w->style & WS_VISIBLE) != 0;
  info.minimised = (w->style & WS_MINIMIZE) != 0;
  info.process_id = w->process_id;
  info.thread_id = w->thread_id;
  info.native = w->sink != nullptr;
  return info;
}

std::vector<HWND> children(HWND parent) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  const detail::WindowRecord* w = detail::find_window(
      m.desktop, parent == nullptr ? detail::Desktop::desktop_window : as_handle(parent));
  std::vector<HWND> list;
  if (w == nullptr) return list;
  for (const ULONG_PTR child : w->children) list.push_back(as_hwnd(child));
  return list;
}

std::vector<HWND> windows_of_class(std::string_view class_name) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  std::vector<HWND> list;
  // d.windows is ordered by handle, and handles grow, so matches come in creation order.
  for (const auto& [handle, w] : m.desktop.windows) {
    if (detail::same_class(w.class_name, class_name)) list.push_back(as_hwnd(handle));
  }
  return list;
}

void set_monitors(std::vector<LiveMonitor> monitors) {
  auto& m = model();
  detail::Effects effects;
  {
    std::lock_guard lock(m.mutex);
    // While scripted_monitors is held, the list is only stored and takes effect when the live
    // desktop leaves. Otherwise it is applied now and sinks are told after unlocking.
    if (m.desktop.scripted_monitors) {
      m.desktop.scripted_monitors = std::move(monitors);  // for when the live desktop leaves
    } else {
      detail::apply_monitors(m.desktop, std::move(monitors), effects);
    }
  }
  effects.run();
}

std::vector<LiveMonitor> monitors() {
  // Syncs with a live desktop first; that takes the mutex itself, so the lock here is taken only
  // afterwards.
  detail::sync_live_monitors(model());
  auto& m = model();
  std::lock_guard lock(m.mutex);
  return m.desktop.monitors;
}

}  // namespace zarivo::win32::stand_in
