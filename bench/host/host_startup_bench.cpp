// Start-up time and memory of zarivo's four windows beside bare WebKitGTK windows, measured in one
// run on a private Xvfb. Each case runs in a process of its own (this program again), from its
// start to every page loaded; memory is the PSS summed over that process and every process below
// it (the web and network processes), from /proc/PID/smaps_rollup.
//
//   zarivo_host_bench            prints the table
//   zarivo_host_bench --runs N   the median of N runs per case (default 3)
//   zarivo_host_bench --bare-open  one bare window on $DISPLAY until ended (for bench/idle)

#include <dirent.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/app_context.h"
#include "platform/host/gtk_app.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point started;

// Every process below `root` (its children, theirs, ...), `root` included.
std::vector<int> process_tree(int root) {
  std::map<int, std::vector<int>> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      int parent = 0;
      rest >> state >> parent;
      children[parent].push_back(pid);
    }
    ::closedir(proc);
  }
  std::vector<int> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i)
    for (int child : children[tree[i]]) tree.push_back(child);
  return tree;
}

long pss_kb(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> value;
      return value;
    }
    rollup.ignore(1 << 16, '\n');
  }
  return 0;
}

// Prints "<seconds> <pss kB>" for this process, once memory has settled after the loads.
void report_and_quit() {
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  g_timeout_add(
      1500,
      +[](gpointer data) -> gboolean {
        long total = 0;
        for (int pid : process_tree(::getpid())) total += pss_kb(pid);
        std::printf("%.3f %ld\n", *static_cast<double*>(data), total);
        std::fflush(stdout);
        delete static_cast<double*>(data);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      new double(seconds));
}

// Bare WebKitGTK windows with an empty page, the later ones related to the first; `on_loaded`
// runs once every page has finished loading.
void bare_windows(int windows, void (*on_loaded)()) {
  gdk_set_allowed_backends("x11");
  gtk_init(nullptr, nullptr);
  static int loaded = 0;
  static int wanted = windows;
  static void (*told)() = on_loaded;
  WebKitWebView* first = nullptr;
  for (int i = 0; i < windows; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = first ? webkit_web_view_new_with_related_view(first) : webkit_web_view_new();
    if (!first) first = WEBKIT_WEB_VIEW(view);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_FINISHED && ++loaded == wanted) told();
                     }),
                     nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>",
                              nullptr);
    gtk_widget_show_all(window);
  }
}

int bare(int windows) {
  bare_windows(windows, report_and_quit);
  gtk_main();
  return 0;
}

// One bare window that stays open until the process is ended; "loaded" on standard output tells
// that its page has loaded (the idle benchmark, bench/idle, measures it beside the program).
int bare_until_ended() {
  bare_windows(1, [] {
    std::printf("loaded\n");
    std::fflush(stdout);
  });
  gtk_main();
  return 0;
}

int zarivo_windows() {
  zarivo::host::AppBuilder builder;
  builder.on_command = [](zarivo::host::AppHandle&, zarivo::host::Invocation call) {
    call.responder->reject(zarivo::host::command_not_found_text(call.command));
  };
  zarivo::host::GtkAppOptions options;
  options.on_pages_loaded = [](zarivo::host::AppHandle&) { report_and_quit(); };
  // report_and_quit ends gtk_main itself; the backend then cleans up and returns.
  return zarivo::host::run_gtk_app(std::move(builder),
                                   zarivo::host::build_app_context(zarivo::host::embedded_pages()),
                                   std::move(options));
}

struct Sample {
  double seconds = 0;
  double mb = 0;
};

Sample run_case(const char* self, const char* mode) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl(self, self, mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  ssize_t got = 0;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Sample sample;
  long kb = 0;
  if (std::sscanf(text.c_str(), "%lf %ld", &sample.seconds, &kb) != 2)
    std::fprintf(stderr, "%s: no result\n", mode);
  sample.mb = double(kb) / 1024.0;
  return sample;
}

Sample median(std::vector<Sample> samples) {
  auto middle = [&](auto field) {
    std::vector<double> values;
    for (const auto& sample : samples) values.push_back(sample.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {middle(&Sample::seconds), middle(&Sample::mb)};
}

}  // namespace

int main(int argc, char** argv) {
  started = Clock::now();
  if (argc == 2 && std::strcmp(argv[1], "--bare-1") == 0) return bare(1);
  if (argc == 2 && std::strcmp(argv[1], "--bare-4") == 0) return bare(4);
  if (argc == 2 && std::strcmp(argv[1], "--zarivo") == 0) return zarivo_windows();
  if (argc == 2 && std::strcmp(argv[1], "--bare-open") == 0) return bare_until_ended();
  int runs = 3;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));

  zarivo::testing::XServer x_server;
  zarivo::testing::TempDir root;
  for (const char* name : {"appdata", "runtime", "cache", "home"})
    std::filesystem::create_directories(root / name);
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  ::setenv("APPDATA", (root / "appdata").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  const std::vector<std::pair<const char*, const char*>> cases = {
      {"one bare window, empty page", "--bare-1"},
      {"four bare windows related to the first", "--bare-4"},
      {"zarivo's four windows", "--zarivo"}};
  std::vector<Sample> results;
  for (const auto& [name, mode] : cases) {
    std::vector<Sample> samples;
    for (int i = 0; i < runs; ++i) samples.push_back(run_case(argv[0], mode));
    results.push_back(median(samples));
  }
  std::printf("%-42s %10s %10s\n", "case (median of runs)", "start-up", "PSS");
  for (size_t i = 0; i < cases.size(); ++i)
    std::printf("%-42s %9.2fs %7.0f MB\n", cases[i].first, results[i].seconds, results[i].mb);
  std::printf(
      "zarivo against four related bare windows: memory %.2fx (goal <= 1.15x), start-up %.2fx "
      "(goal <= 1.5x)\n",
      results[2].mb / results[1].mb, results[2].seconds / results[1].seconds);
  return 0;
}
