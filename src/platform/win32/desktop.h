#pragma once
// The desktop part of the stand-in's model (internal to this library): the window tree, the
// monitors, WinEvent hooks and the message queues of the threads. Accessed with the model's mutex
// held; sinks and WinEvent callbacks run after it is released.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/native_windows.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/win32.h"

namespace zarivo::win32::detail {

struct Model;

struct WindowRecord {
  ULONG_PTR handle = 0;
  std::string class_name;
  std::string title;
  ULONG_PTR parent = 0;  // 0 only for the desktop window
  ULONG_PTR owner = 0;
  LONG style = 0;  // WS_VISIBLE and WS_MINIMIZE are the visibility and the minimised state
  LONG ex_style = 0;
  LONG_PTR id = 0;
  LONG_PTR user_data = 0;
  RECT rect{};                      // relative to the parent's client area
  RECT frame{};                     // thickness of the non-client frame on each side
  std::vector<ULONG_PTR> children;  // z-order, top first
  DWORD process_id = 0;
  DWORD thread_id = 0;
  bool spans_screen = false;  // one of Explorer's desktop windows, as large as the virtual screen
  bool hung = false;
  std::shared_ptr<NativeWindowSink> sink;  // a registered real window
};

struct Hook {
  DWORD event_min = 0;
  DWORD event_max = 0;
  WINEVENTPROC proc = nullptr;
  DWORD process_id = 0;
  DWORD thread_id = 0;
  DWORD flags = 0;
  DWORD installer_thread = 0;
};

struct PendingEvent {
  ULONG_PTR hook = 0;
  WINEVENTPROC proc = nullptr;
  DWORD event = 0;
  HWND window = nullptr;
  DWORD source_thread = 0;
  DWORD time = 0;
};

struct MessageQueue {
  std::deque<MSG> posted;
  std::deque<PendingEvent> events;
  std::condition_variable wake;
};

struct Desktop {
  static constexpr ULONG_PTR desktop_window = 0x10010;

  std::map<ULONG_PTR, WindowRecord> windows;
  ULONG_PTR next_window = desktop_window + 0x10;
  ULONG_PTR foreground = 0;
  std::vector<LiveMonitor> monitors;
  stand_in::DesktopShell shell = stand_in::DesktopShell::progman_icons;

  std::map<ULONG_PTR, Hook> hooks;
  ULONG_PTR next_hook = 0x80010;
  // Queues live as long as the process: a thread may wait on one while the model is reset.
  std::map<DWORD, std::shared_ptr<MessageQueue>> queues;
  std::size_t events_in_flight = 0;  // queued or being delivered
  std::condition_variable events_idle;
  std::condition_variable hooks_changed;

  std::shared_ptr<LiveDesktop> live;
  // The scripted monitors, kept while a live desktop reports the real ones.
  std::optional<std::vector<LiveMonitor>> scripted_monitors;
};

// Work for after the model's mutex is released: calls into sinks.
class Effects {
 public:
  void add(std::function<void()> effect) { effects_.push_back(std::move(effect)); }
  void run() {
    for (auto& effect : effects_) effect();
    effects_.clear();
  }

 private:
  std::vector<std::function<void()>> effects_;
};

// ---- The tree (desktop.cpp)

// Explorer's process and the thread of its desktop windows.
DWORD explorer_pid();
inline constexpr DWORD explorer_thread = 6760;

// Back to the default desktop: Explorer's windows of the progman_icons shell and one monitor.
void reset_desktop(Desktop& d);
// Replaces Explorer's windows by those of `shell`.
void build_shell(Desktop& d, stand_in::DesktopShell shell);

WindowRecord* find_window(Desktop& d, HWND window);
WindowRecord* find_window(Desktop& d, ULONG_PTR handle);
HWND as_hwnd(ULONG_PTR handle);
ULONG_PTR as_handle(HWND window);
bool is_top_level(const Desktop& d, const WindowRecord& w);
bool is_topmost(const WindowRecord& w);

// The window's client-area origin and rectangle in screen coordinates.
POINT client_origin(Desktop& d, const WindowRecord& w);
RECT screen_rect(Desktop& d, const WindowRecord& w);
// WS_VISIBLE on the window and all its ancestors.
bool visible_chain(Desktop& d, const WindowRecord& w);
// Whether `ancestor` is `w` or one of its ancestors.
bool is_ancestor_or_self(Desktop& d, ULONG_PTR ancestor, const WindowRecord& w);
// The top-level window that holds `w` (the window itself when top-level).
WindowRecord& root_of(Desktop& d, WindowRecord& w);
bool is_explorer_desktop(const WindowRecord& w);
// Class names and titles compare as FindWindowA compares them: ASCII letters without case.
bool same_class(std::string_view a, std::string_view b);
// What 0x052C does to "Progman": the wallpaper worker window, once.
void spawn_wallpaper_worker(Desktop& d, WindowRecord& progman);

struct NewWindow {
  std::string class_name;
  std::string title;
  ULONG_PTR parent = Desktop::desktop_window;
  ULONG_PTR owner = 0;
  LONG style = 0;
  LONG ex_style = 0;
  RECT rect{};
  RECT frame{};
  DWORD process_id = 0;
  DWORD thread_id = 0;
  bool spans_screen = false;
  bool at_bottom = false;
  std::shared_ptr<NativeWindowSink> sink;
};
ULONG_PTR create_window(Desktop& d, NewWindow spec);
// Destroys the window and its descendants.
void destroy_window(Desktop& d, ULONG_PTR handle);
// Moves the window to the children of `parent`, at the top; its rectangle keeps its values.
void reparent(Desktop& d, WindowRecord& w, ULONG_PTR parent);

// Places `w` in its siblings' z-order as SetWindowPos does with `insert_after` (a special value or
// a sibling, already checked). Keeps topmost windows above the others and owned top-level windows
// above their owners. A window placed inside the band of topmost windows becomes topmost, one
// placed below it stops being topmost, and the windows it owns follow such a change (whatever the
// flags).
void place_in_z_order(Desktop& d, WindowRecord& w, HWND insert_after, UINT flags);

// ---- Monitors

RECT virtual_screen(const Desktop& d);
const LiveMonitor* primary_monitor(const Desktop& d);
// Sets the monitors; Explorer's windows follow the virtual screen. Native windows whose screen
// rectangle changed are told through `effects`.
void apply_monitors(Desktop& d, std::vector<LiveMonitor> monitors, Effects& effects);
// Asks a live desktop for its monitors (without the model's mutex held) and applies them.
void sync_live_monitors(Model& m);
// The primary monitor's work area (SPI_GETWORKAREA) into the RECT at `buffer`.
DWORD get_work_area(Desktop& d, PVOID buffer);

// Screen rectangles of the native windows, to tell them what a change moved.
std::map<ULONG_PTR, RECT> native_rects(Desktop& d);
void notify_moved_natives(Desktop& d, const std::map<ULONG_PTR, RECT>& before, Effects& effects,
                          ULONG_PTR always = 0);

// ---- Events (messages.cpp)

DWORD current_thread_id();
std::shared_ptr<MessageQueue> queue_of(Desktop& d, DWORD thread);
// Queues `event` for `window` to every hook that watches it.
void raise_event(Desktop& d, DWORD event, ULONG_PTR window);
// Sets WS_MINIMIZE and raises EVENT_SYSTEM_MINIMIZESTART or EVENT_SYSTEM_MINIMIZEEND when the
// state changes.
void set_minimised(Desktop& d, WindowRecord& w, bool minimised);
// Makes `window` the foreground window and raises EVENT_SYSTEM_FOREGROUND.
void activate(Desktop& d, ULONG_PTR window);
// Drops queued messages and events and every hook.
void clear_events(Desktop& d);

}  // namespace zarivo::win32::detail
