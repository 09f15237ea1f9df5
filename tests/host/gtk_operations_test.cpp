// The framework operations the pages call: served ones, refused ones, the URL opener's scheme
// rule, launch at login and the updater with its progress channel.

#include <mutex>

#include "host/gtk_fixture.h"

namespace zarivo::testing {
namespace {

// Autostart facility kept in memory. Enabling succeeds and sets the flag, while disabling always
// fails with a fixed message, so both a served call and a facility error can reach the page.
class FakeAutostart : public host::AutostartFacility {
 public:
  Result<bool> is_enabled() override { return enabled; }
  Result<> enable() override {
    enabled = true;
    return {};
  }
  Result<> disable() override { return fail("注册表写入失败"); }
  // Starts false, so the first autostart.is_enabled from the page answers false; after enable it
  // answers true.
  std::atomic<bool> enabled{false};
};

// Updater whose check returns a fixed update with id 7 as a JSON string. Its install accepts only
// that id and reports a start of 8192 bytes, then two 4096-byte chunks that add up to it, then a
// finish.
class FakeUpdater : public host::UpdaterFacility {
 public:
  runtime::Task<Result<std::string>> check() override {
    co_return std::string(
        R"({"id":7,"version":"0.4.0","body":"修复了新闻组件在多显示器上的位置"})");
  }
  runtime::Task<Result<>> download_and_install(uint32_t id, host::UpdaterChannel channel) override {
    // Any other id fails before the channel is used, so a rejected install sends no progress
    // messages.
    if (id != 7) co_return fail("unknown update " + std::to_string(id));
    channel("Started", std::string(R"({"contentLength":8192})"));
    channel("Progress", std::string(R"({"chunkLength":4096})"));
    channel("Progress", std::string(R"({"chunkLength":4096})"));
    // Finished carries no data, and the page's message for it then has an event key and no data
    // key.
    channel("Finished", std::nullopt);
    co_return Result<>{};
  }
};

// Every listed operation must be refused on both the main window and a widget, with an error that
// is exactly the operation followed by " not allowed". An unknown command gets the same answer as
// a known but refused one.
TEST_F(GtkHostTest, RefusedOperationsNameTheOperation) {
  const int status = run({}, [](host::AppHandle& app) {
    const std::vector<std::string> refused = {"window.set_always_on_top",
                                              "window.set_focus",
                                              "window.set_ignore_cursor_events",
                                              "window.set_decorations",
                                              "opener.open_path",
                                              "process.exit",
                                              "process.restart",
                                              "window.close",
                                              "fs.read_file",
                                              "shell.execute",
                                              "window.set_title",
                                              "app.no_such_thing"};
    for (const auto& label : {"main", "widget-depth"}) {
      for (const auto& operation : refused) {
        // The same args are sent for every operation, and the answer must be the refusal and not
        // an argument error.
        EXPECT_EQ(page_invoke(app, label, operation, {{"value", true}}),
                  (json{{"ok", false}, {"error", operation + " not allowed"}}))
            << label;
      }
    }
    // Nothing of what was refused happened.
    EXPECT_EQ(app.get_window("main")->is_visible(), Result<bool>(false));
    // window.close and process.exit had no effect: the application still has its four windows.
    EXPECT_EQ(app.windows().size(), 4u);
  });
  // Status 0 means the driver returned and the fixture ended the run; the fixture's watchdog would
  // exit with 99.
  EXPECT_EQ(status, 0);
}

// Served operations answer with a value, which is null for setters. Bad arguments come back as
// errors naming the command and the key.
TEST_F(GtkHostTest, WindowOperationsAndVersionAreServed) {
  const int status = run({}, [](host::AppHandle& app) {
    EXPECT_EQ(page_invoke(app, "main", "app.version"), (json{{"ok", true}, {"value", "0.3.7"}}));
    EXPECT_EQ(page_invoke(app, "widget-news", "window.outer_size"),
              (json{{"ok", true}, {"value", {{"width", 600}, {"height", 400}}}}));
    // The move may land after the reply, so the outer position is polled until it reads 140, 90
    // and not read once.
    EXPECT_EQ(page_invoke(app, "widget-news", "window.set_position",
                          {{"x", 140}, {"y", 90}, {"logical", true}}),
              (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(wait_until([&] {
      return page_invoke(app, "widget-news", "window.outer_position") ==
             json{{"ok", true}, {"value", {{"x", 140}, {"y", 90}}}};
    }));
    // A missing required key and a key of the wrong type get different messages: the first names
    // only the key, the second also gives the expected type.
    EXPECT_EQ(
        page_invoke(app, "widget-news", "window.set_position", {{"y", 90}}),
        (json{{"ok", false}, {"error", "command window.set_position missing required key x"}}));
    EXPECT_EQ(
        page_invoke(app, "widget-news", "window.set_size", {{"width", "wide"}, {"height", 3}}),
        (json{{"ok", false},
              {"error", "invalid args `width` for command `window.set_size`: expected a number"}}));
    // The pulse of a dot: drawn for a dot's place, stopped by {}, a place that is not a dot's
    // refused.
    const std::string pulse_error = "invalid args `size` for command `window.set_pulse`: ";
    // A size of 0 is refused as no dot on the page; no colour is given here, and the error is
    // about the size.
    EXPECT_EQ(
        page_invoke(app, "widget-news", "window.set_pulse", {{"x", 9}, {"y", 9}, {"size", 0}}),
        (json{{"ok", false}, {"error", pulse_error + "expected a dot on the page"}}));
    EXPECT_EQ(page_invoke(app, "widget-news", "window.set_pulse",
                          {{"x", 9}, {"y", 9}, {"size", 10}, {"color", "no colour"}}),
              (json{{"ok", false},
                    {"error",
                     "invalid args `color` for command `window.set_pulse`: "
                     "expected a CSS colour"}}));
    // A valid place and colour is accepted. The drawing may follow the reply, so pulse_drawn is
    // polled until it is true.
    EXPECT_EQ(page_invoke(app, "widget-news", "window.set_pulse",
                          {{"x", 90}, {"y", 60}, {"size", 10}, {"color", "rgb(255, 255, 255)"}}),
              (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(
        wait_until([&] { return host::pulse_drawn(app, "widget-news") == Result<bool>(true); }));
    // Stopping has taken effect by the time the reply arrives: pulse_drawn is read once here, not
    // polled.
    EXPECT_EQ(page_invoke(app, "widget-news", "window.set_pulse"),
              (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(host::pulse_drawn(app, "widget-news"), Result<bool>(false));
    // Showing and hiding main are each confirmed by polling is_visible, since the window's state
    // can change after the reply.
    EXPECT_EQ(page_invoke(app, "main", "window.show"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(
        wait_until([&] { return app.get_window("main")->is_visible() == Result<bool>(true); }));
    EXPECT_EQ(page_invoke(app, "main", "window.hide"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(
        wait_until([&] { return app.get_window("main")->is_visible() == Result<bool>(false); }));
    // The page's window moved: the move event reaches that window's page only.
    EXPECT_TRUE(wait_until([&] {
      // Events recorded in the news page since the test client was installed are scanned for a
      // move to the logical position set above.
      const json events = page_events(app, "widget-news");
      for (const auto& event : events)
        if (event["event"] == "zarivo:window-moved" &&
            event["payload"] == json{{"x", 140}, {"y", 90}})
          return true;
      return false;
    }));
    // The controller page must hold no move event at all, not just none with these coordinates.
    for (const auto& event : page_events(app, "widget-controller"))
      EXPECT_NE(event["event"], "zarivo:window-moved");
  });
  EXPECT_EQ(status, 0);
}

// The fake launcher records each address under a mutex, since the driver thread reads the list
// while the application adds to it.
TEST_F(GtkHostTest, OpenerLaunchesWebMailAndTelephoneAddressesOnly) {
  std::mutex mutex;
  std::vector<std::string> launched;
  host::GtkAppOptions options;
  options.launch_uri = [&](const std::string& uri) -> Result<> {
    std::lock_guard lock(mutex);
    launched.push_back(uri);
    return {};
  };
  const int status = run(
      {},
      [&](host::AppHandle& app) {
        // Web, mail and telephone addresses, with hosts, ports, paths and queries, must pass to
        // the launcher unchanged and in this order.
        const std::vector<std::string> admitted = {
            "https://zarivo.app/news?id=42", "http://127.0.0.1:8080/", "mailto:editor@zarivo.app",
            "tel:+86-10-5555-0100"};
        for (const auto& url : admitted)
          EXPECT_EQ(page_invoke(app, "main", "opener.open_url", {{"url", url}}),
                    (json{{"ok", true}, {"value", nullptr}}));
        // Other schemes, a scheme with nothing after it, and addresses holding a line feed,
        // carriage return or NUL are refused, and the error quotes the address as given. The last
        // string is built with a length of 31 so its NUL byte stays in the address instead of
        // ending it.
        for (const std::string& url :
             {std::string("file:///etc/passwd"), std::string("javascript:alert(1)"),
              std::string("ftp://example.org/x"), std::string("zarivo://localhost/index.html"),
              std::string("https:"), std::string("https://zarivo.app/a\nb"),
              std::string("http://zarivo.app/\r\nSet-Cookie: x=1"),
              std::string("https://zarivo.app/\0.evil.example", 31)})
          EXPECT_EQ(page_invoke(app, "main", "opener.open_url", {{"url", url}}),
                    (json{{"ok", false}, {"error", "not allowed to open: " + url}}));
        // A link that opens a new window, clicked past the page's own link hook, reaches the host,
        // which hands it to the opener; the page stays.
        page_eval(app, "widget-news",
                  "window.addEventListener('click', (e) => e.stopImmediatePropagation(), true);"
                  "const a = document.createElement('a'); a.href = 'https://zarivo.app/popup';"
                  "a.target = '_blank'; document.body.appendChild(a); a.click(); return true;");
        // Four admitted addresses plus the popup make five. The popup's launch can come later, so
        // the count is polled.
        EXPECT_TRUE(wait_until([&] {
          std::lock_guard lock(mutex);
          return launched.size() == 5;
        }));
        // Real clicks on such a link (in the topmost window, past its hook too): with Alt held it
        // is not the opener's; a later plain one is. (WebKit under Xvfb does not always report a
        // held Super on a click; the Meta rule is FrameworkAccess.OnlyAPlainLeftClick...'s.)
        page_eval(app, "widget-controller",
                  "window.addEventListener('click', (e) => e.stopImmediatePropagation(), true);"
                  "const a = document.createElement('a'); a.target = '_blank';"
                  "document.body.appendChild(a);"
                  "a.href = 'https://zarivo.app/after';"
                  "a.style = 'position: fixed; left: 0; top: 0; width: 200px; height: 100px;"
                  "           display: block; z-index: 99; background: red';"
                  "return true;");
        // xdotool clicks at 50, 50 in the controller's X window, inside the fixed 200 by 100 link
        // placed at the page's top left.
        const auto controller = host::x11_window_id(app, "widget-controller");
        ASSERT_TRUE(controller);
        const std::string at =
            "xdotool mousemove --window " + std::to_string(*controller) + " 50 50 ";
        // The Alt-held click must not reach the launcher, and the plain click after it must. The
        // final list below shows that only one of the two was launched.
        command_output(at + "keydown alt click 1 keyup alt");
        command_output(at + "click 1");
        EXPECT_TRUE(wait_until([&] {
          std::lock_guard lock(mutex);
          return launched.size() == 6;
        }));
        // After the popup launch, the news page is still on its own document.
        EXPECT_EQ(page_eval(app, "widget-news", "return location.href;"),
                  "zarivo://localhost/news.html");
      },
      options);
  EXPECT_EQ(status, 0);
  std::lock_guard lock(mutex);
  // The exact list, checked after the run, proves the order and that no refused address and no Alt
  // click was launched.
  EXPECT_EQ(launched,
            (std::vector<std::string>{"https://zarivo.app/news?id=42", "http://127.0.0.1:8080/",
                                      "mailto:editor@zarivo.app", "tel:+86-10-5555-0100",
                                      "https://zarivo.app/popup", "https://zarivo.app/after"}));
}

// The fakes go in through the builder, so the page's autostart and updater commands reach them
// instead of the system's.
TEST_F(GtkHostTest, LaunchAtLoginAndUpdaterGoThroughTheirFacilities) {
  auto autostart = std::make_shared<FakeAutostart>();
  host::AppBuilder builder;
  builder.autostart = autostart;
  builder.updater = std::make_shared<FakeUpdater>();
  const int status = run(builder, [&](host::AppHandle& app) {
    EXPECT_EQ(page_invoke(app, "main", "autostart.is_enabled"),
              (json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(page_invoke(app, "main", "autostart.enable"),
              (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(page_invoke(app, "main", "autostart.is_enabled"),
              (json{{"ok", true}, {"value", true}}));
    // The facility's failure reaches the page with its message unchanged.
    EXPECT_EQ(page_invoke(app, "main", "autostart.disable"),
              (json{{"ok", false}, {"error", "注册表写入失败"}}));
    // The JSON string that check returns reaches the page parsed, as an object value.
    EXPECT_EQ(
        page_invoke(app, "main", "updater.check"),
        (json{{"ok", true},
              {"value",
               {{"id", 7}, {"version", "0.4.0"}, {"body", "修复了新闻组件在多显示器上的位置"}}}}));
    // The test client keeps channel messages only for calls whose ids are its own, which is why
    // this call's progress shows up in window.__channel.
    EXPECT_EQ(page_invoke(app, "main", "updater.download_and_install", {{"id", 7}}),
              (json{{"ok", true}, {"value", nullptr}}));
    // The progress messages came before the reply, in order.
    EXPECT_EQ(page_eval(app, "main", "return window.__channel;"),
              (json{{{"event", "Started"}, {"data", {{"contentLength", 8192}}}},
                    {{"event", "Progress"}, {"data", {{"chunkLength", 4096}}}},
                    {{"event", "Progress"}, {"data", {{"chunkLength", 4096}}}},
                    {{"event", "Finished"}}}));
    // An id the updater rejects fails inside the facility, and its message is passed through.
    EXPECT_EQ(page_invoke(app, "main", "updater.download_and_install", {{"id", 8}}),
              (json{{"ok", false}, {"error", "unknown update 8"}}));
    // -1 is not a u32, so it is refused while the args are parsed, with the generic argument error
    // and not the updater's own.
    EXPECT_EQ(
        page_invoke(app, "main", "updater.download_and_install", {{"id", -1}}),
        (json{{"ok", false},
              {"error",
               "invalid args `id` for command `updater.download_and_install`: expected a u32"}}));
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zarivo::testing
