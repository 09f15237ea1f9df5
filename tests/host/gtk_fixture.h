#pragma once
// Runs the real GTK backend under a private Xvfb with the real embedded pages. Each test gets its
// own data folder, runtime folder and temporary folder; `run` starts the application on the test's
// thread (the main thread) and hands the running application to a driver on a thread of its own
// once every page has loaded; the application ends when the driver returns.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/host/app_context.h"
#include "platform/host/gtk_app.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace zarivo::testing {

using nlohmann::json;

// Waits (polling) until `done()` holds; false after 60 s.
template <class Predicate>
bool wait_until(Predicate done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The output of a shell command (the X tools).
inline std::string command_output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

// A test client of the bridge's transport in the page: it posts invocations with ids of its own
// (far above the page's) to the "zarivo" message handler, takes their replies out of
// window.__zarivoNative.receive before the page's bridge sees them, and records every event the
// host delivers in window.__events.
inline const std::string kTestClient = R"JS(
const native = window.__zarivoNative;
if (!native.testCalls) {
  const original = native.receive;
  native.testCalls = new Map();
  native.testNext = 1000000;
  window.__events = [];
  window.__channel = [];
  native.receive = (message) => {
    const msg = typeof message === 'string' ? JSON.parse(message) : message;
    if (msg.kind === 'event') window.__events.push({event: msg.event, payload: msg.payload});
    if (msg.kind === 'channel' && native.testCalls.has(msg.id)) window.__channel.push(msg.message);
    if (msg.kind === 'reply' && native.testCalls.has(msg.id)) {
      native.testCalls.get(msg.id)(msg);
      native.testCalls.delete(msg.id);
      return;
    }
    original(message);
  };
}
const invoke = (cmd, args) => new Promise((resolve) => {
  const id = ++native.testNext;
  native.testCalls.set(id, (msg) => resolve(msg.ok ? {ok: true, value: msg.value} : {ok: false, error: msg.error}));
  window.webkit.messageHandlers.zarivo.postMessage(JSON.stringify({kind: 'invoke', id, cmd, args}));
});
)JS";

// Runs `body` as an async function in the page; its result parsed.
inline json page_eval(host::AppHandle& app, std::string_view label, const std::string& body) {
  auto result = host::run_page_function(app, label, kTestClient + body);
  if (!result) return json{{"script_error", result.error()}};
  return json::parse(*result);
}

// Calls `command` through the bridge's transport: {"ok": true, "value": ...} or
// {"ok": false, "error": "..."}.
inline json page_invoke(host::AppHandle& app, std::string_view label, const std::string& command,
                        const json& args = json::object()) {
  return page_eval(app, label,
                   "return await invoke(" + json(command).dump() + ", " + args.dump() + ");");
}

// The events the page has received since the test client was installed.
inline json page_events(host::AppHandle& app, std::string_view label) {
  return page_eval(app, label, "return window.__events;");
}

class GtkHostTest : public ::testing::Test {
 protected:
  // One X server and one set of XDG folders per test process (GTK and WebKit read them once);
  // each test gets a data folder of its own.
  static void SetUpTestSuite() {
    if (x_server_) return;
    x_server_ = new XServer;
    root_ = new TempDir;
    // The folders outlive every test of the process and go when it ends.
    std::atexit([] { delete root_; });
    const auto& root = root_->path();
    for (const char* name : {"runtime", "tmp", "home", "cache", "config", "data"})
      std::filesystem::create_directories(root / name);
    ::chmod((root / "runtime").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }

  void SetUp() override {
    static int count = 0;
    appdata_ = root_->path() / ("appdata-" + std::to_string(++count));
    std::filesystem::create_directories(appdata_);
    ::setenv("APPDATA", appdata_.c_str(), 1);
  }

  std::filesystem::path data_folder() const { return appdata_ / "com.zarivo.app"; }
  static std::filesystem::path temp_folder() { return root_->path() / "tmp"; }
  static std::filesystem::path runtime_folder() { return root_->path() / "runtime"; }

  static host::AppContext context() { return host::build_app_context(host::embedded_pages()); }

  // Runs the application until `driver` returns; its exit status.
  int run(host::AppBuilder builder, std::function<void(host::AppHandle&)> driver,
          host::GtkAppOptions options = {}, host::AppContext app_context = context()) {
    std::thread driving;
    std::atomic<bool> timed_out{false};
    guint watchdog = 0;
    auto setup = std::move(builder.setup);
    builder.setup = [setup, &timed_out, &watchdog](host::AppHandle& app) -> Result<> {
      // A run that never gets going fails loudly instead of hanging.
      struct Watch {
        host::AppHandle* app;
        std::atomic<bool>* timed_out;
      };
      watchdog = g_timeout_add_seconds_full(
          G_PRIORITY_DEFAULT, 180,
          +[](gpointer data) -> gboolean {
            auto* watch = static_cast<Watch*>(data);
            *watch->timed_out = true;
            watch->app->exit(99);
            return G_SOURCE_REMOVE;
          },
          new Watch{&app, &timed_out}, +[](gpointer data) { delete static_cast<Watch*>(data); });
      return setup ? setup(app) : Result<>{};
    };
    auto told = std::move(options.on_pages_loaded);
    options.on_pages_loaded = [&driving, driver, told](host::AppHandle& app) {
      if (told) told(app);
      driving = std::thread([&app, driver] {
        driver(app);
        app.exit(0);
      });
    };
    const int status =
        host::run_gtk_app(std::move(builder), std::move(app_context), std::move(options));
    if (driving.joinable()) driving.join();
    if (watchdog && !timed_out) g_source_remove(watchdog);
    EXPECT_FALSE(timed_out.load()) << "the application did not finish within 180 s";
    return status;
  }

  static inline XServer* x_server_ = nullptr;
  static inline TempDir* root_ = nullptr;
  std::filesystem::path appdata_;
};

}  // namespace zarivo::testing
