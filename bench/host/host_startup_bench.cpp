// The processes of the windows benchmark (bench/idle/idle_cpu_bench.py drives them on a private
// desktop and measures them): the program, and the two kinds of bare WebKitGTK windows it is
// compared with. Each prints "loaded <seconds since its start>" once every page of its windows has
// loaded, then runs until it is ended.
//
//   zarivo_host_bench --blank N      N bare windows (800 x 600) with an empty page, the later ones
//                                    related to the first (one web process)
//   zarivo_host_bench --pages DATA [--show-main] [--place TITLE=X,Y,W,H]...
//                                    bare windows of the window table showing the program's own
//                                    pages with the program's acceleration, their commands
//                                    answered in the page from DATA's items.json and config.json
//                                    (the page tests' fixture host); --place puts a window where
//                                    the program's layout put it
//   zarivo_host_bench --program [ARGUMENTS]...
//                                    the program itself: its shell, data folder and windows; the
//                                    replies of the pages' queries without arguments are kept in
//                                    $APPDATA/bench-replies.json, for --pages to answer with
//
// With ZARIVO_BENCH_TRANSPARENT_PAINTING=gl or =software in the environment the transparent views
// of the last two paint that way on every engine (to measure what the version gate chooses
// elsewhere); otherwise as the running engine needs.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "platform/host/app_context.h"
#include "platform/host/asset_scope.h"
#include "platform/host/compositing.h"
#include "platform/host/gtk_app.h"
#include "platform/host/page_source.h"
#include "shell/run.h"

namespace {

zarivo::host::TransparentPainting transparent_painting() {
  const char* way = std::getenv("ZARIVO_BENCH_TRANSPARENT_PAINTING");
  if (way && std::strcmp(way, "gl") == 0) return zarivo::host::TransparentPainting::gl;
  if (way && std::strcmp(way, "software") == 0) return zarivo::host::TransparentPainting::software;
  return zarivo::host::TransparentPainting::by_engine;
}

using Clock = std::chrono::steady_clock;
const Clock::time_point started = Clock::now();

void report_loaded() {
  std::printf("loaded %.3f\n", std::chrono::duration<double>(Clock::now() - started).count());
  std::fflush(stdout);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts the views' finished loads and reports once all `wanted` have loaded.
void count_loads(WebKitWebView* view, int wanted) {
  static int loaded = 0;
  static int total = 0;
  total = wanted;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED && ++loaded == total) report_loaded();
                   }),
                   nullptr);
}

int blank(int windows) {
  gdk_set_allowed_backends("x11");
  gtk_init(nullptr, nullptr);
  WebKitWebView* first = nullptr;
  for (int i = 0; i < windows; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = first ? webkit_web_view_new_with_related_view(first) : webkit_web_view_new();
    if (!first) first = WEBKIT_WEB_VIEW(view);
    gtk_container_add(GTK_CONTAINER(window), view);
    count_loads(WEBKIT_WEB_VIEW(view), windows);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>",
                              nullptr);
    gtk_widget_show_all(window);
  }
  gtk_main();
  return 0;
}

// ---- Bare windows showing the program's pages

void finish(WebKitURISchemeRequest* request, std::string bytes, std::string_view type) {
  auto* held = new std::string(std::move(bytes));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(held->data(), static_cast<gssize>(held->size()), nullptr);
  g_object_set_data_full(
      G_OBJECT(stream), "bytes", held,
      +[](gpointer data) { delete static_cast<std::string*>(data); });
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(held->size()),
                                   std::string(type).c_str());
  g_object_unref(stream);
}

void fail_request(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_page(WebKitURISchemeRequest* request, gpointer pages) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto* file = zarivo::host::find_page(
      *static_cast<const zarivo::host::EmbeddedPages*>(pages), path ? path : "/");
  auto plain = file ? zarivo::host::decompress_page(*file) : zarivo::Result<std::string>();
  if (!file || !plain) return fail_request(request);
  finish(request, std::move(*plain), zarivo::host::content_type_for(file->path));
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  constexpr std::string_view kOrigin = "asset://localhost/";
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(kOrigin)) return fail_request(request);
  uri.remove_prefix(kOrigin.size());
  const auto path = zarivo::host::decode_asset_path(uri.substr(0, uri.find_first_of("?#")));
  if (!path || !std::filesystem::is_regular_file(*path)) return fail_request(request);
  finish(request, read_file(path->string()),
         zarivo::host::content_type_for(path->filename().string()));
}

// What the program's commands answered to queries without arguments, kept beside its data folder.
std::filesystem::path replies_file(const std::filesystem::path& appdata) {
  return appdata / "bench-replies.json";
}

// The fixture host of the page tests, installed before the pages' scripts with the program's data
// and replies.
std::string fixture_script(const std::filesystem::path& data) {
  std::string host = read_file(ZARIVO_SOURCE_DIR "/frontend/tests/pages/fixture-host.js");
  if (const auto at = host.find("export function"); at != std::string::npos) host.erase(at, 7);
  std::string items = read_file((data / "items.json").string());
  std::string config = read_file((data / "config.json").string());
  std::string replies = read_file(replies_file(data.parent_path()).string());
  if (items.empty()) items = "[]";
  if (config.empty()) config = "{}";
  if (replies.empty()) replies = "{}";
  return host + "\ninstallFixtureHost({config: " + config + ", items: " + items +
         ", replies: " + replies + ", currentIndex: 0});\n";
}

struct Place {
  int x, y, width, height;
};

int pages(const std::filesystem::path& data, bool show_main,
          const std::map<std::string, Place>& places) {
  using namespace zarivo::host;
  gdk_set_allowed_backends("x11");
  gtk_init(nullptr, nullptr);
  static const AppContext context = build_app_context(embedded_pages());
  prefer_cpu_rasterising();
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  for (const char* scheme : {"zarivo", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(web, "zarivo", serve_page,
                                         const_cast<EmbeddedPages*>(&context.pages), nullptr);
  webkit_web_context_register_uri_scheme(web, "asset", serve_asset, nullptr, nullptr);
  const std::string script = fixture_script(data);

  WebKitWebView* first = nullptr;
  for (const auto& config : context.windows) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), int(config.width), int(config.height));
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
    if (config.transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
        gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
    }
    if (auto place = places.find(config.title); place != places.end()) {
      gtk_window_move(GTK_WINDOW(window), place->second.x, place->second.y);
      gtk_widget_set_size_request(window, place->second.width, place->second.height);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(
        settings, composites_with_gl(config.accelerated, config.transparent, transparent_painting(),
                                     running_engine())
                      ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                      : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* fixtures =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, fixtures);
    webkit_user_script_unref(fixtures);
    GObject* view =
        first ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings",
                                      settings, "user-content-manager", content, nullptr))
              : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings",
                                      settings, "user-content-manager", content, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    if (!first) first = WEBKIT_WEB_VIEW(view);
    if (config.transparent) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    count_loads(WEBKIT_WEB_VIEW(view), int(context.windows.size()));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), ("zarivo://localhost/" + config.page).c_str());
    if (config.visible || (show_main && config.label == "main")) gtk_widget_show(window);
  }
  gtk_main();
  return 0;
}

// Passes a reply on and keeps it (whole file, written anew) when it answers a query.
class RecordingResponder : public zarivo::host::Responder {
 public:
  RecordingResponder(std::shared_ptr<zarivo::host::Responder> inner, std::string command)
      : inner_(std::move(inner)), command_(std::move(command)) {}
  void resolve(std::string value_json) override {
    record(command_, value_json);
    inner_->resolve(std::move(value_json));
  }
  void reject(std::string error) override { inner_->reject(std::move(error)); }

 private:
  static void record(const std::string& command, const std::string& value_json) {
    static std::mutex mutex;
    static nlohmann::json replies = nlohmann::json::object();
    const char* appdata = std::getenv("APPDATA");
    if (!appdata) return;
    std::lock_guard lock(mutex);
    replies[command] = nlohmann::json::parse(value_json, nullptr, false);
    const auto file = replies_file(appdata);
    const auto part = file.string() + ".part";
    std::ofstream(part, std::ios::binary | std::ios::trunc) << replies.dump();
    std::filesystem::rename(part, file);
  }

  std::shared_ptr<zarivo::host::Responder> inner_;
  std::string command_;
};

// The item list, the current item and the configuration come from the data folder's files.
bool recorded(const zarivo::host::Invocation& call) {
  return call.args_json == "{}" && call.command != "get_all_items" &&
         call.command != "get_current_item" && call.command != "get_config";
}

int program(std::vector<std::string> arguments) {
  zarivo::shell::RunOptions options;
  options.arguments = std::move(arguments);
  options.run_app = [](zarivo::host::AppBuilder builder, zarivo::host::AppContext context) {
    builder.on_command = [serve = std::move(builder.on_command)](zarivo::host::AppHandle& app,
                                                                 zarivo::host::Invocation call) {
      if (recorded(call))
        call.responder = std::make_shared<RecordingResponder>(call.responder, call.command);
      serve(app, std::move(call));
    };
    zarivo::host::GtkAppOptions host_options;
    host_options.transparent_painting = transparent_painting();
    host_options.on_pages_loaded = [](zarivo::host::AppHandle&) { report_loaded(); };
    // The program's threads outlive the loop, as in the program itself.
    host_options.on_loop_end = [](int status) {
      std::fflush(stdout);
      std::_Exit(status);
    };
    return zarivo::host::run_gtk_app(std::move(builder), std::move(context),
                                     std::move(host_options));
  };
  return zarivo::shell::run(std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--blank") return blank(std::max(1, std::atoi(argv[2])));
  if (!args.empty() && args[0] == "--program") {
    zarivo::allocator::keep_freed_blocks_for_reuse();  // as the program does
    zarivo::allocator::limit_arenas();
    std::vector<std::string> arguments = {argv[0]};
    arguments.insert(arguments.end(), args.begin() + 1, args.end());
    return program(std::move(arguments));
  }
  if (args.size() >= 2 && args[0] == "--pages") {
    bool show_main = false;
    std::map<std::string, Place> places;
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--show-main") {
        show_main = true;
      } else if (args[i] == "--place" && i + 1 < args.size()) {
        const std::string& spec = args[++i];
        const auto equals = spec.rfind('=');
        Place place{};
        if (equals == std::string::npos ||
            std::sscanf(spec.c_str() + equals + 1, "%d,%d,%d,%d", &place.x, &place.y, &place.width,
                        &place.height) != 4) {
          std::fprintf(stderr, "--place TITLE=X,Y,W,H, not %s\n", spec.c_str());
          return 2;
        }
        places[spec.substr(0, equals)] = place;
      }
    }
    return pages(args[1], show_main, places);
  }
  std::fprintf(stderr,
               "usage: %s --blank N | --pages DATA [--show-main] [--place TITLE=X,Y,W,H]... | "
               "--program [ARGUMENTS]...\n",
               argv[0]);
  return 2;
}
