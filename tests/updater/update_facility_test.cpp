// The updater as the pages reach it: its settings come from the application configuration, and a
// verified package is installed beside the running version and handed over to, against a loopback
// HTTPS update site with packages signed by Debian's minisign.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "installer/successor.h"
#include "platform/host/app_context.h"
#include "platform/host/embedded_pages.h"
#include "runtime/runtime.h"
#include "shell/updater_facility.h"
#include "support/capture_output.h"
#include "support/temp_dir.h"
#include "updater/https_test_server.h"
#include "updater/installed_program.h"
#include "updater/minisign.h"
#include "updater/minisign_tool.h"
#include "updater/update_samples.h"
#include "version/app_version.h"

namespace zarivo::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zarivo::testing::InstalledProgram;
using zarivo::testing::MinisignKeys;

// Both paths are served by the loopback site. publish fills them, and the refusal test expects
// only kManifestPath to be requested.
constexpr const char* kManifestPath = "/client/desktop/update.json";
constexpr const char* kPackagePath = "/downloads/zarivo-0.4.0-linux-x86_64.tar.gz";

// The endpoint and key variables are cleared so the values come from the embedded configuration.
TEST(UpdaterConfiguration, TheApplicationConfigurationIsTheOneSource) {
  ::unsetenv("ZARIVO_UPDATE_ENDPOINT");
  ::unsetenv("ZARIVO_UPDATE_PUBKEY");
  const host::AppContext context = host::build_app_context(host::embedded_pages());
  EXPECT_EQ(context.identity.version, app_version());
  EXPECT_EQ(context.identity.version, "0.3.7");
  // ASSERT stops the test before endpoints[0] is read from an empty list.
  ASSERT_EQ(context.updater.endpoints,
            std::vector<std::string>{"https://zarivo.app/client/desktop/update.json"});
  const updater::UpdaterSettings settings = updater_settings_for(context);
  EXPECT_EQ(settings.endpoint, context.updater.endpoints[0]);
  EXPECT_EQ(settings.public_key, context.updater.public_key);
  EXPECT_EQ(settings.current_version, context.identity.version);

  // The maker's key is a minisign public-key file in Base64.
  EXPECT_EQ(context.updater.public_key.size(), 152u);
  // The setting must decode as a minisign public-key file, and its key id is compared as text.
  auto key = updater::minisign::read_public_key_setting(context.updater.public_key);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(updater::minisign::key_id_text(key->key_id), "DB642B583386FB49");
}

TEST(UpdaterConfiguration, TheEnvironmentReplacesEndpointAndKeyInTheConfiguration) {
  ::setenv("ZARIVO_UPDATE_ENDPOINT", "https://127.0.0.1:8443/client/desktop/update.json", 1);
  ::setenv("ZARIVO_UPDATE_PUBKEY", "dGVzdA==", 1);
  // Each build_app_context call reads the environment anew, so the set values replace the
  // configuration's endpoint and key.
  host::AppContext context = host::build_app_context(host::embedded_pages());
  EXPECT_EQ(context.updater.endpoints,
            std::vector<std::string>{"https://127.0.0.1:8443/client/desktop/update.json"});
  EXPECT_EQ(context.updater.public_key, "dGVzdA==");
  EXPECT_EQ(updater_settings_for(context).endpoint,
            "https://127.0.0.1:8443/client/desktop/update.json");
  // Empty values count as unset.
  ::setenv("ZARIVO_UPDATE_ENDPOINT", "", 1);
  ::setenv("ZARIVO_UPDATE_PUBKEY", "", 1);
  // Rebuilding after setting the variables empty brings back the configured endpoint and a key of
  // the configured length.
  context = host::build_app_context(host::embedded_pages());
  EXPECT_EQ(context.updater.endpoints,
            std::vector<std::string>{"https://zarivo.app/client/desktop/update.json"});
  EXPECT_EQ(context.updater.public_key.size(), 152u);
  ::unsetenv("ZARIVO_UPDATE_ENDPOINT");
  ::unsetenv("ZARIVO_UPDATE_PUBKEY");
}

// What the stand-in for the hand-over was asked to start, and whether this process was to end.
struct Restarts {
  // Each callback takes this lock before touching calls, left or started_pids.
  std::mutex mutex;
  // One entry per hand-over request, in order, holding the program path and the arguments passed.
  std::vector<std::pair<fs::path, std::vector<std::string>>> calls;
  // Returned from every recorded hand-over; the default is a success.
  Result<> answer;  // success: the new version has taken over
  // Counts calls of the leave callback. Tests expect 1 after a successful hand-over and 0 when
  // installing fails.
  int left = 0;
};

class UpdateFacilityTest : public ::testing::Test {
 protected:
  // Order matters here. The test authority's certificate is written and exported through
  // ZARIVO_UPDATE_CA_FILE before any updater settings are built, so the updater can trust the
  // loopback site. The context's endpoint and key are then pointed at this site and at the freshly
  // generated key pair.
  void SetUp() override {
    ::unsetenv("ZARIVO_UPDATE_ENDPOINT");
    ::unsetenv("ZARIVO_UPDATE_PUBKEY");
    authority.write_certificate(temp / "test-ca.pem");
    ::setenv("ZARIVO_UPDATE_CA_FILE", (temp / "test-ca.pem").c_str(), 1);
    context.updater.endpoints = {site.url(kManifestPath)};
    context.updater.public_key = keys.public_key_setting();
  }

  // The package goes up first, then a manifest naming its URL, size and minisign signature under
  // the linux-x86_64 platform.
  void publish(const std::string& version, const std::string& package) {
    site.set_file(kPackagePath, package, "application/gzip");
    // The signature covers exactly these bytes. Replacing the package later with set_file leaves
    // the manifest signing the old bytes.
    nlohmann::json entry = {{"url", site.url(kPackagePath)},
                            {"size", package.size()},
                            {"signature", keys.sign(package)}};
    site.set_file(kManifestPath,
                  nlohmann::json{{"version", version},
                                 {"notes", zarivo::testing::kSampleNotes},
                                 {"platforms", {{"linux-x86_64", entry}}}}
                      .dump(),
                  "application/json");
  }

  // The updater handing over to the new version's real program (without a single-instance guard).
  UpdaterPageFacility starting_facility() {
    // Unlike facility, this starts the installed program for real. Each pid is recorded so
    // TearDown can kill it, and a start failure becomes a failed Result carrying its error.
    InstallTarget target{installed.installation(), arguments,
                         [this](const fs::path& program, const std::vector<std::string>& args) {
                           auto started = installer::start_successor(program, args);
                           if (!started) return Result<>(fail(started.error()));
                           std::lock_guard lock(restarts.mutex);
                           started_pids.push_back(*started);
                           return Result<>{};
                         },
                         [this] {
                           std::lock_guard lock(restarts.mutex);
                           ++restarts.left;
                         }};
    // Each facility gets an Updater built from the context as it is now, so a version set on
    // context beforehand takes effect.
    return UpdaterPageFacility(updater::Updater(updater_settings_for(context), temp / "data"),
                               std::move(target));
  }

  void TearDown() override {
    // SIGKILL followed by waitpid reaps each started process, so none remains running or as a
    // zombie after the test.
    for (const pid_t pid : started_pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::unsetenv("ZARIVO_UPDATE_CA_FILE");
  }

  // The hand-over only records the request and returns restarts.answer, so nothing is started.
  UpdaterPageFacility facility(Result<installer::Installation> installation) {
    InstallTarget target{std::move(installation), arguments,
                         [this](const fs::path& program, const std::vector<std::string>& args) {
                           std::lock_guard lock(restarts.mutex);
                           restarts.calls.emplace_back(program, args);
                           return restarts.answer;
                         },
                         [this] {
                           std::lock_guard lock(restarts.mutex);
                           ++restarts.left;
                         }};
    return UpdaterPageFacility(updater::Updater(updater_settings_for(context), temp / "data"),
                               std::move(target));
  }

  // The check's answer as the page reads it.
  nlohmann::json check(UpdaterPageFacility& updater) {
    // block_on waits on this thread for the check to finish on the runtime.
    auto answer = runtime.block_on(updater.check());
    EXPECT_TRUE(answer) << answer.error();
    // A failed check parses as JSON null, like a check that found nothing.
    return nlohmann::json::parse(answer.value_or("null"));
  }

  Result<> install(UpdaterPageFacility& updater) {
    const nlohmann::json offer = check(updater);
    // The offer's id is passed back as the page would; progress events are ignored.
    if (!offer.is_object()) return fail("no offer: " + offer.dump());
    return runtime.block_on(
        updater.download_and_install(offer["id"].get<uint32_t>(), [](auto, auto) {}));
  }

  // Members are built in this order and destroyed in reverse. keys and installed live under temp,
  // and site needs authority.
  zarivo::testing::TempDir temp;
  zarivo::testing::CaptureOutput output;
  zarivo::testing::TestCertificateAuthority authority{"zarivo test authority"};
  zarivo::testing::TestWebServer site{&authority};
  MinisignKeys keys{temp / "keys"};
  // Built from the embedded configuration; SetUp then points its endpoint and key at the test site
  // and keys.
  host::AppContext context = host::build_app_context(host::embedded_pages());
  // Tests expect this installation to start with 0.3.7 as its current version and program.
  InstalledProgram installed{temp / "prefix" / "lib" / "zarivo"};
  // A start at login, with an argument a later version may know.
  const std::vector<std::string> arguments{"/opt/zarivo/bin/zarivo", "--autostart",
                                           "--no-such-option-kept", "新闻 壁纸"};
  Restarts restarts;
  std::vector<pid_t> started_pids;  // the new versions' processes that took over
  runtime::Runtime runtime{2};      // destroyed before the servers
};

// The running version comes from context.identity.version, so each facility is built after it is
// set. An equal version gets null, and 0.3.9 gets the 0.4.0 offer.
TEST_F(UpdateFacilityTest, TheRunningVersionIsTheConfigurationsSoItIsNeverOffered) {
  publish("0.4.0", zarivo::testing::update_package("0.4.0"));
  context.identity.version = "0.4.0";
  auto as_040 = facility(installed.installation());
  EXPECT_TRUE(check(as_040).is_null());
  context.identity.version = "0.3.9";
  auto as_039 = facility(installed.installation());
  EXPECT_EQ(check(as_039)["version"], "0.4.0");
}

TEST_F(UpdateFacilityTest, AVerifiedPackageIsInstalledBesideTheRunningVersionAndHandedOverTo) {
  publish("0.4.0", zarivo::testing::update_package("0.4.0"));
  auto updater = facility(installed.installation());
  auto installed_update = install(updater);
  ASSERT_TRUE(installed_update) << installed_update.error();

  // The new version makes itself current once it has taken over.
  EXPECT_EQ(installed.current(), "0.3.7");
  EXPECT_EQ(files::read_file(installed.root() / "0.4.0" / "zarivo").value_or(""),
            "\x7f"
            "ELF zarivo 0.4.0");
  EXPECT_EQ(files::read_file(installed.program()).value_or(""),
            "\x7f"
            "ELF zarivo 0.3.7");
  ASSERT_EQ(restarts.calls.size(), 1u);
  EXPECT_EQ(restarts.calls[0].first, installed.root() / "0.4.0" / "zarivo");
  // Started because the user asked for it: with its main window, so without "--autostart".
  EXPECT_EQ(
      restarts.calls[0].second,
      (std::vector<std::string>{"/opt/zarivo/bin/zarivo", "--no-such-option-kept", "新闻 壁纸"}));
  // After the accepted hand-over the leave callback ran exactly once.
  EXPECT_EQ(restarts.left, 1);
  // The package is not kept once installed.
  EXPECT_TRUE(zarivo::testing::files_below(temp / "data" / "updates").empty());
  EXPECT_THAT(output.out(), ::testing::Contains(HasSubstr("[更新] v0.4.0 已安装到 ")));
}

TEST_F(UpdateFacilityTest, AProgramThatIsNotInstalledSaysSoAtOnceWithoutDownloading) {
  publish("0.4.0", zarivo::testing::update_package("0.4.0"));
  // A program found under a build folder is not an installation. Installing it is refused after
  // the check and before any download.
  auto updater = facility(installer::find_installation(temp / "build" / "src" / "zarivo"));
  auto refused = install(updater);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("此程序不是安装版（"));
  // Only the manifest was fetched, never the package.
  EXPECT_EQ(site.requested_paths(), std::vector<std::string>{kManifestPath});
  EXPECT_TRUE(restarts.calls.empty());
}

TEST_F(UpdateFacilityTest, PackagesThatCannotBeInstalledLeaveTheRunningVersionCurrent) {
  const std::string good = zarivo::testing::update_package("0.4.0");
  std::string tampered = good;
  // Flipping one bit of the middle byte keeps the size right but breaks the signature.
  tampered[tampered.size() / 2] ^= 0x10;
  struct Case {
    const char* what;
    std::function<void()> serve;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a tampered package",
       [&] {
         publish("0.4.0", good);
         // The manifest keeps the signature of the good bytes while the same URL now serves the
         // tampered ones.
         site.set_file(kPackagePath, tampered, "application/gzip");
       },
       "更新包签名校验失败: 签名与文件内容不符"},
      {"a package climbing out of its folder",
       [&] { publish("0.4.0", zarivo::testing::climbing_package("0.4.0")); },
       "更新包无法解压: 条目 \"zarivo-0.4.0/../0.3.7/zarivo\" 路径含有 \"..\""},
  };
  // The fixture is shared by all cases. Each case republishes and builds a new facility, and must
  // leave no new-version folder, stored package or hand-over behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.serve();
    auto updater = facility(installed.installation());
    auto refused = install(updater);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(installed.current(), "0.3.7");
    EXPECT_EQ(files::read_file(installed.program()).value_or(""),
              "\x7f"
              "ELF zarivo 0.3.7");
    EXPECT_FALSE(fs::exists(installed.root() / "0.4.0"));
    EXPECT_TRUE(restarts.calls.empty());
    // A refused package is not kept.
    EXPECT_EQ(zarivo::testing::files_below(temp / "data" / "updates"), std::vector<fs::path>{});
  }
  // No case reached the leave callback.
  EXPECT_EQ(restarts.left, 0);
}

TEST_F(UpdateFacilityTest, ANewVersionThatDoesNotStartIsSwitchedBackAndTheRunningOneGoesOn) {
  struct Case {
    const char* what;
    std::string program;
    std::string error;
  };
  // The new version's expected place, used in the message for a program that cannot run.
  const fs::path new_program = installed.root() / "0.4.0" / "zarivo";
  const std::vector<Case> cases = {
      {"exits at once", zarivo::testing::kExitingProgram,
       "新版本启动后退出（退出码 3），未完成启动"},
      {"crashes", zarivo::testing::kCrashingProgram, "新版本启动时崩溃（信号 SIGSEGV）"},
      {"cannot run", "",
       "无法启动新版本 " + new_program.string() + ": Exec format error (os error 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case's program text becomes the new version's program inside a gzipped archive.
    publish("0.4.0", zarivo::testing::update_archive("0.4.0", c.program).gzipped());
    auto updater = starting_facility();
    auto refused = install(updater);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(installed.current(), "0.3.7");
    EXPECT_FALSE(fs::exists(installed.root() / "0.4.0"));
    EXPECT_EQ(zarivo::testing::files_below(temp / "data" / "updates"), std::vector<fs::path>{});
    EXPECT_EQ(restarts.left, 0);  // this process goes on
  }
}

TEST_F(UpdateFacilityTest, ANewVersionThatStartsTakesOverAndThisOneLeaves) {
  publish("0.4.0",
          zarivo::testing::update_archive("0.4.0", zarivo::testing::kStartingProgram).gzipped());
  auto updater = starting_facility();
  auto installed_update = install(updater);
  ASSERT_TRUE(installed_update) << installed_update.error();
  EXPECT_EQ(installed.current(), "0.3.7");  // the new version's own step, once it has reported
  // Exactly one real process was started; TearDown kills it.
  EXPECT_EQ(started_pids.size(), 1u);
  EXPECT_EQ(restarts.left, 1);
}

// Only elements exactly equal to "--autostart" after the first are removed, every time they occur.
// Near variants stay, the first element stays even when it equals "--autostart", and an empty list
// stays empty.
TEST(NewVersionArguments, OnlyTheStartAtLoginIsDropped) {
  using Arguments = std::vector<std::string>;
  struct Case {
    Arguments given, kept;
  };
  for (const Case& c : {
           Case{{"zarivo"}, {"zarivo"}},
           Case{{"zarivo", "--autostart"}, {"zarivo"}},
           Case{{"/usr/bin/zarivo", "--autostart", "新闻 壁纸", "--autostart"},
                {"/usr/bin/zarivo", "新闻 壁纸"}},
           Case{{"zarivo", "--autostart=1", "-autostart", "--AUTOSTART", "autostart"},
                {"zarivo", "--autostart=1", "-autostart", "--AUTOSTART", "autostart"}},
           Case{{"--autostart", "--autostart"}, {"--autostart"}},  // the program's name stays
           Case{{}, {}},
       }) {
    EXPECT_EQ(new_version_arguments(c.given), c.kept);
  }
}

}  // namespace
}  // namespace zarivo::shell
