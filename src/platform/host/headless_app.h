#pragma once
// The headless backend: scripted windows and monitors (headless_window.h), no real desktop. It
// records every operation it was asked in one log, the events it was asked to send and the layouts
// it was asked to make, queues main-thread work, and lets tests make the data folder or emitting
// fail.
//
// It runs an application as a desktop backend does (`run_app`): the builder's managed state,
// arguments, runtime, facilities and handlers become the application's, the set-up hook runs on
// the calling thread (the main thread), and then the queued main-thread work runs there until
// `exit` is asked. Tests deliver what a desktop would (page commands, window events, tray events,
// a second start) from any thread; each delivery is queued and runs on the main thread. A test
// that does not run the loop calls `start` and then `run_main_thread_tasks` itself.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/host/app_builder.h"
#include "platform/host/app_handle.h"
#include "platform/host/headless_window.h"

namespace zarivo::host {

struct EmittedEvent {
  std::string event;
  std::string payload_json;
  bool operator==(const EmittedEvent&) const = default;
};

// A page call's reply handle that remembers how it was settled and how often settling was tried.
class RecordingResponder : public Responder {
 public:
  struct Reply {
    bool ok = false;
    std::string value;  // the JSON text, or the rejection text
    bool operator==(const Reply&) const = default;
    // For test failure messages.
    friend void PrintTo(const Reply& reply, std::ostream* out) {
      *out << (reply.ok ? "resolved " : "rejected ") << reply.value;
    }
  };

  void resolve(std::string value_json) override;
  void reject(std::string error) override;

  // The reply, once settled.
  std::optional<Reply> reply() const;
  // Waits up to `limit` for the reply; nothing when it did not come.
  std::optional<Reply> wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // How often resolve or reject was called (1 for a call settled once).
  int settle_calls() const;

 private:
  void settle(Reply reply);

  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;
  std::optional<Reply> reply_;
  int settle_calls_ = 0;
};

class HeadlessApp : public AppHandle {
 public:
  explicit HeadlessApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  Result<> emit(std::string_view event, std::string_view payload_json) override;
  Result<std::filesystem::path> app_data_dir() override;
  void run_on_main_thread(std::function<void()> task) override;
  void layout_widgets() override;
  WindowPtr get_window(std::string_view label) override;
  std::vector<std::pair<std::string, WindowPtr>> windows() override;
  runtime::Executor executor() override;
  void exit(int code) override;
  std::vector<std::string> arguments() override;
  ManagedState& managed_state() override;
  Result<> add_tray_icon(TrayIcon icon) override;

  // ---- The scripted desktop

  // The monitors every window reports.
  HeadlessScreen& screen() { return *screen_; }
  // Every operation of the windows (by label) and of the application ("app"), in order.
  OperationLog& log() { return *log_; }
  // Creates a window and adds it (replacing one with the same label).
  std::shared_ptr<HeadlessWindow> create_window(std::string label,
                                                HeadlessWindowOptions options = {});
  // Adds a window (replacing one with the same label).
  void add_window(WindowPtr window);

  // Tasks spawned through this handle run on `runtime` (kept alive by the caller); without one the
  // handle starts a runtime of its own at the first use.
  void set_runtime(runtime::Runtime* runtime);
  // Tasks spawned through this handle go to `executor` instead (one that nobody runs parks them).
  void set_executor(runtime::Executor executor);
  void set_arguments(std::vector<std::string> arguments);

  // ---- Running an application

  // Adopts the builder (state, arguments, runtime, facilities, handlers) and calls its set-up hook
  // on the calling thread; the hook's error is returned.
  Result<> start(AppBuilder builder);
  // Runs the main-thread work on the calling thread, waiting for more, until `exit` is asked;
  // returns the exit code.
  int run_loop();
  // Runs the queued main-thread tasks (and those they queue) on the calling thread, then returns.
  void run_main_thread_tasks();

  // Deliveries, queued to the main thread:
  // a page call of `command` from the window `window_label`; the reply comes to the responder
  // (a command the handler does not take is answered with the command-not-found error);
  std::shared_ptr<RecordingResponder> invoke(std::string window_label, std::string command,
                                             std::string args_json = "{}");
  // an event of the window `label`: the handler sees it; a close request it does not prevent
  // destroys the window (it leaves `windows`);
  void deliver_window_event(std::string label, WindowEventKind kind);
  // a tray icon event and a tray menu choice, to every tray icon;
  void deliver_tray_icon_event(TrayIconEvent event);
  void deliver_tray_menu_event(std::string menu_id);
  // a second start of the program.
  void deliver_second_instance(std::vector<std::string> arguments, std::string cwd);

  // ---- Reading back

  // The exit code asked for, if any.
  std::optional<int> exit_code() const;
  // The tray icons registered so far.
  std::vector<TrayIcon> tray_icons() const;
  std::shared_ptr<AutostartFacility> autostart() const;
  std::shared_ptr<UpdaterFacility> updater() const;
  std::vector<EmittedEvent> events() const;
  int layout_count() const;

  // Called by every layout_widgets before the builder's layout routine, for tests that check what
  // holds at that moment.
  void set_layout_hook(std::function<void()> hook);
  // nullopt: emitting succeeds; else every emit fails with the text.
  void set_emit_failure(std::optional<std::string> failure);
  // nullopt: tray icons are registered; else registering fails with the text.
  void set_tray_failure(std::optional<std::string> failure);
  // nullopt: the data folder resolves; else it fails with the text.
  void set_data_dir_failure(std::optional<std::string> failure);
  // Called by every app_data_dir, for tests that check what holds at that moment.
  void set_data_dir_hook(std::function<void()> hook);

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::filesystem::path data_dir_;
  std::shared_ptr<HeadlessScreen> screen_ = std::make_shared<HeadlessScreen>();
  std::shared_ptr<OperationLog> log_ = std::make_shared<OperationLog>();
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> main_thread_tasks_;
  std::function<void()> layout_hook_;
  std::function<void()> data_dir_hook_;
  int layout_count_ = 0;
  std::optional<std::string> emit_failure_;
  std::optional<std::string> data_dir_failure_;
  std::optional<std::string> tray_failure_;
  std::vector<std::pair<std::string, WindowPtr>> windows_;
  runtime::Runtime* runtime_ = nullptr;
  std::optional<runtime::Executor> executor_;
  std::unique_ptr<runtime::Runtime> own_runtime_;
  std::vector<std::string> arguments_;
  std::optional<int> exit_code_;
  std::vector<TrayIcon> tray_icons_;
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  // What `start` adopted from the builder.
  std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second_instance_;
  std::shared_ptr<AutostartFacility> autostart_;
  std::shared_ptr<UpdaterFacility> updater_;
  WindowEventHandler on_window_event_;
  CommandHandler on_command_;
  std::function<void(AppHandle&)> layout_routine_;
};

// Runs the application on the calling thread until it exits (see the file's comment): the exit
// code, or the set-up hook's error (a desktop backend would print it and end with status 101).
Result<int> run_app(AppBuilder builder, HeadlessApp& app);

}  // namespace zarivo::host
