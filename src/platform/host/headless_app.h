#pragma once
// The headless backend: no windows. It records the events it was asked to send and the layouts it
// was asked to make, queues main-thread work until `run_main_thread_tasks`, and lets tests make
// the data folder or emitting fail.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/app_handle.h"

namespace zarivo::host {

struct EmittedEvent {
  std::string event;
  std::string payload_json;
  bool operator==(const EmittedEvent&) const = default;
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
  ManagedState& managed_state() override { return state_; }
  Result<> add_tray_icon(TrayIcon icon) override;

  // Tasks spawned through this handle run on `runtime` (kept alive by the caller); without one the
  // handle starts a runtime of its own at the first use.
  void set_runtime(runtime::Runtime* runtime);
  void set_arguments(std::vector<std::string> arguments);
  // Adds a window (replacing one with the same label).
  void add_window(WindowPtr window);
  // The exit code asked for, if any.
  std::optional<int> exit_code() const;
  // The tray icons registered so far.
  std::vector<TrayIcon> tray_icons() const;

  // Runs the queued main-thread tasks (and those they queue) on the calling thread.
  void run_main_thread_tasks();

  std::vector<EmittedEvent> events() const;
  int layout_count() const;

  // Called by every layout_widgets, for tests that check what holds at that moment.
  void set_layout_hook(std::function<void()> hook);
  // nullopt: emitting succeeds; else every emit fails with the text.
  void set_emit_failure(std::optional<std::string> failure);
  // nullopt: the data folder resolves; else it fails with the text.
  void set_data_dir_failure(std::optional<std::string> failure);

 private:
  mutable std::mutex mutex_;
  std::filesystem::path data_dir_;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> main_thread_tasks_;
  std::function<void()> layout_hook_;
  int layout_count_ = 0;
  std::optional<std::string> emit_failure_;
  std::optional<std::string> data_dir_failure_;
  std::vector<std::pair<std::string, WindowPtr>> windows_;
  runtime::Runtime* runtime_ = nullptr;
  std::unique_ptr<runtime::Runtime> own_runtime_;
  std::vector<std::string> arguments_;
  std::optional<int> exit_code_;
  std::vector<TrayIcon> tray_icons_;
  ManagedState state_;
};

}  // namespace zarivo::host
