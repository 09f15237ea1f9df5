#include "platform/host/headless_app.h"

namespace zarivo::host {

Result<> HeadlessApp::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  if (emit_failure_) return fail(*emit_failure_);
  events_.push_back({std::string(event), std::string(payload_json)});
  return {};
}

Result<std::filesystem::path> HeadlessApp::app_data_dir() {
  std::lock_guard lock(mutex_);
  if (data_dir_failure_) return fail(*data_dir_failure_);
  return data_dir_;
}

void HeadlessApp::run_on_main_thread(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  main_thread_tasks_.push_back(std::move(task));
}

void HeadlessApp::run_main_thread_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (main_thread_tasks_.empty()) return;
      task = std::move(main_thread_tasks_.front());
      main_thread_tasks_.pop_front();
    }
    task();
  }
}

void HeadlessApp::layout_widgets() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++layout_count_;
    hook = layout_hook_;
  }
  if (hook) hook();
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

void HeadlessApp::set_data_dir_failure(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  data_dir_failure_ = std::move(failure);
}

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

void HeadlessApp::add_window(WindowPtr window) {
  std::lock_guard lock(mutex_);
  for (auto& [name, existing] : windows_) {
    if (name == window->label()) {
      existing = std::move(window);
      return;
    }
  }
  std::string label = window->label();
  windows_.emplace_back(std::move(label), std::move(window));
}

runtime::Executor HeadlessApp::executor() {
  std::lock_guard lock(mutex_);
  if (runtime_) return runtime_->executor();
  if (!own_runtime_) own_runtime_ = std::make_unique<runtime::Runtime>(1);
  return own_runtime_->executor();
}

void HeadlessApp::set_runtime(runtime::Runtime* runtime) {
  std::lock_guard lock(mutex_);
  runtime_ = runtime;
}

void HeadlessApp::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<std::string> HeadlessApp::arguments() {
  std::lock_guard lock(mutex_);
  return arguments_;
}

void HeadlessApp::set_arguments(std::vector<std::string> arguments) {
  std::lock_guard lock(mutex_);
  arguments_ = std::move(arguments);
}

Result<> HeadlessApp::add_tray_icon(TrayIcon icon) {
  std::lock_guard lock(mutex_);
  tray_icons_.push_back(std::move(icon));
  return {};
}

std::vector<TrayIcon> HeadlessApp::tray_icons() const {
  std::lock_guard lock(mutex_);
  return tray_icons_;
}

}  // namespace zarivo::host
