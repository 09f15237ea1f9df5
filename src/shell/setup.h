#pragma once
// The set-up routine: runs once on the main thread after the windows exist. It shows "main" after a
// manual start, creates the tray, starts the scheduler, cleans the cache when asked, embeds the
// depth layer behind the desktop icons, makes the other widgets tool windows at the bottom owned by
// "Progman", records the window handle cells, starts the watcher threads and lays the widgets out.
// The depth embedding prints a fixed set of diagnostic lines.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "platform/host/app_handle.h"
#include "platform/win32/win32.h"
#include "runtime/clock.h"
#include "scheduler/scheduler.h"
#include "state/app_state.h"

namespace zarivo::shell {

// What set-up starts, replaceable by tests.
struct SetupEnvironment {
  // Starts a thread running `body` (no name, the default stack size) that nobody joins; the
  // system's error when it cannot be started.
  std::function<Result<>(std::function<void()> body)> start_thread;
  // The thread bodies.
  std::function<void(host::AppHandle&, host::WindowPtr news,
                     std::shared_ptr<std::atomic<bool>> open,
                     std::shared_ptr<std::atomic<uint64_t>> title_height)>
      watch_news_hover;
  std::function<void(host::AppHandle&, host::WindowPtr controller,
                     std::shared_ptr<std::atomic<bool>> tooltip_open)>
      watch_controller_hover;
  std::function<void()> run_zorder_hook;
  std::function<void(host::AppHandle&, std::shared_ptr<Guarded<std::string>> last_topology)>
      watch_display_topology;
  // The scheduler's clock (nullptr: the steady clock).
  runtime::Clock* scheduler_clock = nullptr;
  // Pauses the scheduler while the program hands over to a new version (nullptr: never).
  std::shared_ptr<SchedulerGate> scheduler_gate;
};

// Detached std::threads running the watchers.
SetupEnvironment default_setup_environment();

// The set-up hook. Fails only with the tray's error; a thread that cannot be started and an
// unresolvable data folder (asked for the clean-up) stop the program.
Result<> setup_app(host::AppHandle& app, const TooltipState& tooltip,
                   const NewsTooltipState& news_tooltip, const SetupEnvironment& environment);

// "HWND(0x<hex>)", HWND(0x0) for none.
std::string handle_text(win32::HWND window);

// The depth layer: made a child of "Progman" over its monitor, directly behind the icon view.
// Prints the diagnostic lines and records the depth and icon-view cells.
void embed_depth_window(host::Window& depth, win32::HWND progman);

// A widget window: owned by "Progman" (when there is one), a tool window, at the bottom.
void style_widget_window(host::Window& widget, win32::HWND progman);

}  // namespace zarivo::shell
