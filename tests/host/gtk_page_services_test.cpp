// What the pages get from the web view: local files through the asset scheme (and only those in
// scope), lasting local storage, the clipboard, the system colour scheme, and a page that nothing
// navigates away.

#include <fstream>
#include <mutex>
#include <sstream>

#include "host/gtk_fixture.h"

namespace zarivo::testing {
namespace {

// Parent folders are created first, so files can go into folders that do not exist yet. Binary
// mode passes NUL and high bytes through unchanged.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Fetches a local file through its asset URL from the page: status, body and the bytes' length.
json fetch_asset(host::AppHandle& app, const std::string& label, const std::string& path,
                 bool encode_twice = false) {
  // Encoding twice turns each slash into %252F, so a server that decodes once is left with %2F and
  // not a real path.
  const std::string encode =
      encode_twice ? "encodeURIComponent(encodeURIComponent(p))" : "encodeURIComponent(p)";
  // The answer holds the status, the byte count, the bytes as numbers and the content type. A
  // script error comes back as script_error instead.
  return page_eval(app, label,
                   "const p = " + json(path).dump() +
                       "; const r = await fetch('asset://localhost/' + " + encode +
                       ");\n const body = new Uint8Array(await r.arrayBuffer());\n"
                       " return {status: r.status, length: body.length, bytes: Array.from(body),"
                       " type: r.headers.get('content-type')};");
}

// Before the run, files are laid out both inside and outside what may be served. They include a
// symbolic link and a hard link from the cache to outside files, and data-folder files that are
// not pictures.
TEST_F(GtkHostTest, AssetSchemeServesTheCachesPicturesAndTheMeshFileOnly) {
  const auto picture = data_folder() / "cache" / "2026-12-16" / "央行 宣布降准 0.5个百分点.png";
  write_file(picture, "\x89PNG-picture-bytes");
  const auto mesh = temp_folder() / "depth_mesh.bin";
  // Built with a length of 8 so the leading NUL bytes are written too.
  write_file(mesh, std::string("\0\0\x80?mesh", 8));
  const auto outside = root_->path() / "secret.txt";
  write_file(outside, "secret");
  // The link sits inside the cache but points outside it, so it must be refused even though its
  // path looks in scope.
  std::filesystem::create_symlink(outside, data_folder() / "cache" / "link-out.txt");
  const auto outside_picture = root_->path() / "elsewhere.png";
  write_file(outside_picture, "\x89PNG-not-in-the-cache");
  // The hard link shares the outside file's contents under a name inside the cache.
  std::filesystem::create_hard_link(outside_picture, data_folder() / "cache" / "hard-link.png");
  write_file(data_folder() / "config.json", R"({"vip_token": "令牌"})");
  write_file(data_folder() / "cache.db", std::string("SQLite format 3\0", 16));
  write_file(data_folder() / "cache" / "20261216" / "feed.json", R"({"items": []})");
  const int status = run({}, [&](host::AppHandle& app) {
    const json served = fetch_asset(app, "widget-depth", picture.string());
    EXPECT_EQ(served["status"], 200) << served;
    const std::string bytes = "\x89PNG-picture-bytes";
    EXPECT_EQ(served["bytes"], json(std::vector<unsigned char>(bytes.begin(), bytes.end())))
        << served;
    EXPECT_EQ(served["type"], "image/png");
    const json mesh_file = fetch_asset(app, "widget-depth", mesh.string());
    EXPECT_EQ(mesh_file["status"], 200) << mesh_file;
    EXPECT_EQ(mesh_file["length"], 8);
    EXPECT_EQ(fetch_asset(app, "widget-news", picture.string())["status"], 200);
    // A path in scope with no file behind it answers 404, not 403, so refusals and absent files
    // stay apart.
    EXPECT_EQ(
        fetch_asset(app, "main", (data_folder() / "cache" / "missing.png").string())["status"],
        404);

    // Each of these must answer 403 with an empty body. The dot-dot path that leads back into the
    // cache is refused too, so a path with .. is not resolved into scope.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"outside the scope", outside.string()},
        {"system file", "/etc/hostname"},
        {"dot-dot out", (data_folder() / "cache" / ".." / ".." / "secret.txt").string()},
        {"dot-dot in",
         (data_folder() / "cache" / ".." / "cache" / "2026-12-16" / picture.filename()).string()},
        {"link out", (data_folder() / "cache" / "link-out.txt").string()},
        {"another temporary file", (temp_folder() / "other.bin").string()},
        {"hard link to a file outside", (data_folder() / "cache" / "hard-link.png").string()},
        {"the configuration", (data_folder() / "config.json").string()},
        {"the cache database", (data_folder() / "cache.db").string()},
        {"a feed document in the cache",
         (data_folder() / "cache" / "20261216" / "feed.json").string()},
        {"relative", "cache/a.png"},
        {"windows path", "C:\\Users\\王\\AppData\\Roaming\\com.zarivo.app\\a.png"},
    };
    for (const auto& [name, path] : refused) {
      const json answer = fetch_asset(app, "widget-depth", path);
      EXPECT_EQ(answer["status"], 403) << name << answer;
      EXPECT_EQ(answer["length"], 0) << name;
    }
    // After one decoding the double-encoded path still holds %2F, and it is refused rather than
    // decoded a second time.
    const json twice = fetch_asset(app, "widget-depth", picture.string(), true);
    EXPECT_EQ(twice["status"], 403) << twice;
    EXPECT_EQ(twice["length"], 0);

    // A mesh file with a second name is one the mesh writer would refuse: not served either.
    std::filesystem::remove(mesh);
    // The mesh path now names a second link to the outside secret file; the same path was served
    // with 200 above.
    std::filesystem::create_hard_link(outside, mesh);
    EXPECT_EQ(fetch_asset(app, "widget-depth", mesh.string())["status"], 403);
  });
  EXPECT_EQ(status, 0);
}

// Whether a network process started by this test process still runs: it writes the web view's
// storage, and the one of an ended run may not have closed it yet.
bool own_network_process_runs() {
  // Scans every /proc entry and skips any whose stat file cannot be read, such as a process that
  // has ended.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "<pid> (<name>) <state> <parent> ..."
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos || line.find("(WebKitNetwork") == std::string::npos) continue;
    std::istringstream rest(line.substr(name_end + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid()) return true;
  }
  return false;
}

// Both runs share this test's data folder, since SetUp runs once per test; the second run reads
// what the first one stored.
TEST_F(GtkHostTest, LocalStorageSurvivesARestart) {
  EXPECT_EQ(
      run({},
          [](host::AppHandle& app) {
            EXPECT_EQ(
                page_eval(
                    app, "main",
                    "localStorage.setItem('zarivo_skip_update_version', '0.4.0'); return true;"),
                true);
          }),
      0);
  // The next run reads what the last one's storage wrote once it was closed.
  ASSERT_TRUE(wait_until([] { return !own_network_process_runs(); }));
  EXPECT_EQ(run({},
                [](host::AppHandle& app) {
                  EXPECT_EQ(page_eval(app, "main",
                                      "return localStorage.getItem('zarivo_skip_update_version');"),
                            "0.4.0");
                }),
            0);
  // The web view's storage is kept under the data folder's webview folder.
  EXPECT_TRUE(std::filesystem::exists(data_folder() / "webview"));
}

// The page writes through the web clipboard API. GTK reads the clipboard back on the main thread
// and hands the text to the driver through a promise.
TEST_F(GtkHostTest, PagesWriteTheClipboard) {
  const int status = run({}, [](host::AppHandle& app) {
    const std::string code = "ZARIVO-VIP-2026-国际";
    const json written =
        page_eval(app, "main",
                  "try { await navigator.clipboard.writeText(" + json(code).dump() +
                      "); return 'written'; } catch (e) { return String(e); }");
    EXPECT_EQ(written, "written");
    // Held by a shared pointer so the task copied to the main thread keeps the promise alive.
    auto text = std::make_shared<std::promise<std::string>>();
    app.run_on_main_thread([text] {
      gchar* got = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      // A null result, meaning no text on the clipboard, becomes an empty string.
      text->set_value(got ? got : "");
      g_free(got);
    });
    EXPECT_EQ(text->get_future().get(), code);
  });
  EXPECT_EQ(status, 0);
}

// The watch script adds its change listener only on first use and returns the current match each
// time, so polling with it adds no listeners.
TEST_F(GtkHostTest, PagesFollowTheDarkPreference) {
  const int status = run({}, [](host::AppHandle& app) {
    const std::string watch =
        "if (!window.__scheme) { window.__scheme = []; window.__query = "
        "matchMedia('(prefers-color-scheme: dark)');"
        " window.__query.addEventListener('change', (e) => window.__scheme.push(e.matches)); }"
        " return matchMedia('(prefers-color-scheme: dark)').matches;";
    EXPECT_EQ(page_eval(app, "widget-news", watch), false);
    // The GTK setting is changed on the main thread, and the pages must follow without a reload.
    app.run_on_main_thread([] {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    });
    EXPECT_TRUE(wait_until([&] { return page_eval(app, "widget-news", watch) == true; }));
    // The listener has recorded exactly one change, to dark.
    EXPECT_TRUE(wait_until(
        [&] { return page_eval(app, "widget-news", "return window.__scheme;") == json{true}; }));
    // The main page follows too, though it has no listener.
    EXPECT_EQ(page_eval(app, "main", "return matchMedia('(prefers-color-scheme: dark)').matches;"),
              true);
    app.run_on_main_thread([] {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    });
    EXPECT_TRUE(wait_until([&] { return page_eval(app, "widget-news", watch) == false; }));
    // After switching back, the listener's record is exactly dark then light, so no change fired
    // twice.
    EXPECT_TRUE(wait_until([&] {
      return page_eval(app, "widget-news", "return window.__scheme;") == json{true, false};
    })) << page_eval(app, "widget-news", "return window.__scheme;");
  });
  EXPECT_EQ(status, 0);
}

// Each refused navigation is recorded as the window label and the address. launch_uri is replaced,
// so no address is opened outside the test.
TEST_F(GtkHostTest, NothingNavigatesAwayFromTheEmbeddedPage) {
  std::mutex mutex;
  std::vector<std::string> refused;
  host::GtkAppOptions options;
  options.on_navigation_refused = [&](const std::string& label, const std::string& uri) {
    std::lock_guard lock(mutex);
    refused.push_back(label + " " + uri);
  };
  options.launch_uri = [](const std::string&) -> Result<> { return {}; };
  const int status = run(
      {},
      [&](host::AppHandle& app) {
        // Web, blank and asset addresses reach the host's navigation policy; a local file the
        // engine refuses by itself, so a web address after it shows when that attempt is over.
        const std::vector<std::pair<std::string, bool>> targets = {
            {"https://zarivo.app/", true},
            {"about:blank", true},
            {"asset://localhost/%2Fetc%2Fhostname", true},
            {"file:///etc/passwd", false}};
        // Counts the file attempts, so each follow-up web address is unique and a later wait
        // cannot match an earlier refusal.
        int probe = 0;
        for (const auto& [target, reaches_host] : targets) {
          // The marker is set in the same script as the navigation. If the page were replaced or
          // reloaded, the marker would be gone.
          page_eval(app, "widget-controller",
                    "window.__marker = 'still here'; location.href = " + json(target).dump() +
                        "; return true;");
          std::string awaited = target;
          // The host never hears of a target the engine refuses on its own. A numbered web address
          // is sent after it, and its refusal is awaited instead.
          if (!reaches_host) {
            awaited = "https://zarivo.app/after/" + std::to_string(++probe);
            page_eval(app, "widget-controller",
                      "location.href = " + json(awaited).dump() + "; return true;");
          }
          EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            return std::find(refused.begin(), refused.end(), "widget-controller " + awaited) !=
                   refused.end();
          })) << target;
          // Both the address and the marker show that the page neither navigated nor reloaded.
          EXPECT_EQ(page_eval(app, "widget-controller", "return [location.href, window.__marker];"),
                    (json{"zarivo://localhost/controller.html", "still here"}));
        }
      },
      options);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zarivo::testing
