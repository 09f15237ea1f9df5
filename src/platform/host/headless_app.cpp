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

}  // namespace zarivo::host
