#pragma once
// Set-up on the headless backend with the window table's four windows, the desktop model of the
// win32 stand-in, a scheduler on a clock that never moves, and threads that are recorded instead
// of started.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/stand_in.h"
#include "runtime/clock.h"
#include "shell/layout.h"
#include "shell/setup.h"
#include "shell/window_cells.h"
#include "shell_fixture.h"
#include "support/capture_output.h"

namespace zarivo::testing {

class SetupTest : public ShellTest {
 protected:
  SetupTest() {
    shell::window_cells().clear();
    // As the window table makes them: "main" and the depth layer hidden, the widgets shown.
    main_ = app_.create_window("main", {{460, 165}, {1000, 750}, false});
    news_ = app_.create_window("widget-news", {{1240, 600}, {600, 400}, true});
    controller_ = app_.create_window("widget-controller", {{1570, 0}, {350, 1000}, true});
    depth_ = app_.create_window("widget-depth", {{0, 0}, {1920, 1080}, false});

    environment_.scheduler_clock = &clock_;
    environment_.start_thread = [this](std::function<void()> body) -> Result<> {
      std::lock_guard lock(mutex_);
      if (thread_failure_) return fail(*thread_failure_);
      bodies_.push_back(std::move(body));
      return {};
    };
    environment_.watch_news_hover = [this](host::AppHandle&, host::WindowPtr window,
                                           std::shared_ptr<std::atomic<bool>> open,
                                           std::shared_ptr<std::atomic<uint64_t>> height) {
      EXPECT_EQ(open, news_tooltip_->news_tooltip_open);
      EXPECT_EQ(height, news_tooltip_->news_title_height);
      threads_.push_back("news hover " + window->label());
    };
    environment_.watch_controller_hover = [this](host::AppHandle&, host::WindowPtr window,
                                                 std::shared_ptr<std::atomic<bool>> open) {
      EXPECT_EQ(open, tooltip_->tooltip_open);
      threads_.push_back("controller hover " + window->label());
    };
    environment_.run_zorder_hook = [this] { threads_.push_back("z-order hook"); };
    environment_.watch_display_topology = [this](host::AppHandle& app,
                                                 std::shared_ptr<Guarded<std::string>> last) {
      EXPECT_EQ(*last->lock(), shell::monitor_topology(app));
      threads_.push_back("display topology");
    };
  }
  ~SetupTest() override {
    // The scheduler sleeps on the clock from the runtime's workers: the clock is closed while
    // the runtime is whole, then the workers stop, and only then do both go.
    clock_.close();
    runtime_.stop();
    shell::window_cells().clear();
  }

  // Runs set-up as the framework does; the lines it printed are in `output_`.
  Result<> run_setup() {
    host::AppBuilder builder;
    builder.state->manage(tooltip_);
    builder.state->manage(news_tooltip_);
    builder.state->manage(state_);
    builder.arguments = arguments_;
    builder.runtime = &runtime_;
    builder.layout_routine = shell::layout_widgets;
    builder.setup = [this](host::AppHandle& app) {
      return shell::setup_app(app, *tooltip_, *news_tooltip_, environment_);
    };
    win32::stand_in::clear_call_log();
    return app_.start(std::move(builder));
  }

  // The threads set-up started, in order (their recorded bodies run now).
  std::vector<std::string> started_threads() {
    std::vector<std::function<void()>> bodies;
    {
      std::lock_guard lock(mutex_);
      bodies = bodies_;
    }
    threads_.clear();
    for (auto& body : bodies) body();
    return threads_;
  }

  win32::HWND hwnd(const std::shared_ptr<host::HeadlessWindow>& window) {
    auto handle = window->hwnd();
    EXPECT_TRUE(handle);
    return handle ? *handle : nullptr;
  }
  static win32::HWND only_window_of_class(std::string_view name) {
    auto found = win32::stand_in::windows_of_class(name);
    EXPECT_EQ(found.size(), 1u) << name;
    return found.empty() ? nullptr : found.front();
  }
  static std::string h(win32::HWND window) { return shell::handle_text(window); }

  std::vector<std::string> arguments_ = {"C:\\Program Files\\zarivo\\zarivo.exe"};
  shell::SetupEnvironment environment_;
  runtime::ManualClock clock_;
  CaptureOutput output_;
  std::shared_ptr<host::HeadlessWindow> main_, news_, controller_, depth_;
  std::mutex mutex_;
  std::vector<std::function<void()>> bodies_;
  std::optional<std::string> thread_failure_;
  std::vector<std::string> threads_;
};

}  // namespace zarivo::testing
