/*
 * Carries out the one-time set-up hook and the desktop embedding it relies on. setup_app reads the
 * arguments to decide whether to show "main", creates the tray, spawns the scheduler and runs the
 * optional cache clean-up. It then asks find_desktop_layer for "Progman" and hands that handle to
 * embed_depth_window for "widget-depth" and to style_widget_window for every other label starting
 * with "widget". The news and controller handles go into window_cells() before their hover
 * watchers start, and the display watcher gets a shared cell seeded with the current
 * monitor_topology. Every thread goes through the environment's start_thread, so tests can replace
 * it.
 */
#include "shell/setup.h"

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "common/output.h"
#include "common/text.h"
#include "fetcher/cleanup.h"
#include "scheduler/scheduler.h"
#include "shell/fatal.h"
#include "shell/layout.h"
#include "shell/task_bodies.h"
#include "shell/tray.h"
#include "shell/watchers.h"
#include "shell/window_cells.h"

namespace zarivo::shell {
namespace {

// Message and wParam that find_desktop_layer sends to "Progman", each send waiting at most
// kDesktopMessageTimeoutMs.
constexpr win32::UINT kCreateWorkerMessage = 0x052C;
constexpr win32::WPARAM kCreateWorkerParam = 0x000D;
constexpr win32::UINT kDesktopMessageTimeoutMs = 1000;
// With these flags SetWindowPos keeps size and position and does not activate the window, so only
// the z-order changes.
constexpr win32::UINT kBehindFlags = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE;
// list_progman_children prints indices 0 to 20 and stops early at the first missing child.
constexpr int kListedChildren = 21;

// Formats a Win32 error code as its HRESULT in eight hex digits plus the system text; for example
// code 5 gives "Err(HRESULT(0x80070005): <description>)".
std::string error_text(win32::DWORD code) {
  char code_text[16];
  std::snprintf(code_text, sizeof code_text, "0x%08x",
                static_cast<unsigned>(HRESULT_FROM_WIN32(code)));
  return std::string("Err(HRESULT(") + code_text + "): " + win32::system_error_description(code) +
         ")";
}

// The class name as text: "?" when its bytes are not UTF-8, "" when it cannot be read.
std::string class_name_text(win32::HWND window) {
  char buffer[256] = {};
  // GetClassNameA answers the copied length without the terminator, or 0 on failure; longer names
  // are cut to fit the 256-byte buffer.
  const int length = win32::GetClassNameA(window, buffer, sizeof buffer);
  if (length <= 0) return "";
  std::string name(buffer, static_cast<size_t>(length));
  return text::is_valid_utf8(name) ? name : "?";
}

// The children of "Progman" from the top of the z-order, at most 21; with `depth` the second
// form, which marks the depth window.
void list_progman_children(win32::HWND progman, win32::HWND depth, bool mark_depth) {
  win32::HWND child = nullptr;
  for (int i = 0; i < kListedChildren; ++i) {
    // Passing the previous child resumes the search after it, so each call steps one place down
    // the z-order of Progman's direct children.
    child = win32::FindWindowExA(progman, child, nullptr, nullptr);
    if (child == nullptr) return;
    const std::string name = class_name_text(child);
    const bool visible = win32::IsWindowVisible(child) != 0;
    std::string line = "  [" + std::to_string(i) + "] " + handle_text(child) + " class='" + name +
                       "' visible=" + (visible ? "true" : "false");
    // In the second listing each line ends with either the marker or a single space.
    if (mark_depth) line += child == depth ? " <-- DEPTH" : " ";
    output::out(line);
  }
}

// WS_EX_APPWINDOW and WS_EX_TOOLWINDOW cleared, then WS_EX_TOOLWINDOW set; a style that reads 0
// stays.
void make_tool_window(win32::HWND window) {
  const win32::LONG style = win32::GetWindowLongA(window, GWL_EXSTYLE);
  // GetWindowLongA answers 0 on failure, so a zero reading is never written back as a tool-window
  // style.
  if (style == 0) return;
  // Only the two application/tool bits change; every other extended style bit is kept as read.
  const win32::LONG tool = (style & ~(WS_EX_APPWINDOW | WS_EX_TOOLWINDOW)) | WS_EX_TOOLWINDOW;
  (void)win32::SetWindowLongA(window, GWL_EXSTYLE, tool);
}

// FindWindowExA with a parent searches only its direct children, so this is nullptr when the icon
// view is not directly under Progman.
win32::HWND find_icon_view(win32::HWND progman) {
  return win32::FindWindowExA(progman, nullptr, "SHELLDLL_DefView", nullptr);
}

// Asks "Progman" to create its wallpaper worker and prints the desktop's layers; answers
// "Progman" (nullptr when there is none).
win32::HWND find_desktop_layer() {
  const win32::HWND progman = win32::FindWindowA("Progman", nullptr);
  if (progman != nullptr) {
    // The message goes out twice, with lParam 0 and then 1; each send's outcome is ignored.
    for (win32::LPARAM lparam : {0, 1}) {
      (void)win32::SendMessageTimeoutA(progman, kCreateWorkerMessage, kCreateWorkerParam, lparam,
                                       SMTO_NORMAL, kDesktopMessageTimeoutMs, nullptr);
    }
  }
  win32::HWND worker = nullptr;
  win32::HWND candidate = nullptr;
  // Walks every top-level WorkerW; the last one without a SHELLDLL_DefView child is printed as
  // target_worker_w, HWND(0x0) when there is none.
  while ((candidate = win32::FindWindowExA(nullptr, candidate, "WorkerW", nullptr)) != nullptr) {
    if (win32::FindWindowExA(candidate, nullptr, "SHELLDLL_DefView", nullptr) == nullptr) {
      worker = candidate;
    }
  }
  output::out("桌面层级: target_worker_w=" + handle_text(worker) +
              ", progman=" + handle_text(progman));
  return progman;
}

// A thread that cannot be started stops the process instead of returning, so setup_app never
// continues with a watcher missing.
void start_thread(const SetupEnvironment& environment, std::function<void()> body) {
  if (auto started = environment.start_thread(std::move(body)); !started) {
    fatal_stop("failed to spawn thread", started.error());
  }
}

// The start-up clean-up, with the configuration lock held throughout (the clean-up takes the
// database lock inside it).
void startup_cleanup(host::AppHandle& app, AppState& state) {
  auto config = state.config.lock();
  // With auto_clean_cache off the data folder is not even resolved, so its absence stops the
  // program only when cleaning is on.
  if (!config->auto_clean_cache) return;
  auto folder = app.app_data_dir();
  if (!folder) fatal_stop("无法获取应用数据目录", folder.error());
  auto cleaned = cleanup_cache(*folder, state.database);
  // A failed clean-up is only printed; a successful one that deleted no files prints nothing.
  if (!cleaned) {
    output::out("启动自动清理失败: " + cleaned.error());
  } else if (cleaned->files_deleted > 0) {
    output::out("启动自动清理: 删除 " + std::to_string(cleaned->files_deleted) + " 个文件, 释放 " +
                std::to_string(cleaned->bytes_freed) + " 字节");
  }
}

}  // namespace

// A handle 0x1a2b prints "HWND(0x1a2b)"; 32 bytes hold the prefix and up to 16 hex digits.
std::string handle_text(win32::HWND window) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "HWND(0x%llx)",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)));
  return buffer;
}

// A widget without a native handle is skipped entirely.
void style_widget_window(host::Window& widget, win32::HWND progman) {
  auto handle = widget.hwnd();
  if (!handle) return;
  // GWLP_HWNDPARENT sets the owner rather than the parent, so the widget stays a top-level window
  // owned by Progman.
  if (progman != nullptr) {
    (void)win32::SetWindowLongPtrA(*handle, GWLP_HWNDPARENT,
                                   reinterpret_cast<win32::LONG_PTR>(progman));
  }
  make_tool_window(*handle);
  (void)win32::SetWindowPos(*handle, HWND_BOTTOM, 0, 0, 0, 0, kBehindFlags);
}

void embed_depth_window(host::Window& depth, win32::HWND progman) {
  auto handle = depth.hwnd();
  if (!handle) return;
  const win32::HWND window = *handle;
  // Without Progman nothing is embedded, the window keeps its place and no cell is recorded.
  if (progman == nullptr) {
    output::out("警告: 无可用 Progman，depth 层无法嵌入");
    return;
  }
  output::out("=== depth 诊断 ===");
  output::out("depth HWND: " + handle_text(window));
  output::out("Progman HWND: " + handle_text(progman));
  output::out("--- SetParent 前 Progman 子窗口 ---");
  list_progman_children(progman, window, false);

  // The monitor is asked for while the window is still top-level: SetParent keeps the window's
  // numbers, which then count from "Progman"'s client area, the virtual screen's corner, so with a
  // monitor left of or above the primary the window would seem to stand on that monitor.
  const auto monitor = depth.current_monitor();
  // SetParent answers the previous parent, or nullptr on failure, in which case the last error is
  // printed.
  const win32::HWND previous = win32::SetParent(window, progman);
  output::out("SetParent 返回: " + (previous != nullptr ? "Ok(" + handle_text(previous) + ")"
                                                        : error_text(win32::GetLastError())));

  // Both the optional and the monitor inside it must be present; otherwise the window keeps the
  // numbers it had before SetParent.
  if (monitor && *monitor) (void)move_window_over_monitor(window, **monitor);

  const win32::HWND icon_view = find_icon_view(progman);
  output::out("Progman 内 SHELLDLL_DefView: " + handle_text(icon_view));
  if (icon_view != nullptr) {
    // Inserting after the icon view in Progman's z-order places the depth window directly behind
    // the desktop icons.
    const bool placed = win32::SetWindowPos(window, icon_view, 0, 0, 0, 0, kBehindFlags) != 0;
    output::out("SetWindowPos(after SHELLDLL_DefView) 返回: " +
                (placed ? std::string("Ok(())") : error_text(win32::GetLastError())));
  }
  make_tool_window(window);

  output::out("--- SetParent 后 Progman 子窗口 (Z序从上到下) ---");
  list_progman_children(progman, window, true);
  output::out("=== depth 诊断完成 ===");

  // The depth cell is written only when embedding went ahead; desktop_defview is nullptr when
  // Progman has no direct icon-view child.
  window_cells().depth = window;
  window_cells().desktop_defview = find_icon_view(progman);
}

Result<> setup_app(host::AppHandle& app, const TooltipState& tooltip,
                   const NewsTooltipState& news_tooltip, const SetupEnvironment& environment) {
  // Without AppState nothing else runs, because the scheduler, clean-up and watchers all need it.
  auto state = app.managed_state().try_get<AppState>();
  if (!state) return fail("AppState is not managed");

  bool autostart = false;
  // Any argument equal to "--autostart" counts, wherever it stands in the list.
  for (const auto& argument : app.arguments()) autostart = autostart || argument == "--autostart";
  if (autostart) {
    output::out("开机自启动模式，setting 窗口保持隐藏");
  } else {
    output::out("手动启动模式，显示 setting 窗口");
    show_main_window(app);
  }

  // The tray's error is the only failure returned; every later step either goes on or stops the
  // program.
  if (auto tray = create_tray(app); !tray) return tray;

  // An injected clock replaces the steady clock for the scheduler only.
  runtime::Clock& clock =
      environment.scheduler_clock ? *environment.scheduler_clock : runtime::steady_clock();
  app.spawn(run_scheduler(app, *state, scheduler_routines(app, *state), clock,
                          environment.scheduler_gate));

  // Runs on this thread after the scheduler is spawned, holding the configuration lock throughout.
  startup_cleanup(app, *state);

  const win32::HWND progman = find_desktop_layer();

  // Windows whose label does not start with "widget" are left untouched; "widget-depth" is
  // embedded instead of styled.
  for (const auto& [label, window] : app.windows()) {
    if (label == "widget-depth") {
      embed_depth_window(*window, progman);
    } else if (label.starts_with("widget")) {
      style_widget_window(*window, progman);
      if (label == "widget-news") {
        // The cell is written before the watcher starts; the watcher gets its own copy of the
        // window pointer and the shared tooltip atomics.
        if (auto handle = window->hwnd()) window_cells().news = *handle;
        start_thread(
            environment, [&app, watch = environment.watch_news_hover, window, news_tooltip] {
              watch(app, window, news_tooltip.news_tooltip_open, news_tooltip.news_title_height);
            });
      } else if (label == "widget-controller") {
        if (auto handle = window->hwnd()) window_cells().controller = *handle;
        start_thread(environment, [&app, watch = environment.watch_controller_hover, window,
                                   tooltip] { watch(app, window, tooltip.tooltip_open); });
      }
    }
  }

  // The z-order hook starts after every widget cell above has been written and takes no arguments.
  start_thread(environment, environment.run_zorder_hook);

  // Layout runs only after every widget has been restyled and the depth window embedded.
  app.layout_widgets();

  // Seeding the cell with today's topology gives the watcher a baseline, so only later changes
  // count; it is "" when no window or list could be read.
  auto last_topology = std::make_shared<Guarded<std::string>>(monitor_topology(app));
  start_thread(environment, [&app, watch = environment.watch_display_topology, last_topology] {
    watch(app, last_topology);
  });
  return {};
}

// The default start_thread turns a std::system_error from std::thread into a failure with its
// message; other exceptions pass through.
SetupEnvironment default_setup_environment() {
  SetupEnvironment environment;
  environment.start_thread = [](std::function<void()> body) -> Result<> {
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& error) {
      return fail(error.what());
    }
    return {};
  };
  environment.watch_news_hover = watch_news_hover;
  environment.watch_controller_hover = watch_controller_hover;
  environment.run_zorder_hook = run_zorder_hook;
  environment.watch_display_topology = watch_display_topology;
  return environment;
}

}  // namespace zarivo::shell
