/*
 * Implements a headless application host for tests. Every AppHandle call is logged to a shared
 * OperationLog under the target "app", and emitted events, tray icons, windows and layout counts
 * are kept so tests can read them back. Test deliveries (invoke, window events, tray events, a
 * second start) become closures on one main-thread queue guarded by mutex_, and run_loop or
 * run_main_thread_tasks runs them on the calling thread. start should come first, because those
 * closures look up the handlers it adopts from the builder. Handlers and hooks are copied out
 * under the lock and called after it is released, so they can call back into the app.
 */
#include "platform/host/headless_app.h"

#include <utility>

namespace zarivo::host {

// ---- RecordingResponder

void RecordingResponder::resolve(std::string value_json) { settle({true, std::move(value_json)}); }

void RecordingResponder::reject(std::string error) { settle({false, std::move(error)}); }

// Only the first resolve or reject sets the reply. Later calls are still counted but change
// nothing, so settle_calls above 1 exposes a double settle. Waiters are notified after the lock
// scope closes, so a woken waiter does not block at once on mutex_.
void RecordingResponder::settle(Reply reply) {
  {
    std::lock_guard lock(mutex_);
    ++settle_calls_;
    if (reply_) return;
    reply_ = std::move(reply);
  }
  settled_.notify_all();
}

std::optional<RecordingResponder::Reply> RecordingResponder::reply() const {
  std::lock_guard lock(mutex_);
  return reply_;
}

std::optional<RecordingResponder::Reply> RecordingResponder::wait(
    std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and a reply that arrived before waiting began. On
  // timeout reply_ is still empty, so nullopt comes back.
  settled_.wait_for(lock, limit, [&] { return reply_.has_value(); });
  return reply_;
}

int RecordingResponder::settle_calls() const {
  std::lock_guard lock(mutex_);
  return settle_calls_;
}

// ---- HeadlessApp: the handle

void HeadlessApp::record(std::string call) { log_->record("app", std::move(call)); }

// The failure is read and the event stored in one locked step, so a concurrent set_emit_failure
// cannot fall between them. On failure nothing is stored and the log line gains the error, e.g.
// "emit(tick, {}) -> error: down".
Result<> HeadlessApp::emit(std::string_view event, std::string_view payload_json) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    failure = emit_failure_;
    if (!failure) events_.push_back({std::string(event), std::string(payload_json)});
  }
  // The log line is built and recorded outside mutex_. The OperationLog takes its own lock.
  std::string call = "emit(" + std::string(event) + ", " + std::string(payload_json) + ")";
  if (failure) {
    record(call + " -> error: " + *failure);
    return fail(*failure);
  }
  record(std::move(call));
  return {};
}

// The hook is copied and run without mutex_ held, so it may call setters such as
// set_data_dir_failure. The failure is read only after the hook, so a hook that sets one makes
// this same call fail.
Result<std::filesystem::path> HeadlessApp::app_data_dir() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = data_dir_hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  if (data_dir_failure_) return fail(*data_dir_failure_);
  return data_dir_;
}

void HeadlessApp::run_on_main_thread(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    main_thread_tasks_.push_back(std::move(task));
  }
  work_.notify_all();
}

// The count rises before the hook runs, so a hook sees the current call counted. The hook always
// runs before the builder's layout routine.
void HeadlessApp::layout_widgets() {
  std::function<void()> hook;
  std::function<void(AppHandle&)> routine;
  {
    std::lock_guard lock(mutex_);
    ++layout_count_;
    hook = layout_hook_;
    routine = layout_routine_;
  }
  record("layout_widgets()");
  if (hook) hook();
  if (routine) routine(*this);
}

// Linear search by label, returning the first match, or nullptr when no window has that label.
WindowPtr HeadlessApp::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (auto& [name, window] : windows_)
    if (name == label) return window;
  return nullptr;
}

std::vector<std::pair<std::string, WindowPtr>> HeadlessApp::windows() {
  std::lock_guard lock(mutex_);
  return windows_;
}

// Priority order: an executor from set_executor, then the borrowed runtime, then a Runtime created
// on first need here and kept in own_runtime_ for later calls.
runtime::Executor HeadlessApp::executor() {
  std::lock_guard lock(mutex_);
  if (executor_) return *executor_;
  if (runtime_) return runtime_->executor();
  if (!own_runtime_) own_runtime_ = std::make_unique<runtime::Runtime>(1);
  return own_runtime_->executor();
}

void HeadlessApp::set_executor(runtime::Executor executor) {
  std::lock_guard lock(mutex_);
  executor_ = std::move(executor);
}

// Waking the work condition lets run_loop see exit_code_ and return, even if tasks are still
// queued.
void HeadlessApp::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  record("exit(" + std::to_string(code) + ")");
  work_.notify_all();
}

std::vector<std::string> HeadlessApp::arguments() {
  std::lock_guard lock(mutex_);
  return arguments_;
}

ManagedState& HeadlessApp::managed_state() {
  std::lock_guard lock(mutex_);
  return *state_;
}

// The text is built before the lock because icon is moved into tray_icons_ below. For example, 3
// menu items and a 16x16 icon log "add_tray_icon(3 menu items, 16x16)".
Result<> HeadlessApp::add_tray_icon(TrayIcon icon) {
  std::string call = "add_tray_icon(" + std::to_string(icon.menu.size()) + " menu items, " +
                     std::to_string(icon.icon_width) + "x" + std::to_string(icon.icon_height) + ")";
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    failure = tray_failure_;
    if (!failure) tray_icons_.push_back(std::move(icon));
  }
  if (failure) {
    record(call + " -> error: " + *failure);
    return fail(*failure);
  }
  record(std::move(call));
  return {};
}

// ---- The scripted desktop

std::shared_ptr<HeadlessWindow> HeadlessApp::create_window(std::string label,
                                                           HeadlessWindowOptions options) {
  auto window =
      std::make_shared<HeadlessWindow>(std::move(label), std::move(options), screen_, log_);
  add_window(window);
  return window;
}

// A window whose label already exists replaces the old one in its slot, so windows() keeps its
// order.
void HeadlessApp::add_window(WindowPtr window) {
  std::lock_guard lock(mutex_);
  for (auto& [name, existing] : windows_) {
    if (name == window->label()) {
      existing = std::move(window);
      return;
    }
  }
  // The label is copied out before window is moved, since the moved-from pointer cannot be read.
  std::string label = window->label();
  windows_.emplace_back(std::move(label), std::move(window));
}

void HeadlessApp::set_runtime(runtime::Runtime* runtime) {
  std::lock_guard lock(mutex_);
  runtime_ = runtime;
}

void HeadlessApp::set_arguments(std::vector<std::string> arguments) {
  std::lock_guard lock(mutex_);
  arguments_ = std::move(arguments);
}

// ---- Running an application

Result<> HeadlessApp::start(AppBuilder builder) {
  std::function<Result<>(AppHandle&)> setup;
  {
    std::lock_guard lock(mutex_);
    // State and runtime are replaced only when the builder supplies them. Every other field is
    // overwritten even when empty, which clears handlers from an earlier start.
    if (builder.state) state_ = std::move(builder.state);
    arguments_ = std::move(builder.arguments);
    if (builder.runtime) runtime_ = builder.runtime;
    on_second_instance_ = std::move(builder.on_second_instance);
    autostart_ = std::move(builder.autostart);
    updater_ = std::move(builder.updater);
    on_window_event_ = std::move(builder.on_window_event);
    on_command_ = std::move(builder.on_command);
    layout_routine_ = std::move(builder.layout_routine);
    setup = std::move(builder.setup);
  }
  record("start()");
  // Setup runs on the calling thread without mutex_ held, and its error becomes start's result.
  if (setup) return setup(*this);
  return {};
}

int HeadlessApp::run_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // A pending exit wins over queued tasks. Once exit is asked, remaining tasks are left in the
      // queue.
      work_.wait(lock, [&] { return exit_code_.has_value() || !main_thread_tasks_.empty(); });
      if (exit_code_) return *exit_code_;
      task = std::move(main_thread_tasks_.front());
      main_thread_tasks_.pop_front();
    }
    // The task runs unlocked so it can queue more work or call any locking method.
    task();
  }
}

void HeadlessApp::run_main_thread_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      // Tasks queued by a running task are picked up in this same call. The function returns only
      // when the queue is empty.
      if (main_thread_tasks_.empty()) return;
      task = std::move(main_thread_tasks_.front());
      main_thread_tasks_.pop_front();
    }
    task();
  }
}

std::shared_ptr<RecordingResponder> HeadlessApp::invoke(std::string window_label,
                                                        std::string command,
                                                        std::string args_json) {
  auto responder = std::make_shared<RecordingResponder>();
  Invocation invocation{std::move(window_label), std::move(command), std::move(args_json),
                        responder};
  // The handler is looked up when the task runs, not when invoke is called, so a start made before
  // the queue drains still counts. With no handler, the responder is rejected with
  // command_not_found_text.
  run_on_main_thread([this, invocation = std::move(invocation)]() mutable {
    CommandHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = on_command_;
    }
    record("invoke(" + invocation.command + ", " + invocation.args_json + ")");
    if (handler) {
      handler(*this, std::move(invocation));
    } else {
      invocation.responder->reject(command_not_found_text(invocation.command));
    }
  });
  return responder;
}

void HeadlessApp::deliver_window_event(std::string label, WindowEventKind kind) {
  // The label is resolved on the main thread. If no window has it by then, the event is dropped
  // and the handler is not called.
  run_on_main_thread([this, label = std::move(label), kind] {
    WindowPtr window = get_window(label);
    if (!window) return;
    WindowEventHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = on_window_event_;
    }
    WindowEvent event{kind};
    if (handler) handler(*window, event);
    // Only close_requested can destroy a window, and only when the handler left prevent_close
    // unset. The window is then erased from windows_ and the outcome is logged under the window's
    // label.
    if (kind != WindowEventKind::close_requested) return;
    if (event.prevent_close) {
      log_->record(label, "close_requested() -> prevented");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      std::erase_if(windows_, [&](const auto& entry) { return entry.first == label; });
    }
    log_->record(label, "close_requested() -> destroyed");
  });
}

void HeadlessApp::deliver_tray_icon_event(TrayIconEvent event) {
  run_on_main_thread([this, event = std::move(event)] {
    // tray_icons() returns a copy made under the lock, so callbacks may register icons. An icon
    // added during this loop does not receive this event.
    for (const auto& icon : tray_icons()) {
      if (icon.on_icon_event) icon.on_icon_event(*this, event);
    }
  });
}

void HeadlessApp::deliver_tray_menu_event(std::string menu_id) {
  run_on_main_thread([this, menu_id = std::move(menu_id)] {
    for (const auto& icon : tray_icons()) {
      if (icon.on_menu_event) icon.on_menu_event(*this, menu_id);
    }
  });
}

void HeadlessApp::deliver_second_instance(std::vector<std::string> arguments, std::string cwd) {
  run_on_main_thread([this, arguments = std::move(arguments), cwd = std::move(cwd)]() mutable {
    std::function<void(AppHandle&, std::vector<std::string>, std::string)> callback;
    {
      std::lock_guard lock(mutex_);
      callback = on_second_instance_;
    }
    if (callback) callback(*this, std::move(arguments), std::move(cwd));
  });
}

Result<int> run_app(AppBuilder builder, HeadlessApp& app) {
  // A failed start returns its error without running the loop.
  if (auto started = app.start(std::move(builder)); !started) return fail(started.error());
  return app.run_loop();
}

// ---- Reading back

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<TrayIcon> HeadlessApp::tray_icons() const {
  std::lock_guard lock(mutex_);
  return tray_icons_;
}

std::shared_ptr<AutostartFacility> HeadlessApp::autostart() const {
  std::lock_guard lock(mutex_);
  return autostart_;
}

std::shared_ptr<UpdaterFacility> HeadlessApp::updater() const {
  std::lock_guard lock(mutex_);
  return updater_;
}

std::vector<EmittedEvent> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

int HeadlessApp::layout_count() const {
  std::lock_guard lock(mutex_);
  return layout_count_;
}

void HeadlessApp::set_layout_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  layout_hook_ = std::move(hook);
}

void HeadlessApp::set_emit_failure(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  emit_failure_ = std::move(failure);
}

void HeadlessApp::set_tray_failure(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  tray_failure_ = std::move(failure);
}

void HeadlessApp::set_data_dir_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  data_dir_hook_ = std::move(hook);
}

void HeadlessApp::set_data_dir_failure(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  data_dir_failure_ = std::move(failure);
}

}  // namespace zarivo::host
