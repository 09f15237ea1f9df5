// Threads, message queues and WinEvent hooks of the stand-in. An out-of-context WinEvent is queued
// to the thread that installed the hook and its callback runs there, inside GetMessageA, without
// the model's mutex held.

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "platform/win32/model.h"

namespace zarivo::win32 {

namespace detail {

namespace {

DWORD event_time() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
}

// The event range is inclusive, and a process or thread of 0 in the hook means any.
bool watches(const Hook& hook, DWORD event, DWORD process, DWORD thread) {
  if (event < hook.event_min || event > hook.event_max) return false;
  if (hook.process_id != 0 && hook.process_id != process) return false;
  if (hook.thread_id != 0 && hook.thread_id != thread) return false;
  if ((hook.flags & WINEVENT_SKIPOWNPROCESS) != 0 && process == static_cast<DWORD>(::getpid())) {
    return false;
  }
  // The skip-own-thread test compares the source window's thread with the thread that installed
  // the hook.
  if ((hook.flags & WINEVENT_SKIPOWNTHREAD) != 0 && thread == hook.installer_thread) return false;
  return true;
}

void event_done(Desktop& d) {
  // Must run once for each event counted in raise_event, or wait_for_events_delivered never sees
  // zero.
  if (--d.events_in_flight == 0) d.events_idle.notify_all();
}

bool matches_filter(Desktop& d, const MSG& message, HWND window, UINT min, UINT max) {
  // WM_QUIT passes every filter, so a filtered GetMessageA still ends its loop.
  if (message.message == WM_QUIT) return true;
  // A window of -1 accepts only messages with no window; any other non-null window accepts
  // messages for that window or its descendants.
  if (window == reinterpret_cast<HWND>(-1)) {
    if (message.hwnd != nullptr) return false;
  } else if (window != nullptr) {
    const WindowRecord* target = find_window(d, message.hwnd);
    if (target == nullptr || !is_ancestor_or_self(d, as_handle(window), *target)) return false;
  }
  // Both bounds at 0 mean no message range; otherwise the range is inclusive, so min 0x100 with
  // max 0x108 accepts both ends.
  if (min == 0 && max == 0) return true;
  return message.message >= min && message.message <= max;
}

void post(Desktop& d, DWORD thread, MSG message) {
  auto queue = queue_of(d, thread);
  // The message is stamped on posting, not on retrieval.
  message.time = event_time();
  queue->posted.push_back(message);
  queue->wake.notify_all();
}

std::string message_text(const MSG* message) {
  if (message == nullptr) return "null";
  return "{hwnd=" + window_text(message->hwnd) + ", message=" + hex(message->message) +
         ", wparam=" + hex(message->wParam) +
         ", lparam=" + hex(static_cast<ULONG_PTR>(message->lParam)) + "}";
}

}  // namespace

DWORD current_thread_id() {
  // Each thread takes its id on first use, in steps of 4 from 0x2000: the first thread gets 0x2000
  // and the second 0x2004.
  static std::atomic<DWORD> next{0x2000};
  thread_local const DWORD id = next.fetch_add(4);
  return id;
}

std::shared_ptr<MessageQueue> queue_of(Desktop& d, DWORD thread) {
  // operator[] inserts an empty slot, so a queue is created on first use for any thread id.
  auto& queue = d.queues[thread];
  if (!queue) queue = std::make_shared<MessageQueue>();
  return queue;
}

void raise_event(Desktop& d, DWORD event, ULONG_PTR window) {
  const WindowRecord* source = find_window(d, window);
  // An unknown window reports process and thread 0, so no hook filtering on a nonzero process or
  // thread sees it.
  const DWORD process = source == nullptr ? 0 : source->process_id;
  const DWORD thread = source == nullptr ? 0 : source->thread_id;
  for (const auto& [handle, hook] : d.hooks) {
    if (!watches(hook, event, process, thread)) continue;
    auto queue = queue_of(d, hook.installer_thread);
    queue->events.push_back(
        PendingEvent{handle, hook.proc, event, as_hwnd(window), thread, event_time()});
    // Each copy queued for a matching hook is counted until GetMessageA calls event_done for it.
    ++d.events_in_flight;
    queue->wake.notify_all();
  }
}

void set_minimised(Desktop& d, WindowRecord& w, bool minimised) {
  // No event is raised when the state is already as asked.
  if (((w.style & WS_MINIMIZE) != 0) == minimised) return;
  w.style = minimised ? (w.style | WS_MINIMIZE) : (w.style & ~WS_MINIMIZE);
  raise_event(d, minimised ? EVENT_SYSTEM_MINIMIZESTART : EVENT_SYSTEM_MINIMIZEEND, w.handle);
}

void activate(Desktop& d, ULONG_PTR window) {
  d.foreground = window;
  raise_event(d, EVENT_SYSTEM_FOREGROUND, window);
}

void clear_events(Desktop& d) {
  for (auto& [thread, queue] : d.queues) {
    // Only queued events are subtracted; an event whose callback is running is still counted until
    // its event_done call.
    d.events_in_flight -= queue->events.size();
    queue->events.clear();
    queue->posted.clear();
  }
  d.hooks.clear();
  // Handle numbering restarts, so the next hook gets 0x80010 again.
  d.next_hook = 0x80010;
  d.events_idle.notify_all();
  d.hooks_changed.notify_all();
}

}  // namespace detail

using detail::model;

DWORD GetCurrentThreadId() { return detail::current_thread_id(); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, HMODULE hmodWinEventProc,
                              WINEVENTPROC pfnWinEventProc, DWORD idProcess, DWORD idThread,
                              DWORD dwFlags) {
  auto& m = model();
  std::unique_lock lock(m.mutex);
  auto error = detail::begin_call(
      m, "SetWinEventHook",
      detail::Args()("min", detail::hex(eventMin))("max", detail::hex(eventMax))(
          "module", detail::pointer_text(hmodWinEventProc))(
          "proc", detail::pointer_text(reinterpret_cast<const void*>(pfnWinEventProc)))(
          "process", std::to_string(idProcess))("thread", std::to_string(idThread))(
          "flags", detail::hex(dwFlags)));
  // Errors are checked in order: a missing procedure is reported before a missing module.
  if (!error && pfnWinEventProc == nullptr) error = ERROR_INVALID_FILTER_PROC;
  if (!error && (dwFlags & WINEVENT_INCONTEXT) != 0 && hmodWinEventProc == nullptr) {
    error = ERROR_HOOK_NEEDS_HMOD;
  }
  if (error) {
    lock.unlock();
    SetLastError(*error);
    return nullptr;
  }
  auto& d = m.desktop;
  const ULONG_PTR handle = d.next_hook;
  // Handles advance by 0x10, so they never repeat until clear_events resets the counter.
  d.next_hook += 0x10;
  const DWORD thread = detail::current_thread_id();
  d.hooks[handle] =
      detail::Hook{eventMin, eventMax, pfnWinEventProc, idProcess, idThread, dwFlags, thread};
  // Creates the installer's queue, so PostThreadMessageA can reach this thread before it calls
  // GetMessageA.
  detail::queue_of(d, thread);
  d.hooks_changed.notify_all();
  return reinterpret_cast<HWINEVENTHOOK>(handle);
}

BOOL UnhookWinEvent(HWINEVENTHOOK hWinEventHook) {
  auto& m = model();
  std::unique_lock lock(m.mutex);
  auto error = detail::begin_call(m, "UnhookWinEvent",
                                  detail::Args()("hook", detail::window_text(hWinEventHook)));
  // Queued events of the removed hook stay queued; GetMessageA drops them but still counts each
  // one as done.
  if (!error && m.desktop.hooks.erase(reinterpret_cast<ULONG_PTR>(hWinEventHook)) == 0) {
    error = ERROR_INVALID_HOOK_HANDLE;
  }
  if (error) {
    lock.unlock();
    SetLastError(*error);
    return FALSE;
  }
  m.desktop.hooks_changed.notify_all();
  return TRUE;
}

BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  auto& m = model();
  std::unique_lock lock(m.mutex);
  auto& d = m.desktop;
  auto error = detail::begin_call(
      m, "GetMessageA",
      detail::Args()("msg", detail::pointer_text(lpMsg))("hwnd", detail::window_text(hWnd))(
          "min", detail::hex(wMsgFilterMin))("max", detail::hex(wMsgFilterMax)));
  if (!error && lpMsg == nullptr) error = ERROR_INVALID_PARAMETER;
  if (!error && hWnd != nullptr && hWnd != reinterpret_cast<HWND>(-1) &&
      detail::find_window(d, hWnd) == nullptr) {
    error = ERROR_INVALID_WINDOW_HANDLE;
  }
  if (error) {
    lock.unlock();
    SetLastError(*error);
    // Errors return -1 rather than FALSE, matching GetMessage's three-way result.
    return -1;
  }
  const auto queue = detail::queue_of(d, detail::current_thread_id());
  for (;;) {
    // Pending WinEvents are always delivered before any posted message.
    if (!queue->events.empty()) {
      const detail::PendingEvent event = queue->events.front();
      queue->events.pop_front();
      // The hook is checked at delivery time, so an event for a hook removed since it was queued
      // is not called.
      const bool hooked = d.hooks.count(event.hook) != 0;
      if (hooked) {
        // The callback runs without the mutex, so it can call back into the model; the queue may
        // change meanwhile.
        lock.unlock();
        event.proc(reinterpret_cast<HWINEVENTHOOK>(event.hook), event.event, event.window,
                   OBJID_WINDOW, CHILDID_SELF, event.source_thread, event.time);
        lock.lock();
      }
      detail::event_done(d);
      continue;
    }
    // Takes the first matching message in posting order and leaves the others queued.
    for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
      if (!detail::matches_filter(d, *it, hWnd, wMsgFilterMin, wMsgFilterMax)) continue;
      *lpMsg = *it;
      queue->posted.erase(it);
      return lpMsg->message == WM_QUIT ? 0 : 1;
    }
    // The wait releases the mutex until post or raise_event notifies this queue.
    queue->wake.wait(lock);
  }
}

BOOL TranslateMessage(const MSG* lpMsg) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  if (detail::begin_call(m, "TranslateMessage", detail::Args()("msg", detail::message_text(lpMsg))))
    return FALSE;
  if (lpMsg == nullptr) return FALSE;
  // Key messages count as translated; the model has no keyboard to make characters from.
  const UINT message = lpMsg->message;
  return message == 0x0100 || message == 0x0101 || message == 0x0104 || message == 0x0105;
}

LRESULT DispatchMessageA(const MSG* lpMsg) {
  auto& m = model();
  std::unique_lock lock(m.mutex);
  auto error =
      detail::begin_call(m, "DispatchMessageA", detail::Args()("msg", detail::message_text(lpMsg)));
  if (!error && lpMsg != nullptr && lpMsg->hwnd != nullptr &&
      detail::find_window(m.desktop, lpMsg->hwnd) == nullptr) {
    error = ERROR_INVALID_WINDOW_HANDLE;
  }
  // The last error is set only after the mutex is released, and the result is 0 whether or not the
  // call failed.
  lock.unlock();
  if (error) SetLastError(*error);
  // The model's windows have no window procedures of their own: the default one answers 0.
  return 0;
}

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto& m = model();
  std::unique_lock lock(m.mutex);
  auto error = detail::begin_call(
      m, "PostThreadMessageA",
      detail::Args()("thread", std::to_string(idThread))("message", detail::hex(Msg))(
          "wparam", detail::hex(wParam))("lparam", detail::hex(static_cast<ULONG_PTR>(lParam))));
  // A thread has a queue once it called GetMessageA, SetWinEventHook or PostQuitMessage.
  if (!error && m.desktop.queues.count(idThread) == 0) error = ERROR_INVALID_THREAD_ID;
  if (error) {
    lock.unlock();
    SetLastError(*error);
    return FALSE;
  }
  // The message has no window, so it matches only filters that allow windowless messages.
  detail::post(m.desktop, idThread, MSG{nullptr, Msg, wParam, lParam, 0, POINT{0, 0}, 0});
  return TRUE;
}

void PostQuitMessage(int nExitCode) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  if (detail::begin_call(m, "PostQuitMessage", detail::Args()("code", std::to_string(nExitCode))))
    return;
  // Posts to the caller's own queue, creating it if needed; the exit code travels in wParam.
  detail::post(m.desktop, detail::current_thread_id(),
               MSG{nullptr, WM_QUIT, static_cast<WPARAM>(nExitCode), 0, 0, POINT{0, 0}, 0});
}

namespace stand_in {

void activate_window(HWND window) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  auto& d = m.desktop;
  // An unknown window makes the foreground 0 and still raises EVENT_SYSTEM_FOREGROUND.
  detail::activate(d, detail::find_window(d, window) == nullptr ? 0 : detail::as_handle(window));
}

void set_minimised(HWND window, bool minimised) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  if (auto* w = detail::find_window(m.desktop, window)) {
    detail::set_minimised(m.desktop, *w, minimised);
  }
}

void raise_event(DWORD event, HWND window) {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  detail::raise_event(m.desktop, event, detail::as_handle(window));
}

std::size_t hook_count() {
  auto& m = model();
  std::lock_guard lock(m.mutex);
  return m.desktop.hooks.size();
}

bool wait_for_events_delivered(std::chrono::milliseconds limit) {
  auto& m = model();
  std::unique_lock lock(m.mutex);
  // Returns false when events are still in flight after `limit`.
  return m.desktop.events_idle.wait_for(lock, limit,
                                        [&] { return m.desktop.events_in_flight == 0; });
}

bool wait_for_hooks(std::size_t count, std::chrono::milliseconds limit) {
  auto& m = model();
  std::unique_lock lock(m.mutex);
  // Waits for at least `count` hooks, not exactly `count`.
  return m.desktop.hooks_changed.wait_for(lock, limit,
                                          [&] { return m.desktop.hooks.size() >= count; });
}

}  // namespace stand_in

}  // namespace zarivo::win32
