// The about content: local copies, the built-in manifest and text, background refreshes from the
// maker's site (the fake service's `other` listener), file-name checks, and that an unchanged
// remote copy is neither written nor announced again.

#include "fetcher/about.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/folder_lock.h"
#include "fetcher/service.h"
#include "model/channel_item.h"
#include "model/items_file.h"
#include "model/json_writer.h"
#include "picture_service/picture_service.h"
#include "platform/host/headless_app.h"
#include "support/capture_output.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using picture_service::Answer;
using picture_service::Listener;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Path on the site where the tab manifest is served and requested.
constexpr const char* kManifestPath = "/client/desktop/about/about.json";
// A manifest with two tabs. The tests that store or announce it compare it byte for byte with what
// the service handed out.
constexpr const char* kTwoTabs =
    R"([{"title":"关于","file":"about.md"},{"title":"帮助","file":"faq.md"}])";

// Encodes text as a JSON string literal, because the content command replies with JSON text rather
// than the raw page.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Each test gets a new picture service, a temporary data folder, a headless app on that folder,
// captured output and a two-thread runtime. The site endpoint starts online.
class AboutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed start stops the test in SetUp, before any endpoint is set.
    auto started = picture_service::PictureService::start();
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
    site_online();
  }

  // The third endpoint is the site the about content is fetched from; here it is the service's
  // `other` listener.
  void site_online() {
    set_service_endpoints({service_->base_url(Listener::cdn), service_->base_url(Listener::direct),
                           service_->base_url(Listener::other)});
  }
  // Keeps both picture endpoints and points the site at port 1 on the loopback address, where the
  // tests expect every request to fail.
  void site_offline() {
    set_service_endpoints({service_->base_url(Listener::cdn), service_->base_url(Listener::direct),
                           "http://127.0.0.1:1"});
  }

  template <class T>
  T run(runtime::Task<T> task) {
    // Runs a command to completion; a refresh it sets off in the background may still be running
    // afterwards.
    return runtime_.block_on(std::move(task));
  }

  // Waits (bounded) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // The line must match a captured line exactly.
  bool printed(const std::string& line) {
    return eventually([&] {
      const auto lines = output_.out();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  // True once at least count events were emitted; it does not check that there are no more than
  // count.
  bool emitted(size_t count) {
    return eventually([&] { return app_.events().size() >= count; });
  }

  std::filesystem::path about() const { return data_.path() / "about"; }
  void write_local(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(about());
    std::ofstream(about() / name, std::ios::binary) << text;
  }
  std::string read_local(const std::string& name) {
    std::ifstream in(about() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Gives 0 when the file cannot be stat'ed. An unchanged inode shows the file was not replaced by
  // a newly written one.
  ino_t inode(const std::string& name) {
    struct stat info {};
    return ::stat((about() / name).c_str(), &info) == 0 ? info.st_ino : 0;
  }
  // directory_iterator throws if the about folder does not exist, so callers only use it after
  // something was stored.
  std::set<std::string> about_files() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(about())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::unique_ptr<picture_service::PictureService> service_;
  testing::TempDir data_;
  // Declared after data_, so the temporary folder already exists when the app is built from its
  // path.
  host::HeadlessApp app_{data_.path()};
  testing::CaptureOutput output_;
  // Dropped first, with any background refresh still under way.
  runtime::Runtime runtime_{2};
};

TEST_F(AboutTest, FirstStartWithoutNetwork) {
  // With the site unreachable and nothing stored, the manifest falls back to a one-tab default.
  // about.md falls back to the built-in text, and any other page to an empty JSON string.
  site_offline();
  EXPECT_EQ(run(get_about_manifest(app_)), R"([{"title":"关于","file":"about.md"}])");
  EXPECT_TRUE(printed("[About] 拉取远程清单失败，使用本地缓存"));

  EXPECT_EQ(run(get_about_content(app_, "about.md")), json_string(builtin_about_text()));
  EXPECT_TRUE(printed("[About] 拉取远程内容失败: about.md"));
  EXPECT_EQ(run(get_about_content(app_, "faq.md")), "\"\"");
  EXPECT_TRUE(printed("[About] 拉取远程内容失败: faq.md"));  // the name, never the error
  // Exactly one line per failed fetch is printed, and a failure stores nothing: no event is
  // emitted and no about folder is created.
  EXPECT_EQ(output_.out().size(), 3u);
  EXPECT_THAT(app_.events(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(about()));
}

TEST_F(AboutTest, LocalPagesThatAreNotUtf8CountAsUnreadable) {
  site_offline();
  // An invalid byte sequence at the end makes the whole copy count as missing, not just its tail.
  write_local("about.md", "# 关于 zarivo\xFF\xFE");
  write_local("faq.md", "常见问题：壁纸多久更换一次？\xE4\xB8");  // a character cut short
  write_local("notes.md", "");
  EXPECT_EQ(run(get_about_content(app_, "about.md")), json_string(builtin_about_text()));
  EXPECT_EQ(run(get_about_content(app_, "faq.md")), "\"\"");
  // An empty copy is valid UTF-8 and is answered as it is; the failure line still comes from the
  // unreachable site.
  EXPECT_EQ(run(get_about_content(app_, "notes.md")), "\"\"");  // empty, and valid
  for (const char* name : {"about.md", "faq.md", "notes.md"}) {
    EXPECT_TRUE(printed(std::string("[About] 拉取远程内容失败: ") + name));
  }
}

TEST_F(AboutTest, BuiltInText) {
  // Only the site endpoint matters here: the built-in text and the about base both follow from it.
  set_service_endpoints({"", "", "https://zarivo.app"});
  EXPECT_EQ(builtin_about_text(),
            "# zarivo\n\nAI 壁纸桌面客户端，实时画出新闻热点壁纸，让桌面每一刻都充满新意。\n\n"
            "- 官网：[zarivo.app](https://zarivo.app)\n- QQ交流群：`000000000`\n"
            "- 验证问题答案：`https://zarivo.app`");
  EXPECT_EQ(about_base_url(), "https://zarivo.app/client/desktop/about");
}

TEST_F(AboutTest, LocalManifestCopies) {
  site_offline();
  // A stored "[]" is answered as it is. An object or a truncated array falls back to the default
  // single tab, while a valid manifest is answered verbatim.
  const std::pair<const char*, std::string> cases[] = {
      {"[]", "[]"},
      {"{}", R"([{"title":"关于","file":"about.md"}])"},
      {"[{\"title\":", R"([{"title":"关于","file":"about.md"}])"},
      {kTwoTabs, kTwoTabs},
  };
  for (const auto& [local, reply] : cases) {
    SCOPED_TRACE(local);
    write_local("about.json", local);
    EXPECT_EQ(run(get_about_manifest(app_)), reply);
  }
  // Each of the four calls sets off a refresh that fails and prints one line.
  EXPECT_TRUE(eventually([&] { return output_.out().size() == 4; }));
}

TEST_F(AboutTest, ManifestRefreshStoresAndAnnouncesOnlyAChange) {
  service_->set_document(kManifestPath, kTwoTabs);
  // The first call answers the default at once; the refresh that brings the two tabs runs in the
  // background.
  EXPECT_EQ(run(get_about_manifest(app_)), R"([{"title":"关于","file":"about.md"}])");
  ASSERT_TRUE(emitted(1));
  EXPECT_THAT(app_.events(), ElementsAre(host::EmittedEvent{"about-manifest-updated", "null"}));
  EXPECT_TRUE(printed("[About] 远程清单已更新，2 个 tab"));
  EXPECT_EQ(read_local("about.json"), kTwoTabs);
  // Once stored, the copy is what the command answers.
  EXPECT_EQ(run(get_about_manifest(app_)), kTwoTabs);

  // The page asks again after the event: the same remote copy ends the exchange.
  const ino_t before = inode("about.json");
  // Awaited directly here, so the checks below need no polling.
  run(refresh_about_manifest(app_));
  EXPECT_EQ(inode("about.json"), before);
  EXPECT_EQ(app_.events().size(), 1u);

  // A changed manifest is stored whole and announced again.
  service_->set_document(kManifestPath, "[]");
  run(refresh_about_manifest(app_));
  EXPECT_EQ(read_local("about.json"), "[]");
  EXPECT_EQ(app_.events().size(), 2u);
  EXPECT_THAT(output_.out(), Contains("[About] 远程清单已更新，0 个 tab"));
  // Only about.json is left in the about folder.
  EXPECT_EQ(about_files(), std::set<std::string>{"about.json"});  // no temporary file left
}

TEST_F(AboutTest, RemoteTextThatIsNoManifestIsNeitherStoredNorAnnounced) {
  write_local("about.json", kTwoTabs);
  // A 200 answer whose body is not an array is dropped without a line. Only the 503 status below
  // prints the failure line.
  for (const char* body : {"{\"title\":\"x\"}", "<html>maintenance</html>"}) {
    service_->set_script(kManifestPath, {Answer(200, body)});
    run(refresh_about_manifest(app_));
  }
  service_->set_script(kManifestPath, {Answer(503, "[]")});
  run(refresh_about_manifest(app_));
  EXPECT_EQ(read_local("about.json"), kTwoTabs);
  EXPECT_THAT(app_.events(), IsEmpty());
  EXPECT_THAT(output_.out(), ElementsAre("[About] 拉取远程清单失败，使用本地缓存"));
}

TEST_F(AboutTest, PagesAreStoredWhateverTheyHoldAndAnnouncedOnce) {
  // The page on the site is empty, yet it is still written and announced; the event's payload is
  // the page name as a JSON string.
  service_->set_document("/client/desktop/about/faq.md", "", "", "text/markdown");
  EXPECT_EQ(run(get_about_content(app_, "faq.md")), "\"\"");
  ASSERT_TRUE(emitted(1));
  EXPECT_THAT(app_.events(),
              ElementsAre(host::EmittedEvent{"about-content-updated", "\"faq.md\""}));
  EXPECT_TRUE(printed("[About] 远程内容已更新: faq.md"));
  EXPECT_TRUE(std::filesystem::exists(about() / "faq.md"));

  // about.md: the local copy wins over the built-in text once it exists, even when unchanged.
  service_->set_document("/client/desktop/about/about.md", "# 新版", "", "text/markdown");
  run(refresh_about_content(app_, "about.md"));
  // After a refresh, the stored copy replaces the built-in text for about.md.
  EXPECT_EQ(run(get_about_content(app_, "about.md")), json_string("# 新版"));
  const ino_t before = inode("about.md");
  run(refresh_about_content(app_, "about.md"));
  // The same remote text a second time leaves the file and the event count as they were.
  EXPECT_EQ(inode("about.md"), before);
  EXPECT_EQ(app_.events().size(), 2u);
  EXPECT_EQ(about_files(), (std::set<std::string>{"about.md", "faq.md"}));
}

TEST_F(AboutTest, NamesThatAreNotPlainAreNeitherReadNorFetched) {
  // This file sits one level above the about folder; the names below try to reach it or leave the
  // folder in other ways.
  std::ofstream(data_.path() / "secret.md") << "secret";
  write_local("about.md", "local");
  const std::string names[] = {"",
                               ".",
                               "..",
                               "../secret.md",
                               "a/b.md",
                               "..\\secret.md",
                               "C:secret.md",
                               "c:\\x.md",
                               std::string("about.md\0/../secret.md", 22)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_plain_file_name(name));
    EXPECT_EQ(run(get_about_content(app_, name)), "\"\"");
    run(refresh_about_content(app_, name));
  }
  // No rejected name leads to a request, and none reads or writes a file.
  EXPECT_THAT(service_->requests(), IsEmpty());
  EXPECT_EQ(about_files(), std::set<std::string>{"about.md"});
  // Dots inside a name, and spaces or non-ASCII letters, are allowed.
  EXPECT_TRUE(is_plain_file_name("..md"));
  EXPECT_TRUE(is_plain_file_name("使用 说明.md"));
}

TEST_F(AboutTest, NamesAreOnePathSegmentOfTheRequest) {
  // A space, '#' and '?' must travel as part of the name, not end the path.
  for (const std::string name : {"使用 说明.md", "a#b?.md"}) {
    SCOPED_TRACE(name);
    service_->set_document("/client/desktop/about/" + name, "text of " + name, "", "text/markdown");
    run(refresh_about_content(app_, name));
    EXPECT_EQ(read_local(name), "text of " + name);
  }
  const auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].listener, Listener::other);
  // Requests to the site carry no token.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  // The recorded path holds the whole name, so '#' and '?' did not split off a fragment or query.
  EXPECT_EQ(requests[1].path, "/client/desktop/about/a#b?.md");
}

TEST_F(AboutTest, UnresolvableDataFolderFailsBothCommandsWithoutRequests) {
  // The folder failure is returned as the error of both commands.
  app_.set_data_dir_failure("no data folder");
  EXPECT_EQ(run(get_about_manifest(app_)).error(), "no data folder");
  EXPECT_EQ(run(get_about_content(app_, "about.md")).error(), "no data folder");
  service_->set_document(kManifestPath, kTwoTabs);
  // The refresh still sends its request, and then has nowhere to store the result.
  run(refresh_about_manifest(app_));  // fetched, but there is nowhere to keep it
  EXPECT_THAT(app_.events(), IsEmpty());
  EXPECT_EQ(service_->requests().size(), 1u);
}

// What tells one file at a path from the next one renamed over it.
struct FileIdentity {
  // An inode can be reused for a later file, so the status-change time is compared too.
  ino_t inode = 0;
  timespec changed{};
  bool operator==(const FileIdentity& other) const {
    return inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileIdentity identity_of(const std::filesystem::path& path) {
  struct stat info {};
  // A path that cannot be stat'ed gives the zero identity.
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_ino, info.st_ctim};
}

// One byte through a pipe, waited for up to a minute: false when none came.
bool await_byte(int fd) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  // poll waits up to 60000 ms; a timeout, an error or a closed pipe gives false.
  return ::poll(&ready, 1, 60000) == 1 && ::read(fd, &byte, 1) == 1;
}

bool send_byte(int fd) { return ::write(fd, "x", 1) == 1; }

int exit_status_of(pid_t child) {
  int status = 0;
  // -1 when the child cannot be reaped or did not exit normally, for example when it was killed by
  // a signal.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// An old and a new version on one data folder during a hand-over: both refresh the same page's
// local copy, round after round, and one of them saves "items.json" meanwhile. In each round the
// other process's refresh is set off while the saver holds the folder's lock: the copy must not
// change until the save has ended, and every read of it finds one whole text.
TEST(AboutCopy, TwoProcessesNeverTearItNorWriteItDuringASaveOfTheList) {
  testing::TempDir data;
  std::string long_text = "# 关于 zarivo\n\n";
  // A copy of 400 lines; a partly written copy would match neither of the two texts.
  for (int i = 0; i < 400; ++i)
    long_text += "- AI 画出的新闻热点壁纸，第 " + std::to_string(i) + " 条\n";
  // The second text is the first third of the long one plus a suffix, so every whole read equals
  // exactly one of them.
  const std::string texts[2] = {long_text, long_text.substr(0, long_text.size() / 3) + "（短版）"};
  const auto whole = [&](const Result<std::string>& read) {
    return read && (*read == texts[0] || *read == texts[1]);
  };
  // 600 items give the saved list a size that keeps the saver's replace_file busy for some time.
  ItemList items(600);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].uuid = "uuid-" + std::to_string(i);
    items[i].news_title =
        "国际新闻：第 " + std::to_string(i) + " 条很长的中文标题，由多位设计师共同绘制";
    items[i].image_url = "https://example.com/img/" + std::to_string(i) + ".png";
  }
  const std::string list_text = write_item_list(items);
  const auto page = data / "about" / "about.md";
  ASSERT_TRUE(store_about_copy(data.path(), "about.md", texts[0]));
  // A refresh that brings the other text than the copy holds, so that it is written.
  const auto refresh_copy = [&] {
    const auto held = files::read_file(page);
    (void)store_about_copy(data.path(), "about.md", held == texts[0] ? texts[1] : texts[0]);
  };
  constexpr int kRounds = 200;
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t refresher = ::fork();
  // The refresher waits for the go byte, refreshes, and checks that the copy is whole, then
  // answers with a done byte. Exit code 1 means no word, 3 a torn copy.
  if (refresher == 0) {
    for (int round = 0; round < kRounds; ++round) {
      if (!await_byte(go[0])) ::_exit(1);
      refresh_copy();
      if (!whole(files::read_file(page))) ::_exit(3);
      if (!send_byte(done[1])) ::_exit(1);
    }
    ::_exit(0);
  }
  const pid_t saver = ::fork();
  // The saver takes the folder lock and records the copy's identity, then sends go, so the other
  // refresh starts while the lock is held. It saves the list, checks the copy, and counts any
  // change of identity. It then releases the lock, refreshes the copy itself, and waits for done.
  if (saver == 0) {
    int interleaved = 0;
    for (int round = 0; round < kRounds; ++round) {
      {
        auto lock = FolderLock::take(data.path());
        if (!lock) ::_exit(1);
        const FileIdentity before = identity_of(page);
        if (!send_byte(go[1])) ::_exit(1);
        if (!whole(files::read_file(page))) ::_exit(3);
        if (!files::replace_file(data / "items.json", list_text)) ::_exit(2);
        if (!whole(files::read_file(page))) ::_exit(3);
        if (!(identity_of(page) == before)) ++interleaved;
      }
      refresh_copy();
      if (!await_byte(done[0])) ::_exit(1);
    }
    ::_exit(interleaved == 0 ? 0 : 4);
  }
  // The parent only waits; each child uses its own copies of the pipe ends.
  for (const int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);

  EXPECT_EQ(exit_status_of(refresher), 0) << "1: no word from the other, 3: a torn copy";
  EXPECT_EQ(exit_status_of(saver), 0) << "4: the copy was replaced during a save of the list";
  EXPECT_TRUE(whole(files::read_file(page)));
  // The saved list must load whole, with every item.
  auto list = load_items_file(data.path());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), items.size());
}

}  // namespace
}  // namespace zarivo
