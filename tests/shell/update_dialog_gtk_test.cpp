// The main page's update dialog in a real WebKitGTK window, against an update site on a loopback
// HTTPS server with a test certificate authority and packages signed by Debian's minisign: the
// check opens the dialog with the offered version and notes, the install shows its progress,
// installs the verified package beside the running version and hands over to it, and a package
// that fails verification, a new version that cannot start, or a program that is not installed,
// is named in the dialog.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/files.h"
#include "host/gtk_fixture.h"
#include "installer/successor.h"
#include "shell/updater_facility.h"
#include "updater/https_test_server.h"
#include "updater/installed_program.h"
#include "updater/minisign_tool.h"
#include "updater/update_samples.h"
#include "updater/updater.h"

namespace zarivo::testing {
namespace {

constexpr const char* kManifestPath = "/client/desktop/update.json";
constexpr const char* kPackagePath = "/downloads/zarivo-0.4.0-linux-x86_64.tar.gz";

// Polls `condition` (a JavaScript expression) in the page until it holds, then answers `value`;
// {"timed_out": true, ...} after 60 s.
json wait_in_page(host::AppHandle& app, const std::string& condition, const std::string& value) {
  return page_eval(app, "main",
                   "const limit = Date.now() + 60000;\n"
                   "while (!(" +
                       condition +
                       ")) {\n"
                       "  if (Date.now() > limit) return {timed_out: true, seen: " +
                       value +
                       "};\n"
                       "  await new Promise((r) => setTimeout(r, 20));\n"
                       "}\n"
                       "return " +
                       value + ";");
}

// What the dialog shows: whether it is open, the version, the notes and the install button.
const std::string kDialog =
    "({open: !document.getElementById('update-modal-backdrop').hidden,"
    " version: document.getElementById('update-modal-version').textContent,"
    " body: document.getElementById('update-modal-body').textContent,"
    " button: document.getElementById('update-modal-install').textContent,"
    " disabled: document.getElementById('update-modal-install').disabled})";

class UpdateDialogTest : public GtkHostTest {
 protected:
  void SetUp() override {
    GtkHostTest::SetUp();
    authority_.write_certificate(keys_folder_.path() / "test-ca.pem");
    settings_.endpoint = site_.url(kManifestPath);
    settings_.public_key = keys_.public_key_setting();
    settings_.ca_file = keys_folder_.path() / "test-ca.pem";
    settings_.current_version = "0.3.7";
  }

  // Offers `served` under the manifest's size and signature of `offered` (the package by default).
  void publish(const std::string& served, const std::string& signature,
               const std::string* offered = nullptr) {
    site_.set_file(kPackagePath, served, "application/gzip");
    nlohmann::json package = {{"url", site_.url(kPackagePath)},
                              {"size", (offered ? *offered : package_).size()},
                              {"signature", signature}};
    site_.set_file(kManifestPath,
                   nlohmann::json{{"version", "0.4.0"},
                                  {"notes", kSampleNotes},
                                  {"pub_date", "2026-12-16T08:00:00+08:00"},
                                  {"platforms", {{"linux-x86_64", package}}}}
                       .dump(),
                   "application/json");
  }

  // The updater installing into `installation`; the hand-over is recorded, not carried out,
  // unless `start_for_real` (then the new version's program runs, without the guard).
  host::AppBuilder builder(Result<installer::Installation> installation,
                           bool start_for_real = false) {
    shell::InstallTarget target{
        std::move(installation),
        {"zarivo"},
        [this, start_for_real](const std::filesystem::path& program,
                               const std::vector<std::string>& arguments) -> Result<> {
          if (start_for_real) {
            auto started = installer::start_successor(program, arguments);
            if (!started) return fail(started.error());
            ::kill(*started, SIGKILL);
            ::waitpid(*started, nullptr, 0);
          }
          std::lock_guard lock(handed_over_mutex_);
          handed_over_to_ = program;
          return Result<>{};
        },
        [this] {
          std::lock_guard lock(handed_over_mutex_);
          ++left_;
        }};
    host::AppBuilder builder;
    builder.updater = std::make_shared<shell::UpdaterPageFacility>(
        updater::Updater(settings_, data_folder()), std::move(target));
    return builder;
  }

  std::vector<std::filesystem::path> placed() const {
    return files_below(data_folder() / "updates");
  }

  TempDir keys_folder_;
  TestCertificateAuthority authority_{"zarivo test authority"};
  TestWebServer site_{&authority_};
  MinisignKeys keys_{keys_folder_.path() / "keys"};
  updater::UpdaterSettings settings_;
  InstalledProgram installed_{keys_folder_.path() / "prefix" / "lib" / "zarivo"};
  // What the hand-over was asked to start (set on a worker of the runtime).
  std::filesystem::path handed_over_to() {
    std::lock_guard lock(handed_over_mutex_);
    return handed_over_to_;
  }
  int left() {
    std::lock_guard lock(handed_over_mutex_);
    return left_;
  }
  std::mutex handed_over_mutex_;
  std::filesystem::path handed_over_to_;
  int left_ = 0;  // how often this process was to end
  const std::string package_ = [] {
    // A package of some size, so that the download reports progress more than once.
    TarArchive archive;
    archive.folder("zarivo-0.4.0/")
        .file("zarivo-0.4.0/zarivo", sample_package(2 * 1024 * 1024 + 311), 0755);
    return archive.gzipped();
  }();
};

TEST_F(UpdateDialogTest, TheDialogOffersInstallsAndHandsOverToTheVerifiedPackage) {
  publish(package_, keys_.sign(package_));
  const int status = run(builder(installed_.installation()), [&](host::AppHandle& app) {
    page_eval(app, "main", "document.getElementById('check-update-btn').click(); return null;");
    const json offered = wait_in_page(app, kDialog + ".open", kDialog);
    EXPECT_EQ(offered["version"], "v0.4.0") << offered;
    EXPECT_EQ(offered["body"], kSampleNotes) << offered;
    EXPECT_EQ(offered["button"], "下载并安装") << offered;

    // The install reports progress in its button and ends in the installing state.
    page_eval(app, "main",
              "window.__labels = [];\n"
              "const button = document.getElementById('update-modal-install');\n"
              "new MutationObserver(() => window.__labels.push(button.textContent))\n"
              "  .observe(button, {childList: true, characterData: true, subtree: true});\n"
              "button.click(); return null;");
    const json labels = wait_in_page(
        app, "document.getElementById('update-modal-install').textContent === '正在安装...'",
        "window.__labels");
    ASSERT_TRUE(labels.is_array()) << labels;
    EXPECT_EQ(labels.front(), "下载中...") << labels;
    EXPECT_NE(std::find(labels.begin(), labels.end(), "下载中 100%"), labels.end()) << labels;
    EXPECT_EQ(labels.back(), "正在安装...") << labels;
    EXPECT_TRUE(wait_until([&] { return !handed_over_to().empty(); }));
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(installed_.current(), "0.3.7");  // until the new version has taken over
  EXPECT_EQ(handed_over_to(), installed_.root() / "0.4.0" / "zarivo");
  EXPECT_TRUE(std::filesystem::is_regular_file(handed_over_to()));
  EXPECT_EQ(left(), 1);
}

TEST_F(UpdateDialogTest, ANewVersionThatCannotStartIsNamedInTheDialogAndThisOneGoesOn) {
  struct Case {
    const char* what;
    const char* program;
    std::string error;
  };
  for (const Case& c : {
           Case{"exits at once", kExitingProgram, "新版本启动后退出（退出码 3），未完成启动"},
           Case{"crashes", kCrashingProgram, "新版本启动时崩溃（信号 SIGSEGV）"},
       }) {
    SCOPED_TRACE(c.what);
    const std::string package = update_archive("0.4.0", c.program).gzipped();
    publish(package, keys_.sign(package), &package);
    const int status = run(builder(installed_.installation(), true), [&](host::AppHandle& app) {
      page_eval(app, "main", "document.getElementById('check-update-btn').click(); return null;");
      ASSERT_EQ(wait_in_page(app, kDialog + ".open", "true"), true);
      page_eval(app, "main",
                "document.getElementById('update-modal-install').click(); return null;");
      const json failed = wait_in_page(
          app, "document.querySelector('#update-modal-body .update-error') !== null",
          "({error: document.querySelector('#update-modal-body .update-error').textContent,"
          " dialog: " +
              kDialog + "})");
      EXPECT_EQ(failed["error"], "更新失败: " + c.error) << failed;
      EXPECT_EQ(failed["dialog"]["button"], "下载并安装") << failed;
      EXPECT_EQ(failed["dialog"]["disabled"], false) << failed;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(installed_.current(), "0.3.7");
    EXPECT_FALSE(std::filesystem::exists(installed_.root() / "0.4.0"));
    EXPECT_EQ(placed(), std::vector<std::filesystem::path>{});
    EXPECT_EQ(left(), 0);
  }
}

TEST_F(UpdateDialogTest, APackageThatFailsVerificationIsNamedInTheDialogAndNothingIsPlaced) {
  std::string tampered = package_;
  tampered[tampered.size() / 2] ^= 0x20;
  publish(tampered, keys_.sign(package_));
  const int status = run(builder(installed_.installation()), [&](host::AppHandle& app) {
    page_eval(app, "main", "document.getElementById('check-update-btn').click(); return null;");
    ASSERT_EQ(wait_in_page(app, kDialog + ".open", "true"), true);
    page_eval(app, "main", "document.getElementById('update-modal-install').click(); return null;");
    const json failed = wait_in_page(
        app, "document.querySelector('#update-modal-body .update-error') !== null",
        "({error: document.querySelector('#update-modal-body .update-error').textContent,"
        " dialog: " +
            kDialog + "})");
    const std::string error = failed["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("更新失败: ")) << failed;
    EXPECT_NE(error.find("更新包签名校验失败: 签名与文件内容不符"), std::string::npos) << failed;
    // The dialog is ready for another try.
    EXPECT_EQ(failed["dialog"]["button"], "下载并安装") << failed;
    EXPECT_EQ(failed["dialog"]["disabled"], false) << failed;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(placed(), std::vector<std::filesystem::path>{});
  EXPECT_EQ(installed_.current(), "0.3.7");
  EXPECT_TRUE(handed_over_to().empty());
}

TEST_F(UpdateDialogTest, AProgramThatIsNotInstalledSaysSoAtOnce) {
  publish(package_, keys_.sign(package_));
  const auto not_installed = installer::find_installation(data_folder() / "build" / "zarivo");
  const int status = run(builder(not_installed), [&](host::AppHandle& app) {
    page_eval(app, "main", "document.getElementById('check-update-btn').click(); return null;");
    ASSERT_EQ(wait_in_page(app, kDialog + ".open", "true"), true);
    page_eval(app, "main", "document.getElementById('update-modal-install').click(); return null;");
    const json failed =
        wait_in_page(app, "document.querySelector('#update-modal-body .update-error') !== null",
                     "document.querySelector('#update-modal-body .update-error').textContent");
    EXPECT_EQ(failed, "更新失败: " + not_installed.error()) << failed;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(site_.requested_paths(), std::vector<std::string>{kManifestPath});
}

}  // namespace
}  // namespace zarivo::testing
