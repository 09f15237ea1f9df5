// A second program on the GTK backend for the single-instance tests: once its pages have loaded it
// prints each message window shown ("message <type> <title>: <text>") and "ready", "second
// <arguments as JSON> <working directory>" for every later start and "loop end <status>" when its
// event loop has ended. Started with "--tray" it shows a tray icon whose "quit" ends it.
//
// Copied into an installation's version folder (<root>/<version>/zarivo) it is a version of the
// program for the hand-over tests: it prints "started <version> <pid>" first and its version after
// "ready" and "second", ends an unfinished hand-over at its start ("recovered <line>", and the
// warning window), and reports to the version that started it once its pages have loaded, as the
// program does. The file "behaviour" beside it changes that: "hang" never reports ("hanging"),
// "crash [<ms>]" aborts once the pages have loaded ("crashing", then that much later), "delay <ms>"
// reports that much later. "--hand-over-to <version>
// [--limit-ms <ms>]" hands over to that installed version once the pages have loaded ("let go",
// then "handed over" and the end, or "hand-over failed: <why>").

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/files.h"
#include "installer/successor.h"
#include "platform/host/app_context.h"
#include "platform/host/gtk_app.h"
#include "platform/host/single_instance.h"

namespace {

namespace fs = std::filesystem;
using namespace zarivo;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct HandOverTo {
  std::string version;
  std::chrono::milliseconds limit = installer::kSuccessorStartLimit;
};

// Takes "--hand-over-to <version> [--limit-ms <ms>]" out of `arguments`.
std::optional<HandOverTo> take_hand_over_options(std::vector<std::string>& arguments) {
  std::optional<HandOverTo> wanted;
  for (size_t k = 1; k + 1 < arguments.size();) {
    if (arguments[k] == "--hand-over-to") {
      if (!wanted) wanted.emplace();
      wanted->version = arguments[k + 1];
    } else if (arguments[k] == "--limit-ms") {
      if (!wanted) wanted.emplace();
      wanted->limit = std::chrono::milliseconds(std::stol(arguments[k + 1]));
    } else {
      ++k;
      continue;
    }
    arguments.erase(arguments.begin() + static_cast<long>(k),
                    arguments.begin() + static_cast<long>(k) + 2);
  }
  return wanted;
}

// Each message window shown: "message <type> <title>: <text>".
void say_message_windows() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* each = windows; each; each = each->next) {
    if (!GTK_IS_MESSAGE_DIALOG(each->data)) continue;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    gchar* text = nullptr;
    g_object_get(each->data, "message-type", &type, "text", &text, nullptr);
    say(std::string("message ") + (type == GTK_MESSAGE_WARNING ? "warning " : "other ") +
        gtk_window_get_title(GTK_WINDOW(each->data)) + ": " + (text ? text : ""));
    g_free(text);
  }
  g_list_free(windows);
}

void hand_over(const fs::path& self, const HandOverTo& to, std::vector<std::string> arguments) {
  const auto installation = installer::find_installation(self);
  if (!installation) return say("hand-over failed: " + installation.error());
  installer::Predecessor predecessor{
      []() -> std::optional<installer::GuardDescriptors> {
        const auto guard = host::let_go_for_successor();
        say("let go");
        if (!guard) return std::nullopt;
        return installer::GuardDescriptors{guard->lock, guard->listener};
      },
      host::take_back_from_successor};
  const fs::path program = installation->root / to.version / "zarivo";
  auto done = installer::HandOver::hand_over(*installation, to.version, program, arguments,
                                             predecessor, to.limit);
  if (!done) return say("hand-over failed: " + done.error());
  say("handed over");
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zarivo::host;
  auto started_by = std::make_shared<installer::HandOver>(installer::HandOver::from_environment());
  const fs::path self = installer::running_program();
  const bool installed = fs::is_symlink(self.parent_path().parent_path() / "current");
  const std::string version = installed ? " " + self.parent_path().filename().string() : "";
  const std::string behaviour =
      installed ? files::read_file(self.parent_path() / "behaviour").value_or("") : "";
  if (installed) say("started" + version + " " + std::to_string(::getpid()));
  std::string warning;
  if (!started_by->is_successor()) {
    if (auto recovered = installer::recover_unfinished_hand_over(self)) {
      say("recovered " + recovered->line);
      warning = recovered->warning;
    }
  }

  AppBuilder builder;
  builder.arguments.assign(argv, argv + argc);
  const auto hand_over_to = take_hand_over_options(builder.arguments);
  builder.on_second_instance = [version](AppHandle&, std::vector<std::string> arguments,
                                         std::string cwd) {
    say("second" + version + " " + nlohmann::json(arguments).dump() + " " + cwd);
  };
  if (argc > 1 && std::string_view(argv[1]) == "--tray") {
    builder.setup = [](AppHandle& app) -> zarivo::Result<> {
      TrayIcon icon;
      icon.menu = {{"quit", "退出", true, std::nullopt}};
      icon.icon_width = 32;
      icon.icon_height = 32;
      icon.icon_rgba.assign(32 * 32 * 4, 200);
      icon.on_menu_event = [](AppHandle& handle, const std::string&) { handle.exit(0); };
      return app.add_tray_icon(std::move(icon));
    };
  }
  GtkAppOptions options;
  options.warning = warning;
  if (const auto guard = started_by->inherited_guard())
    options.inherited_guard = InheritedGuard{guard->lock, guard->listener};
  // "--store <value>" sets a localStorage item in the main page and quits at once; "--read"
  // prints the item and quits. Both end the process in the loop's end hook, as the program does.
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool storage = mode == "--store" || mode == "--read";
  const std::string value = mode == "--store" && argc > 2 ? argv[2] : "";
  options.on_pages_loaded = [=, arguments = builder.arguments](AppHandle& app) {
    say_message_windows();
    if (!storage) {
      if (behaviour.starts_with("hang")) return say("hanging" + version);
      if (behaviour.starts_with("crash")) {
        say("crashing" + version);
        if (behaviour.size() > 6)
          std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(behaviour.substr(6))));
        std::abort();
      }
      if (behaviour.starts_with("delay "))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(behaviour.substr(6))));
      if (auto reported = started_by->report_taken_over(self); !reported)
        say("not current: " + reported.error());
      say("ready" + version);
      if (hand_over_to) std::thread(hand_over, self, *hand_over_to, arguments).detach();
      return;
    }
    std::thread([&app, mode, value] {
      const auto done = run_page_function(
          app, "main",
          mode == "--read" ? "return localStorage.getItem('zarivo_probe');"
                           : "localStorage.setItem('zarivo_probe', " +
                                 nlohmann::json(value).dump() + "); return 'stored';");
      std::printf("%s\n", done ? done->c_str() : done.error().c_str());
      std::fflush(stdout);
      app.exit(0);
    }).detach();
  };
  options.on_loop_end = [storage](int status) {
    std::printf("loop end %d\n", status);
    std::fflush(stdout);
    if (storage) std::_Exit(status);
  };
  return run_gtk_app(std::move(builder), build_app_context(embedded_pages()), std::move(options));
}
