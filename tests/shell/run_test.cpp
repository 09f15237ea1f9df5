// The program's start on the headless backend: the data folder, the loaded state, the builder's
// parts, the configuration thread, and the fatal stops.

#include "shell/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "common/files.h"
#include "common/output.h"
#include "fetcher/service.h"
#include "model/config_file.h"
#include "model/items_file.h"
#include "platform/host/headless_app.h"
#include "runtime/clock.h"
#include "shell/autostart.h"
#include "shell/window_cells.h"
#include "shell_fixture.h"
#include "support/capture_output.h"
#include "support/death_test.h"
#include "support/platform_files.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using Reply = host::RecordingResponder::Reply;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A facility that only says what it is.
class NamedAutostart final : public host::AutostartFacility {
 public:
  // Each call reports launch at login as off or succeeds without doing anything, so the program
  // under test gets a facility whose answers never vary.
  Result<bool> is_enabled() override { return false; }
  Result<> enable() override { return {}; }
  Result<> disable() override { return {}; }
};

// Each test drives shell::run with these options: APPDATA points into a fresh temporary folder,
// the scheduler waits on a manual clock, start_thread only counts, and run_app hands over to
// run_headless so commands can be sent while the event loop runs.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    // All three service endpoints are set to one local address before anything starts, so any
    // fetch the program begins stays on this machine.
    set_service_endpoints({"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9"});
    // The caller's APPDATA is saved so the destructor can restore it; a null from getenv means it
    // was unset, and the optional keeps that apart from an empty value.
    const char* previous = std::getenv("APPDATA");
    if (previous) previous_appdata_ = previous;
    ::setenv("APPDATA", appdata_.path().c_str(), 1);
    // window_cells is shared by the whole process, so it is cleared here and in the destructor to
    // keep one test's handles out of the next.
    shell::window_cells().clear();

    // Only the program path, with no autostart argument, so set-up takes the manual-start branch
    // and shows "main".
    options_.arguments = {"zarivo.exe"};
    options_.autostart = std::make_shared<NamedAutostart>();
    // The scheduler waits on clock_, which never moves on its own, so no scheduled work runs
    // during a test.
    options_.setup.scheduler_clock = &clock_;
    options_.runtime = &runtime_;
    // Thread bodies are dropped and only counted, so threads_ tells how far set-up got: four after
    // a full start, none when set-up stops early.
    options_.setup.start_thread = [this](std::function<void()>) -> Result<> {
      ++threads_;
      return {};
    };
    // Tests that only inspect the builder or the context replace this with their own function.
    options_.run_app = [this](host::AppBuilder builder, host::AppContext context) {
      return run_headless(std::move(builder), std::move(context));
    };
  }
  ~RunTest() override {
    // The scheduler sleeps on the clock from the runtime's workers: the clock is closed while
    // the runtime is whole, then the workers stop, and only then do both go.
    clock_.close();
    runtime_.stop();
    // Put APPDATA back as it was, or unset it if it had no value before, so later tests in the
    // process see the original environment.
    if (previous_appdata_) {
      ::setenv("APPDATA", previous_appdata_->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
    shell::window_cells().clear();
  }

  // The headless backend: the configuration's windows, then `script_` on a thread of its own
  // while the event loop runs; the loop ends when the script quits through the tray.
  int run_headless(host::AppBuilder builder, host::AppContext context) {
    context_ = context;
    // The backend keeps its data under the same folder shell::run derives from APPDATA.
    host::HeadlessApp app(data_folder());
    // Windows are made from the configuration before run_app starts, so set-up can find each one
    // by its label with the table's size and visibility.
    for (const auto& window : context.windows) {
      app.create_window(window.label, {{0, 0},
                                       {static_cast<uint32_t>(window.width),
                                        static_cast<uint32_t>(window.height)},
                                       window.visible});
    }
    // app_ points at a local, so it is reset to nullptr once the loop and the script have both
    // ended.
    app_ = &app;
    // run_app blocks on the event loop, so the script needs its own thread; it always ends with
    // the tray's quit event, so the loop also ends when script_ is empty.
    std::thread script([&] {
      if (script_) script_(app);
      app.deliver_tray_menu_event("quit");
    });
    auto status = host::run_app(std::move(builder), app);
    // The script thread holds a reference to the local app, so it is joined before app leaves
    // scope.
    script.join();
    app_ = nullptr;
    // A failed start prints its error and gives 101, the exit code the death tests expect for
    // every fatal stop.
    if (!status) {
      output::err(status.error());
      return 101;
    }
    return *status;
  }

  // The program's data folder under APPDATA, where config.json, items.json and cache.db live in
  // these tests.
  std::filesystem::path data_folder() const { return appdata_.path() / "com.zarivo.app"; }

  testing::PlatformFiles platform_files_;
  testing::TempDir appdata_;
  std::optional<std::string> previous_appdata_;
  runtime::Runtime runtime_{2};
  // After the runtime, so that its sleepers go first.
  runtime::ManualClock clock_;
  shell::RunOptions options_;
  // Body of the script thread; when empty, the loop is told to quit at once.
  std::function<void(host::HeadlessApp&)> script_;
  // A copy of the context run_headless received, kept so the window table can be checked after run
  // returns.
  std::optional<host::AppContext> context_;
  host::HeadlessApp* app_ = nullptr;
  int threads_ = 0;
};

// Non-default values are saved first, so the replies prove the program loaded these files and did
// not fall back to defaults.
TEST_F(RunTest, StartsFromTheFilesAndRunsUntilQuit) {
  std::filesystem::create_directories(data_folder());
  // Files are written with the model's own writers, so they are in the format the loader reads.
  ASSERT_TRUE(save_items_file(testing::news_items(), data_folder()));
  AppConfig saved = default_app_config();
  saved.controller_position = "left";
  saved.update_interval_minutes = 30;
  ASSERT_TRUE(save_config_file([&]() -> Result<ConfigSave> {
    return ConfigSave{saved, data_folder()};
  }));

  std::optional<Reply> config, items, greeting;
  std::vector<std::string> main_after_close, news_after_close, main_after_second_start;
  bool news_gone = false;
  script_ = [&](host::HeadlessApp& app) {
    // invoke returns a pending reply and wait blocks the script thread until the loop answers, so
    // the commands run one after another.
    config = app.invoke("main", "get_config")->wait();
    items = app.invoke("widget-news", "get_all_items")->wait();
    // "Greet" differs from the registered "greet" only in case, and the reply at the end shows the
    // lookup is case-sensitive.
    greeting = app.invoke("main", "Greet", R"({"name":"x"})")->wait();
    // Closing "main" hides it; closing a widget is left to the framework.
    app.deliver_window_event("main", host::WindowEventKind::close_requested);
    app.deliver_window_event("widget-news", host::WindowEventKind::close_requested);
    auto done = app.invoke("main", "greet", R"({"name":"x"})");  // a marker behind the events
    done->wait();
    main_after_close = app.log().calls("main", "hide");
    news_gone = app.get_window("widget-news") == nullptr;
    // A second start shows and focuses "main", whatever its arguments.
    app.log().clear();
    app.deliver_second_instance({"zarivo.exe", "--autostart"}, "C:\\");
    app.invoke("main", "greet", R"({"name":"y"})")->wait();
    // The prefix "s" picks the show and set_focus calls.
    main_after_second_start = app.log().calls("main", "s");
  };
  testing::CaptureOutput captured;
  // run returns run_app's value, here run_headless's status after the script quits through the
  // tray.
  EXPECT_EQ(shell::run(std::move(options_)), 0);

  ASSERT_TRUE(config);
  EXPECT_TRUE(config->ok);
  EXPECT_THAT(config->value, HasSubstr(R"("controller_position":"left")"));
  EXPECT_THAT(config->value, HasSubstr(R"("update_interval_minutes":30)"));
  ASSERT_TRUE(items);
  // The items reply is the saved list, in the same text form write_item_list produces.
  EXPECT_EQ(items->value, write_item_list(testing::news_items()));
  EXPECT_EQ(greeting, (Reply{false, host::command_not_found_text("Greet")}));
  EXPECT_THAT(main_after_close, ElementsAre("hide()"));
  EXPECT_TRUE(news_gone);
  EXPECT_THAT(main_after_second_start, ElementsAre("show()", "set_focus()"));

  EXPECT_THAT(captured.out(), Contains(StartsWith("缓存数据库初始化完成: ")));
  EXPECT_THAT(captured.out(), Contains("手动启动模式，显示 setting 窗口"));
  // The two hover watchers, the z-order hook and the display topology watcher, one count each.
  EXPECT_EQ(threads_, 4);
  // The configuration the backend got: the four windows in the table's order.
  ASSERT_TRUE(context_);
  std::vector<std::string> labels;
  for (const auto& window : context_->windows) labels.push_back(window.label);
  EXPECT_THAT(labels, ElementsAre("main", "widget-news", "widget-controller", "widget-depth"));
}

// run_app is replaced, so no event loop runs; returning 7 shows that run passes run_app's value
// through unchanged.
TEST_F(RunTest, TheBuilderCarriesEveryPart) {
  std::shared_ptr<host::AutostartFacility> autostart = options_.autostart;
  options_.arguments = {"zarivo.exe", "--autostart"};
  options_.run_app = [&](host::AppBuilder builder, host::AppContext) {
    EXPECT_EQ(builder.autostart, autostart);
    EXPECT_NE(builder.updater, nullptr);
    EXPECT_TRUE(builder.on_second_instance);
    EXPECT_TRUE(builder.setup);
    EXPECT_TRUE(builder.on_window_event);
    EXPECT_TRUE(builder.on_command);
    EXPECT_TRUE(builder.layout_routine);
    EXPECT_NE(builder.runtime, nullptr);
    EXPECT_THAT(builder.arguments, ElementsAre("zarivo.exe", "--autostart"));
    // The three values, each once; the tooltip cells start false and 0.
    auto tooltip = builder.state->try_get<TooltipState>();
    auto news = builder.state->try_get<NewsTooltipState>();
    auto state = builder.state->try_get<AppState>();
    EXPECT_TRUE(tooltip && news && state);
    // A second AppState is refused, which shows each type is held only once.
    EXPECT_FALSE(builder.state->manage(std::make_shared<AppState>()));
    EXPECT_FALSE(tooltip->tooltip_open->load());
    EXPECT_EQ(news->news_title_height->load(), 0u);
    // The database cell already holds an opened cache database before run_app is called.
    EXPECT_NE(*state->database.lock(), nullptr);
    return 7;
  };
  testing::CaptureOutput quiet;
  EXPECT_EQ(shell::run(std::move(options_)), 7);
}

// With no autostart given, run makes its own LaunchAtLogin for the running executable, and the
// argument it registers is the one that keeps "main" hidden in set-up.
TEST_F(RunTest, LaunchAtLoginStartsThisExecutableWithTheAutostartArgument) {
  options_.autostart = nullptr;
  options_.run_app = [](host::AppBuilder builder, host::AppContext) {
    auto launch = std::dynamic_pointer_cast<shell::LaunchAtLogin>(builder.autostart);
    EXPECT_NE(launch, nullptr);
    // Return early so the checks below never dereference a null pointer.
    if (!launch) return 1;
    EXPECT_EQ(launch->registration().app_name, "zarivo");
    EXPECT_EQ(launch->registration().app_path, shell::running_executable_path());
    EXPECT_THAT(launch->registration().args, ElementsAre("--autostart"));
    return 0;
  };
  testing::CaptureOutput quiet;
  EXPECT_EQ(shell::run(std::move(options_)), 0);
}

// Files that do not load are kept aside, each with a line on standard error, before the program
// runs on the defaults.
TEST_F(RunTest, DamagedFilesAreKeptAsideAndTheDefaultsUsed) {
  std::filesystem::create_directories(data_folder());
  // Truncated JSON, so items.json cannot be parsed.
  std::ofstream(data_folder() / "items.json") << "[{\"uuid\": ";
  std::ofstream(data_folder() / "config.json") << R"({"wallpaper_switch_interval_minutes": 9})";
  std::optional<Reply> config, items;
  script_ = [&](host::HeadlessApp& app) {
    config = app.invoke("main", "get_config")->wait();
    items = app.invoke("main", "get_all_items")->wait();
  };
  testing::CaptureOutput captured;
  EXPECT_EQ(shell::run(std::move(options_)), 0);
  // The defaults in compact form, which shows that nothing from the damaged config.json reached
  // the state.
  EXPECT_EQ(config, (Reply{true, write_app_config(default_app_config(), JsonStyle::compact)}));
  EXPECT_EQ(items, (Reply{true, "[]"}));
  // Exactly one line per file that was moved aside.
  ASSERT_EQ(captured.err().size(), 2u) << ::testing::PrintToString(captured.err());
  std::map<std::string, std::string> kept;
  // A kept file is named after the original, followed by ".unreadable-" and a suffix; the map keys
  // it by the original name and holds its text, which must equal the damaged content byte for
  // byte.
  for (const auto& entry : std::filesystem::directory_iterator(data_folder())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".unreadable-") != std::string::npos)
      kept[name.substr(0, name.find(".unreadable-"))] = *files::read_file(entry.path());
  }
  EXPECT_EQ(kept, (std::map<std::string, std::string>{
                      {"config.json", R"({"wallpaper_switch_interval_minutes": 9})"},
                      {"items.json", "[{\"uuid\": "}}));
  // config.json is no longer at its old path, so it was renamed, not copied.
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "config.json"));
}

TEST_F(RunTest, AMissingDataFolderIsMadeWithItsParents) {
  ::setenv("APPDATA", (appdata_.path() / "Roaming" / "deeper").c_str(), 1);
  // run_app returns at once, so only the work done before the backend starts is checked.
  options_.run_app = [](host::AppBuilder, host::AppContext) { return 0; };
  testing::CaptureOutput quiet;
  EXPECT_EQ(shell::run(std::move(options_)), 0);
  EXPECT_TRUE(std::filesystem::is_directory(appdata_.path() / "Roaming/deeper/com.zarivo.app"));
  // cache.db in the new folder shows the database was opened after the folder and its parents were
  // made.
  EXPECT_TRUE(std::filesystem::exists(appdata_.path() / "Roaming/deeper/com.zarivo.app/cache.db"));
}

TEST_F(RunTest, ASetUpErrorStopsTheProgram) {
  script_ = nullptr;
  // No script thread here: the set-up error must end run_app by itself.
  options_.run_app = [this](host::AppBuilder builder, host::AppContext context) {
    host::HeadlessApp app(data_folder());
    for (const auto& window : context.windows) app.create_window(window.label);
    // The tray is created first in set-up, so this failure stops set-up before any thread or
    // desktop work.
    app.set_tray_failure("the notification area is not available");
    auto status = host::run_app(std::move(builder), app);
    EXPECT_FALSE(status);
    return status ? *status : 101;
  };
  testing::CaptureOutput quiet;
  EXPECT_EQ(shell::run(std::move(options_)), 101);
  // No thread was started, which matches the order AFailingTrayStopsSetUpBeforeEverythingElse
  // checks.
  EXPECT_EQ(threads_, 0);
}

// The body reads its own thread's stack size through the glibc attribute call, so the size
// measured is the one build_context_on_large_stack gave the thread.
TEST(ContextThreadTest, BuildsOnAnEightMebibyteStack) {
  size_t stack = 0;
  auto context = shell::build_context_on_large_stack([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    // The real configuration is built on that thread, so its result is checked too.
    return host::build_app_context(host::embedded_pages());
  });
  EXPECT_GE(stack, shell::kContextThreadStack);
  // The upper bound is one MiB above the constant, which leaves room for rounding by the thread
  // library but fails on a stack not taken from kContextThreadStack.
  EXPECT_LT(stack, shell::kContextThreadStack + (size_t{1} << 20));
  EXPECT_EQ(context.identity.identifier, "com.zarivo.app");
  EXPECT_EQ(context.windows.size(), 4u);
}

using RunDeathTest = testing::ThreadsafeDeathTest<RunTest>;

// Each death test runs shell::run in a child process and matches exit code 101 and the text
// printed to standard error.
TEST_F(RunDeathTest, WithoutAppdata) {
  ::unsetenv("APPDATA");
  EXPECT_EXIT((void)shell::run(std::move(options_)), ::testing::ExitedWithCode(101),
              "无法获取 APPDATA 环境变量: environment variable not found");
}

TEST_F(RunDeathTest, AppdataThatIsNotUnicode) {
  ::setenv("APPDATA", (appdata_.path().string() + "/\xff\xfe").c_str(), 1);
  EXPECT_EXIT((void)shell::run(std::move(options_)), ::testing::ExitedWithCode(101),
              "无法获取 APPDATA 环境变量: environment variable was not valid unicode");
  // No folder or file named with the rejected bytes may appear, so the check ran before anything
  // was created.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(child_folders())) {
    EXPECT_NE(entry.path().filename(), "\xff\xfe") << entry.path();
  }
}

TEST_F(RunDeathTest, AnEmptyOrRelativeAppdataStopsBeforeAnythingIsWritten) {
  // Such a value would put the data folder into the working folder (the child runs in ours).
  const auto in_working_folder = std::filesystem::current_path() / "com.zarivo.app";
  // If this folder already existed, the final checks would prove nothing.
  ASSERT_FALSE(std::filesystem::exists(in_working_folder));
  // The empty value and the relative value are each rejected with the same message.
  for (const char* value : {"", "Roaming"}) {
    ::setenv("APPDATA", value, 1);
    EXPECT_EXIT((void)shell::run(std::move(options_)), ::testing::ExitedWithCode(101),
                "无法获取 APPDATA 环境变量: environment variable is not an absolute path")
        << value;
  }
  EXPECT_FALSE(std::filesystem::exists(in_working_folder));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "Roaming"));
}

TEST_F(RunDeathTest, AFailedLaunchAtLoginSetUpStopsTheProgram) {
  // With no autostart given, run builds launch at login from executable_path; an empty optional
  // makes that set-up fail, which is fatal.
  options_.autostart = nullptr;
  options_.executable_path = [] { return std::optional<std::string>(); };
  EXPECT_EXIT((void)shell::run(std::move(options_)), ::testing::ExitedWithCode(101),
              "error while running the application: failed to set up launch at login: app_path "
              "shouldn't be None");
}

TEST_F(RunDeathTest, ADataFolderThatCannotBeMade) {
  // A regular file stands where the data folder's parent should be, so the directories cannot be
  // created beneath it.
  std::ofstream(appdata_.path() / "file") << "in the way";
  ::setenv("APPDATA", (appdata_.path() / "file").c_str(), 1);
  EXPECT_EXIT((void)shell::run(std::move(options_)), ::testing::ExitedWithCode(101),
              "无法创建 app_data 目录: ");
}

TEST_F(RunDeathTest, ACacheDatabaseThatCannotBeOpened) {
  // A directory named cache.db keeps the database file from being opened.
  std::filesystem::create_directories(data_folder() / "cache.db");
  EXPECT_EXIT((void)shell::run(std::move(options_)), ::testing::ExitedWithCode(101),
              "缓存数据库初始化失败: 打开缓存数据库失败: ");
}

TEST_F(RunDeathTest, AFailingConfigurationThreadEndsTheProcess) {
  // The exception is not passed on to the caller: the process ends with 101 and prints the
  // exception's text.
  EXPECT_EXIT((void)shell::build_context_on_large_stack(
                  []() -> host::AppContext { throw std::runtime_error("no pages"); }),
              ::testing::ExitedWithCode(101),
              "building the application configuration failed: no pages");
}

}  // namespace
}  // namespace zarivo
