// Every embedded page loads in a real WebKitGTK window through the page scheme, and the bridge
// carries commands and events.

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "common/allocator.h"
#include "host/gtk_fixture.h"
#include "platform/host/gtk_host.h"
#include "platform/host/gtk_window.h"
#include "platform/host/page_delivery.h"
#include "support/capture_output.h"

namespace zarivo::testing {
namespace {

const std::vector<std::string> kLabels = {"main", "widget-news", "widget-controller",
                                          "widget-depth"};

// Answers "echo" with its arguments, rejects "fail" with a Chinese text, and knows nothing else.
host::AppBuilder echo_builder(std::vector<std::string>* calls = nullptr,
                              std::mutex* mutex = nullptr) {
  host::AppBuilder builder;
  builder.on_command = [calls, mutex](host::AppHandle&, host::Invocation call) {
    if (calls) {
      std::lock_guard lock(*mutex);
      calls->push_back(call.window_label + ":" + call.command);
    }
    if (call.command == "echo") return call.responder->resolve(call.args_json);
    if (call.command == "fail") return call.responder->reject("数据库未初始化");
    if (call.command == "later") {
      // Settled from another thread, twice: the page sees the first answer only.
      std::thread([responder = call.responder] {
        responder->resolve("\"first\"");
        responder->resolve("\"second\"");
      }).detach();
      return;
    }
    call.responder->reject(host::command_not_found_text(call.command));
  };
  return builder;
}

// The web processes below this process (the kernel keeps 15 bytes of a process name).
std::set<pid_t> web_processes() {
  std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid -> parent, name
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size())
      continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    table[std::stoi(name)] = {parent, text.substr(open + 1, close - open - 1)};
  }
  std::set<pid_t> found;
  for (const auto& [pid, entry] : table) {
    if (entry.second != "WebKitWebProces") continue;
    for (pid_t up = entry.first; up > 1 && table.count(up); up = table[up].first) {
      if (up == ::getpid()) {
        found.insert(pid);
        break;
      }
    }
  }
  return found;
}

TEST_F(GtkHostTest, EveryPageLoadsFromTheEmbeddedTable) {
  const int status = run(echo_builder(), [](host::AppHandle& app) {
    for (const auto& label : kLabels) {
      EXPECT_TRUE(wait_until(
          [&] { return page_eval(app, label, "return document.readyState;") == "complete"; }));
      const json page =
          page_eval(app, label,
                    "return {url: location.href,"
                    " secure: window.isSecureContext, scripts: document.scripts.length,"
                    " body: document.body.innerHTML.length};");
      SCOPED_TRACE(label + ": " + page.dump());
      EXPECT_TRUE(page["url"].get<std::string>().starts_with("zarivo://localhost/"));
      EXPECT_EQ(page["secure"], true);
      EXPECT_GT(page["scripts"].get<int>(), 0);
    }
    // The style sheet reached the main page decompressed.
    const json styled = page_eval(app, "main", "return document.styleSheets[0].cssRules.length;");
    EXPECT_GT(styled.get<int>(), 10);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(GtkHostTest, CommandsAreAnsweredAndRejectedFromEveryWindow) {
  std::vector<std::string> calls;
  std::mutex mutex;
  const int status = run(echo_builder(&calls, &mutex), [](host::AppHandle& app) {
    for (const auto& label : kLabels) {
      SCOPED_TRACE(label);
      const json args = {
          {"title", "国际油价连续三日下跌，市场担忧全球经济放缓的阴影再度笼罩亚洲股市"},
          {"count", 12}};
      EXPECT_EQ(page_invoke(app, label, "echo", args), (json{{"ok", true}, {"value", args}}));
      EXPECT_EQ(page_invoke(app, label, "fail"),
                (json{{"ok", false}, {"error", "数据库未初始化"}}));
      EXPECT_EQ(page_invoke(app, label, "no_such_command"),
                (json{{"ok", false}, {"error", "command no_such_command not found"}}));
      EXPECT_EQ(page_invoke(app, label, "later"), (json{{"ok", true}, {"value", "first"}}));
    }
  });
  EXPECT_EQ(status, 0);
  std::lock_guard lock(mutex);
  // The pages' own start-up calls come in beside the test's.
  for (const auto& label : kLabels)
    for (const char* command : {"echo", "fail", "no_such_command", "later"})
      EXPECT_EQ(std::count(calls.begin(), calls.end(), label + ":" + command), 1)
          << label << command;
}

TEST_F(GtkHostTest, ADeeplyNestedMessageIsRefusedAndThePagesGoOn) {
  const int status = run(echo_builder(), [](host::AppHandle& app) {
    const json refused = page_eval(
        app, "main",
        "const deep = '['.repeat(100000) + ']'.repeat(100000);"
        "return await new Promise((resolve) => {"
        "  const id = ++native.testNext;"
        "  native.testCalls.set(id, (msg) => resolve({ok: msg.ok, error: msg.error}));"
        "  window.webkit.messageHandlers.zarivo.postMessage("
        "      `{\"kind\":\"invoke\",\"id\":${id},\"cmd\":\"echo\",\"args\":{\"a\":${deep}}}`);"
        "});");
    EXPECT_EQ(refused, (json{{"ok", false},
                             {"error",
                              "invalid args `args` for command `echo`: nested deeper than 128 "
                              "levels"}}));
    const json shallow = json::parse(R"({"a": [[1, "国际新闻"]]})");
    EXPECT_EQ(page_invoke(app, "main", "echo", shallow), (json{{"ok", true}, {"value", shallow}}));
  });
  EXPECT_EQ(status, 0);
}

TEST_F(GtkHostTest, OversizedAndMalformedMessagesWithAnIdAreAnswered) {
  std::vector<std::string> calls;
  std::mutex mutex;
  const int status = run(echo_builder(&calls, &mutex), [](host::AppHandle& app) {
    // Each message is posted as it is; an answer that does not come within a minute says so.
    const json answers =
        page_eval(app, "main",
                  "const call = (make) => new Promise((resolve) => {"
                  "  const id = ++native.testNext;"
                  "  native.testCalls.set(id, (msg) => resolve({ok: msg.ok, error: msg.error}));"
                  "  window.webkit.messageHandlers.zarivo.postMessage(make(id));"
                  "  setTimeout(() => resolve({unanswered: make(id).slice(0, 80)}), 60000);"
                  "});"
                  "const title = '国际新闻头条'.repeat(400 * 1024);"  // 7.2 MB as UTF-8
                  "return ["
                  "  await call((id) => `{\"kind\":\"invoke\",\"id\":${id},\"cmd\":\"echo\","
                  "                      \"args\":{\"title\":\"${title}\"}}`),"
                  "  await call((id) => `{\"kind\":\"invoke\",\"id\":${id},\"cmd\":\"\"}`),"
                  "  await call((id) => `{\"kind\":\"invoke\",\"id\":${id},\"cmd\":\"echo\","
                  "                      \"args\":[1]}`),"
                  // Broken messages: cut short after the id, bytes after the object, and the id
                  // past the first 64 KiB of an oversized message and of a broken one.
                  "  await call((id) => `{\"kind\":\"invoke\",\"id\":${id},\"cmd\":\"ec`),"
                  "  await call((id) => `{\"kind\":\"invoke\",\"id\":${id},\"cmd\":\"echo\","
                  "                      \"args\":{}}尾巴`),"
                  "  await call((id) => `{\"kind\":\"invoke\",\"cmd\":\"echo\","
                  "                      \"args\":{\"title\":\"${title}\"},\"id\":${id}}`),"
                  "  await call((id) => `{\"kind\":\"invoke\","
                  "                      \"args\":{\"title\":\"${title.slice(0, 40000)}\"},"
                  "                      \"id\":${id},\"cmd\":\"echo`),"
                  "];");
    EXPECT_EQ(answers, json::parse(R"([
      {"ok": false,
       "error": "invalid args `args` for command `echo`: the message is larger than 4 MiB"},
      {"ok": false, "error": "bridge message has no command"},
      {"ok": false, "error": "invalid args `args` for command `echo`: expected an object"},
      {"ok": false, "error": "bridge message is not valid JSON"},
      {"ok": false, "error": "bridge message is not valid JSON"},
      {"ok": false,
       "error": "invalid args `args` for command `echo`: the message is larger than 4 MiB"},
      {"ok": false, "error": "bridge message is not valid JSON"}
    ])"));
    EXPECT_EQ(page_invoke(app, "main", "echo", {{"t", "后来"}}),
              (json{{"ok", true}, {"value", {{"t", "后来"}}}}));
  });
  EXPECT_EQ(status, 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::ranges::count(calls, "main:echo"), 1) << "only the proper call ran";
}

// A reply the page does not take (its receiver fails here) is said on standard error, by its
// kind and id only.
TEST_F(GtkHostTest, AReplyThePageCannotTakeIsReported) {
  testing::CaptureOutput output;
  const int status = run(echo_builder(), [&](host::AppHandle& app) {
    ASSERT_EQ(page_eval(app, "main",
                        "window.__zarivoNative.receive = () => { throw new Error('接收失败'); };"
                        "window.webkit.messageHandlers.zarivo.postMessage(JSON.stringify("
                        "    {kind: 'invoke', id: 4242, cmd: 'echo', args: {secret: '令牌'}}));"
                        "return true;"),
              true);
    const auto reported = [&] {
      for (const auto& line : output.err())
        if (line.starts_with(R"(bridge: {"kind":"reply","id":4242 was not delivered to )"))
          return line;
      return std::string();
    };
    ASSERT_TRUE(wait_until([&] { return !reported().empty(); }))
        << ::testing::PrintToString(output.err());
    EXPECT_NE(reported().find("zarivo://localhost/"), std::string::npos) << reported();
    EXPECT_EQ(reported().find("令牌"), std::string::npos) << reported();
  });
  EXPECT_EQ(status, 0);
}

TEST_F(GtkHostTest, EventsReachEveryWindowOrOne) {
  const int status = run(echo_builder(), [](host::AppHandle& app) {
    for (const auto& label : kLabels) ASSERT_EQ(page_events(app, label), json::array());
    ASSERT_TRUE(app.emit("data-updated", "\"refresh\""));
    ASSERT_TRUE(app.get_window("widget-news")->emit("about-content-updated", R"("新闻.md")"));
    const json to_all = {{"event", "data-updated"}, {"payload", "refresh"}};
    const json to_one = {{"event", "about-content-updated"}, {"payload", "新闻.md"}};
    for (const auto& label : kLabels) {
      SCOPED_TRACE(label);
      const json expected = label == "widget-news" ? json{to_all, to_one} : json{to_all};
      EXPECT_TRUE(wait_until([&] { return page_events(app, label) == expected; }))
          << page_events(app, label);
    }
    EXPECT_FALSE(app.emit("data-updated", "not json"));
  });
  EXPECT_EQ(status, 0);
}

// Replies and events reach the page as JSON texts handed to its one receiver, and every text (a
// 60 KB list of long Chinese titles here) is released by the host once the page has taken it.
TEST_F(GtkHostTest, MessagesReachThePageAsTextsAndAreReleasedOnceTaken) {
  const int status = run(echo_builder(), [](host::AppHandle& app) {
    ASSERT_EQ(
        page_eval(
            app, "main",
            "const take = window.__zarivoNative.receive;"
            "window.__kinds = new Set();"
            "window.__zarivoNative.receive = (m) => { window.__kinds.add(typeof m); take(m); };"
            "return true;"),
        true);
    json titles = json::array();
    for (int i = 0; titles.dump().size() < 60000; ++i)
      titles.push_back("第" + std::to_string(i) +
                       "条：国际新闻记者在联合国大会现场报道气候变化谈判的最新进展与各方立场");
    const std::string payload = titles.dump();
    constexpr int kEvents = 40;
    for (int i = 0; i < kEvents; ++i)
      ASSERT_TRUE(app.get_window("main")->emit("data-updated", payload));
    EXPECT_EQ(page_invoke(app, "main", "echo", {{"titles", titles}}),
              (json{{"ok", true}, {"value", {{"titles", titles}}}}));
    EXPECT_TRUE(wait_until(
        [&] { return page_eval(app, "main", "return window.__events.length;") == kEvents; }));
    EXPECT_EQ(page_eval(app, "main",
                        "return window.__events.every((e) => e.payload.length === " +
                            std::to_string(titles.size()) + ");"),
              true);
    EXPECT_EQ(page_eval(app, "main", "return [...window.__kinds];"), json::array({"string"}));
    EXPECT_TRUE(wait_until([] { return host::messages_held() == 0; }))
        << host::messages_held() << " message texts are still held";
  });
  EXPECT_EQ(status, 0);
}

// With the main window shown and focused, as a user leaves it, the pages' shared heap is still
// collected, again and again: what a page drops (a trickle far below what would make the engine
// collect for its allocations alone) is finalized in one round of collection after another. Held
// back for the idle time after rendering, the heap was collected about once a minute here.
TEST_F(GtkHostTest, WhatPagesDropIsCollectedWhileTheMainWindowHasTheFocus) {
  const int status = run(echo_builder(), [](host::AppHandle& app) {
    ASSERT_TRUE(app.get_window("main")->set_focus());
    ASSERT_TRUE(wait_until([&] {
      return page_eval(app, "main",
                       "return document.visibilityState === 'visible' && document.hasFocus();") ==
             true;
    })) << "the main page is not shown in the focused window";
    // A round is a batch of finalizations half a second or more after the one before.
    ASSERT_EQ(page_eval(app, "main",
                        "window.__rounds = 0;"
                        "let last = -Infinity;"
                        "const registry = new FinalizationRegistry(() => {"
                        "  if (performance.now() - last > 500) window.__rounds++;"
                        "  last = performance.now();"
                        "});"
                        "setInterval(() => {"
                        "  const dropped = Array.from({length: 200}, (_, i) => ({第: i, 标题: "
                        "'国际新闻记者在联合国大会现场报道气候变化谈判的最新进展' + i}));"
                        "  registry.register(dropped, 0);"
                        "}, 500);"
                        "return true;"),
              true);
    EXPECT_TRUE(wait_until([&] {
      return page_eval(app, "main", "return window.__rounds >= 3;") == true;
    })) << page_eval(app, "main", "return window.__rounds;")
        << " rounds of collection within 60 s";
    EXPECT_EQ(page_eval(app, "main", "return document.hasFocus();"), true);
  });
  EXPECT_EQ(status, 0);
}

// The shared web process keeps to the program's few malloc arenas: glibc reads the limit from the
// environment the process started with.
TEST_F(GtkHostTest, TheWebProcessStartsWithTheArenaLimit) {
  ASSERT_EQ(::unsetenv("MALLOC_ARENA_MAX"), 0);
  const int status = run(echo_builder(), [](host::AppHandle& app) {
    ASSERT_TRUE(wait_until(
        [&] { return page_eval(app, "main", "return document.readyState;") == "complete"; }));
    const auto found = web_processes();
    ASSERT_EQ(found.size(), 1u);
    std::ifstream file("/proc/" + std::to_string(*found.begin()) + "/environ");
    std::vector<std::string> limits;
    for (std::string entry; std::getline(file, entry, '\0');)
      if (entry.starts_with("MALLOC_ARENA_MAX=")) limits.push_back(entry);
    EXPECT_EQ(limits,
              std::vector<std::string>{"MALLOC_ARENA_MAX=" + std::to_string(allocator::kArenas)});
  });
  EXPECT_EQ(status, 0);
}

// When the shared web process ends (a crash), every page is loaded again, into one new shared
// process, and the bridge serves each of them.
TEST_F(GtkHostTest, AfterTheWebProcessEndsThePagesShareOneNewProcess) {
  const int status = run(echo_builder(), [](host::AppHandle& app) {
    const auto before = web_processes();
    ASSERT_EQ(before.size(), 1u);
    for (const auto& label : kLabels)
      ASSERT_EQ(page_eval(app, label, "return window.__crashed = 1;"), 1);
    ASSERT_EQ(::kill(*before.begin(), SIGKILL), 0);
    for (const auto& label : kLabels) {
      SCOPED_TRACE(label);
      // A page loaded anew has lost what the test set in the one before.
      EXPECT_TRUE(wait_until([&] {
        return page_eval(app, label,
                         "return document.readyState === 'complete' && window.__crashed === "
                         "undefined;") == true;
      }));
      EXPECT_TRUE(wait_until([&] {
        return page_invoke(app, label, "echo", {{"标题", "国际新闻"}}) ==
               json{{"ok", true}, {"value", {{"标题", "国际新闻"}}}};
      }));
    }
    const auto after = web_processes();
    EXPECT_EQ(after.size(), 1u) << after.size() << " web processes";
    EXPECT_FALSE(after.count(*before.begin()));
  });
  EXPECT_EQ(status, 0);
}

// A web process that ends before any page has been shown in it (the set-up ends it, before the
// first navigation commits): every page is still loaded, so the pages-loaded hook runs.
TEST_F(GtkHostTest, AWebProcessEndedBeforeThePagesCommitStillLoadsThemAll) {
  host::AppBuilder builder = echo_builder();
  builder.setup = [](host::AppHandle& app) -> Result<> {
    auto* gtk = dynamic_cast<host::GtkHost*>(&app);
    if (!gtk) return fail("not a GTK application");
    const auto main = gtk->find_window("main");
    if (!main || webkit_web_view_get_uri(main->web_view().webkit()) == nullptr)
      return fail("the main view has no page on its way");
    webkit_web_view_terminate_web_process(main->web_view().webkit());
    return {};
  };
  const int status = run(std::move(builder), [](host::AppHandle& app) {
    for (const auto& label : kLabels) {
      SCOPED_TRACE(label);
      EXPECT_EQ(page_eval(app, label, "return document.readyState;"), "complete");
      EXPECT_EQ(page_invoke(app, label, "echo", {{"标题", "国际新闻"}}),
                (json{{"ok", true}, {"value", {{"标题", "国际新闻"}}}}));
    }
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zarivo::testing
