/*
 * Drives Updater end to end against a local HTTPS test server whose certificate comes from a test
 * authority, with packages signed by generated minisign keys. Each test serves a manifest and
 * usually a package, runs check() and then download_and_install() on a two-thread runtime, and
 * asserts the value or the exact error text, the paths the server was asked for, the progress
 * events and what is left under the updates folder. SetUp points the settings at the manifest URL
 * and the authority's certificate, so a test can change settings before it constructs an Updater.
 * download_and_install takes an offer id that check() handed out, and other ids are refused.
 */
#include "updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/files.h"
#include "runtime/runtime.h"
#include "support/capture_output.h"
#include "support/temp_dir.h"
#include "updater/https_test_server.h"
#include "updater/minisign_tool.h"
#include "updater/update_samples.h"

namespace zarivo::updater {
namespace {

using testing::files_below;
using ::testing::HasSubstr;
using testing::kSampleNotes;
using testing::MinisignKeys;
using testing::sample_package;
using ::testing::StartsWith;
using testing::TestCertificateAuthority;
using testing::TestWebServer;

// What a sink heard, in order.
class Recorder {
 public:
  // The sink captures this, so the Recorder must outlive every download given it. Events can
  // arrive on runtime threads while the test thread polls events(), hence the lock.
  ProgressSink sink() {
    return [this](const DownloadEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  // Returns a copy taken under the lock, so callers can iterate while further events are still
  // being appended.
  std::vector<DownloadEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DownloadEvent> events_;
};

// Members are built in declaration order: temp exists before keys writes into it, and authority
// before site takes its address. runtime, declared last, is destroyed first.
class UpdaterTest : public ::testing::Test {
 protected:
  static constexpr const char* kManifestPath = "/client/desktop/update.json";
  static constexpr const char* kPackagePath = "/downloads/zarivo-0.4.0-setup.exe";

  // The certificate file is written before ca_file names it. current_version 0.3.7 is the base
  // that OnlyAHigherVersionIsOffered compares against.
  void SetUp() override {
    authority.write_certificate(temp / "test-ca.pem");
    settings.endpoint = site.url(kManifestPath);
    settings.public_key = keys.public_key_setting();
    settings.ca_file = temp / "test-ca.pem";
    settings.current_version = "0.3.7";
  }

  // A manifest offering `version` with a package for this platform and one for Windows.
  std::string manifest(const std::string& version, const std::string& url, uint64_t size,
                       const std::string& signature) const {
    // The Windows entry copies size and signature but gets its own url, so only the entry under
    // current_platform() uses the url passed in.
    nlohmann::json package = {{"url", url}, {"size", size}, {"signature", signature}};
    nlohmann::json windows = package;
    windows["url"] = "https://zarivo.app/downloads/zarivo-" + version + "-setup.exe";
    return nlohmann::json{
        {"version", version},
        {"notes", kSampleNotes},
        {"pub_date", "2025-03-01T08:00:00+08:00"},
        {"platforms", {{std::string(current_platform()), package}, {"windows-x86_64", windows}}}}
        .dump();
  }

  // Serves `bytes` as the 0.4.0 package and publishes it with `signature`.
  void publish(const std::string& bytes, const std::string& signature) {
    // The package is served before the manifest names it, and the manifest's size is the byte
    // count of what is served.
    site.set_file(kPackagePath, bytes);
    publish_at(site.url(kPackagePath), bytes.size(), signature);
  }
  // Publishes only the manifest, for tests that serve the package elsewhere, redirect it or
  // announce a size that differs from the body.
  void publish_at(const std::string& url, uint64_t size, const std::string& signature) {
    site.set_file(kManifestPath, manifest("0.4.0", url, size, signature), "application/json");
  }

  template <class T>
  T run(runtime::Task<T> task) {
    // Blocks the test thread until the task has finished on the fixture's runtime.
    return runtime.block_on(std::move(task));
  }

  // Checks, expects the 0.4.0 offer, and downloads it.
  Result<std::filesystem::path> check_and_download(Recorder* recorder = nullptr) {
    // A fresh Updater per call, so loops over cases share no offers between cases; the data folder
    // is the same each time.
    Updater updater(settings, temp / "data");
    auto offer = run(updater.check());
    EXPECT_TRUE(offer) << offer.error();
    // An ok but empty offer records no failure above; returning an error here makes the caller's
    // assertion on the result fail instead.
    if (!offer || !*offer) return fail("no offer");
    EXPECT_EQ((*offer)->version, "0.4.0");
    // Without a recorder an empty ProgressSink is passed.
    auto placed = run(
        updater.download_and_install((*offer)->id, recorder ? recorder->sink() : ProgressSink{}));
    if (!placed) return fail(placed.error());
    EXPECT_EQ(placed->version, "0.4.0");
    return placed->file;
  }

  // Every file below the updates folder, temporary ones included.
  std::vector<std::filesystem::path> placed() const {
    return files_below(temp / "data" / "updates");
  }

  zarivo::testing::TempDir temp;
  zarivo::testing::CaptureOutput output;
  TestCertificateAuthority authority{"zarivo test authority"};
  TestWebServer site{&authority};
  MinisignKeys keys{temp / "keys"};
  UpdaterSettings settings;
  // 1536 * 1024 + 77 = 1572941 bytes, above the 1048576-byte limit that
  // APackageAboveTheSetLimitIsNotDownloaded sets.
  const std::string package = sample_package(1536 * 1024 + 77);
  runtime::Runtime runtime{2};  // destroyed before the servers
};

TEST_F(UpdaterTest, AVerifiedPackageIsPlacedAndItsProgressAddsUpToItsSize) {
  publish(package, keys.sign(package));
  Recorder recorder;
  auto placed_file = check_and_download(&recorder);
  ASSERT_TRUE(placed_file) << placed_file.error();

  EXPECT_EQ(*placed_file, temp / "data" / "updates" / "zarivo-0.4.0-linux-x86_64.exe");
  EXPECT_EQ(files::read_file(*placed_file).value_or(""), package);
  // A single file under updates shows that no temporary file was left beside the placed one.
  EXPECT_EQ(placed(), std::vector<std::filesystem::path>{*placed_file});
  EXPECT_THAT(output.out(), ::testing::Contains(HasSubstr("[更新] v0.4.0 已下载并通过签名校验")));

  const auto events = recorder.events();
  // At least four events means started, finished and two or more progress events between them.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().kind, DownloadEvent::Kind::started);
  EXPECT_EQ(events.front().content_length, package.size());
  EXPECT_EQ(events.back().kind, DownloadEvent::Kind::finished);
  uint64_t received = 0;
  // Every event strictly between the first and the last must be progress with a non-empty chunk,
  // and their lengths must sum to the package size.
  for (size_t k = 1; k + 1 < events.size(); ++k) {
    EXPECT_EQ(events[k].kind, DownloadEvent::Kind::progress);
    EXPECT_GT(events[k].chunk_length, 0u);
    received += events[k].chunk_length;
  }
  EXPECT_EQ(received, package.size());
}

TEST_F(UpdaterTest, TheOfferCarriesVersionNotesAndDate) {
  publish(package, keys.sign(package));
  Updater updater(settings, temp / "data");
  auto first = run(updater.check());
  auto second = run(updater.check());
  ASSERT_TRUE(first && *first) << (first ? "no offer" : first.error());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*first)->version, "0.4.0");
  EXPECT_EQ((*first)->notes, kSampleNotes);
  EXPECT_EQ((*first)->pub_date, "2025-03-01T08:00:00+08:00");
  // Each check issues a new id, even for an unchanged manifest.
  EXPECT_NE((*first)->id, (*second)->id);
  // Checking fetched the manifest only: nothing is downloaded or placed yet.
  EXPECT_EQ(site.requested_paths(), (std::vector<std::string>{kManifestPath, kManifestPath}));
  EXPECT_TRUE(placed().empty());
}

TEST_F(UpdaterTest, ALegacySignatureIsAcceptedToo) {
  publish(package, keys.sign(package, MinisignKeys::Form::legacy));
  auto placed_file = check_and_download();
  ASSERT_TRUE(placed_file) << placed_file.error();
  EXPECT_EQ(files::read_file(*placed_file).value_or(""), package);
}

TEST_F(UpdaterTest, ARedirectWithinHttpsIsFollowed) {
  site.set_file("/mirror/zarivo.exe", package);
  // The package path answers with a redirect to the mirror path on the same HTTPS server.
  site.set_redirect(kPackagePath, site.url("/mirror/zarivo.exe"));
  publish_at(site.url(kPackagePath), package.size(), keys.sign(package));
  auto placed_file = check_and_download();
  ASSERT_TRUE(placed_file) << placed_file.error();
  EXPECT_EQ(files::read_file(*placed_file).value_or(""), package);
}

TEST_F(UpdaterTest, BadSignaturesAreRefusedAndNothingIsPlaced) {
  std::string tampered = package;
  // Flips bit 0x20 of the byte at 1572941 / 3 = 524313 and keeps the length, so only the signature
  // check can catch it.
  tampered[package.size() / 3] ^= 0x20;
  MinisignKeys other_keys(temp / "other-keys");
  // The replacement text has the same 12 characters, so the signature file keeps its shape and
  // only the trusted comment no longer matches its signature.
  std::string comment_changed = keys.sign(package, MinisignKeys::Form::prehashed, "zarivo 0.4.0");
  comment_changed.replace(comment_changed.find("zarivo 0.4.0"), 12, "zarivo 9.9.9");

  struct Case {
    const char* what;
    std::string served;
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a tampered byte", tampered, keys.sign(package), "更新包签名校验失败: 签名与文件内容不符"},
      {"a tampered byte, legacy form", tampered, keys.sign(package, MinisignKeys::Form::legacy),
       "更新包签名校验失败: 签名与文件内容不符"},
      {"another key", package, other_keys.sign(package), "更新包签名校验失败: 签名的密钥 ID "},
      {"a tampered trusted comment", package, comment_changed,
       "更新包签名校验失败: 可信注释的签名无效"},
      {"no signature", package, "", "更新包签名校验失败: 缺少签名"},
      {"a broken signature file", package, "untrusted comment: x\n",
       "更新包签名校验失败: 签名文件格式错误：应为四行"},
  };
  // Every case republishes both files, and check_and_download builds a new Updater, so no case
  // sees a previous offer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publish(c.served, c.signature);
    auto placed_file = check_and_download();
    ASSERT_FALSE(placed_file);
    // StartsWith, because the key-ID message goes on with the key ids.
    EXPECT_THAT(placed_file.error(), StartsWith(c.error));
    EXPECT_TRUE(placed().empty());
  }
}

TEST_F(UpdaterTest, AnotherKeysSignatureIsRefusedBeforeTheDownload) {
  MinisignKeys other_keys(temp / "other-keys");
  publish(package, other_keys.sign(package));
  auto placed_file = check_and_download();
  ASSERT_FALSE(placed_file);
  EXPECT_THAT(placed_file.error(), HasSubstr(" 与配置的公钥 "));
  // check_and_download would fail the test if check() had refused. So the key mismatch is found in
  // download_and_install, before the package is requested.
  EXPECT_EQ(site.requested_paths(), std::vector<std::string>{kManifestPath});
}

TEST_F(UpdaterTest, AnUnreadableKeySettingIsAnError) {
  publish(package, keys.sign(package));
  settings.public_key = "not a key";
  // The unreadable key does not stop check(); the error comes from download_and_install, and
  // nothing is written.
  auto placed_file = check_and_download();
  ASSERT_FALSE(placed_file);
  EXPECT_EQ(placed_file.error(), "更新公钥无效: 公钥设置不是 Base64 文本");
  EXPECT_TRUE(placed().empty());
}

TEST_F(UpdaterTest, APlainHttpEndpointIsRefusedWithoutARequest) {
  // Built without an authority, this server speaks plain HTTP.
  TestWebServer plain(nullptr);
  plain.set_file(kManifestPath,
                 manifest("0.4.0", site.url(kPackagePath), package.size(), keys.sign(package)));
  settings.endpoint = plain.url(kManifestPath);
  Updater updater(settings, temp / "data");
  auto offer = run(updater.check());
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(),
            "获取更新清单失败 (" + plain.url(kManifestPath) + "): 拒绝非 HTTPS 地址");
  // The scheme is refused before any connection, so the plain server logs no path.
  EXPECT_TRUE(plain.requested_paths().empty());
}

TEST_F(UpdaterTest, PlainHttpPackagesAreRefusedAtTheCheckAndRedirectsToThemAtTheDownload) {
  TestWebServer plain(nullptr);
  plain.set_file(kPackagePath, package);
  publish_at(plain.url(kPackagePath), package.size(), keys.sign(package));
  // A manifest whose package URL is plain HTTP is itself rejected as malformed at check time.
  auto offer = run(Updater(settings, temp / "data").check());
  ASSERT_FALSE(offer) << "a plain http package was offered";
  EXPECT_EQ(offer.error(), "更新清单格式错误: 字段 platforms." + std::string(current_platform()) +
                               ".url 应为 https:// 地址");

  // The manifest now names an HTTPS URL, so check passes. The download then refuses the redirect
  // target without contacting it.
  site.set_redirect("/downloads/moved.exe", plain.url(kPackagePath));
  publish_at(site.url("/downloads/moved.exe"), package.size(), keys.sign(package));
  auto placed_file = check_and_download();
  ASSERT_FALSE(placed_file);
  EXPECT_EQ(placed_file.error(), "下载更新失败 (" + site.url("/downloads/moved.exe") +
                                     "): 拒绝重定向到非 HTTPS 地址: " + plain.url(kPackagePath));
  EXPECT_TRUE(placed().empty());
  EXPECT_TRUE(plain.requested_paths().empty());
}

TEST_F(UpdaterTest, AnUntrustedCertificateIsRefused) {
  TestCertificateAuthority stranger("unknown authority");
  TestWebServer untrusted(&stranger);
  untrusted.set_file(kManifestPath, manifest("0.4.0", untrusted.url(kPackagePath), package.size(),
                                             keys.sign(package)));
  untrusted.set_file(kPackagePath, package);

  // The manifest on the untrusted server.
  UpdaterSettings on_stranger = settings;
  on_stranger.endpoint = untrusted.url(kManifestPath);
  auto offer = run(Updater(on_stranger, temp / "data").check());
  ASSERT_FALSE(offer);
  EXPECT_THAT(offer.error(),
              StartsWith("获取更新清单失败 (" + untrusted.url(kManifestPath) + "): "));
  EXPECT_THAT(offer.error(),
              HasSubstr("SSL certificate problem: unable to get local issuer certificate"));

  // The package on the untrusted server.
  publish_at(untrusted.url(kPackagePath), package.size(), keys.sign(package));
  auto placed_file = check_and_download();
  ASSERT_FALSE(placed_file);
  EXPECT_THAT(placed_file.error(),
              StartsWith("下载更新失败 (" + untrusted.url(kPackagePath) + "): "));
  EXPECT_THAT(placed_file.error(),
              HasSubstr("SSL certificate problem: unable to get local issuer certificate"));
  EXPECT_TRUE(placed().empty());
  EXPECT_TRUE(untrusted.requested_paths().empty());  // no request passed the handshake
}

TEST_F(UpdaterTest, WithoutTheTestAuthorityTheSitesCertificateIsRefused) {
  publish(package, keys.sign(package));
  // With ca_file empty the test authority's certificate is not accepted, so even the trusted site
  // fails the handshake.
  settings.ca_file.clear();
  auto offer = run(Updater(settings, temp / "data").check());
  ASSERT_FALSE(offer);
  EXPECT_THAT(offer.error(),
              HasSubstr("SSL certificate problem: unable to get local issuer certificate"));
}

TEST_F(UpdaterTest, BodiesBeyondTheManifestsSizeOrTheLimitAreRefused) {
  const std::string signature = keys.sign(package);
  const std::string larger = package + "EXTRA";
  struct Case {
    const char* what;
    std::function<void()> serve;
    std::string error;
  };
  // The size in the message is the manifest's 1572941, not a configured maximum, so five extra
  // bytes already fail.
  const std::string too_large = "下载更新失败 (" + site.url(kPackagePath) + "): 响应大于 " +
                                std::to_string(package.size()) + " 字节";
  // Broken off at 1572941 / 2 = 786470 bytes, the transfer error counts 786471 bytes remaining.
  // The not-found case reaches its 404 through a redirect to an unserved path.
  const std::vector<Case> cases = {
      {"announced larger", [&] { site.set_file(kPackagePath, larger); }, too_large},
      {"larger without a length", [&] { site.set_unannounced_file(kPackagePath, larger); },
       too_large},
      {"smaller", [&] { site.set_file(kPackagePath, package.substr(0, 1000)); },
       "更新包不完整: 收到 1000 字节，清单写明 " + std::to_string(package.size()) + " 字节"},
      {"broken off", [&] { site.set_broken_file(kPackagePath, package, package.size() / 2); },
       "下载更新失败 (" + site.url(kPackagePath) + "): transfer closed with " +
           std::to_string(package.size() - package.size() / 2) + " bytes remaining to read"},
      {"not found", [&] { site.set_redirect(kPackagePath, site.url("/missing")); },
       "下载更新失败 (" + site.url(kPackagePath) + "): 请求返回非 200 状态: 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // serve() replaces the package body first. The manifest then announces the real package's size
    // and signature.
    c.serve();
    publish_at(site.url(kPackagePath), package.size(), signature);
    auto placed_file = check_and_download();
    ASSERT_FALSE(placed_file);
    EXPECT_THAT(placed_file.error(), StartsWith(c.error));
    EXPECT_TRUE(placed().empty());
  }
}

TEST_F(UpdaterTest, ADownloadThatStallsFails) {
  // The body stalls after 0 bytes, and with stall_timeout at one second the transfer is aborted
  // for too little throughput.
  site.set_stalled_file(kPackagePath, package, 0);
  publish_at(site.url(kPackagePath), package.size(), keys.sign(package));
  settings.stall_timeout = std::chrono::seconds(1);
  auto placed_file = check_and_download();
  ASSERT_FALSE(placed_file);
  EXPECT_THAT(placed_file.error(), StartsWith("下载更新失败 (" + site.url(kPackagePath) +
                                              "): Operation too slow. Less than 1 bytes/sec"));
  EXPECT_TRUE(placed().empty());
}

TEST_F(UpdaterTest, ADownloadStillRunningWhenTheRuntimeEndsIsStopped) {
  // This server sends 4096 bytes and then stalls, so the download is still running when its
  // runtime is destroyed.
  site.set_stalled_file(kPackagePath, package, 4096);
  publish_at(site.url(kPackagePath), package.size(), keys.sign(package));
  Updater updater(settings, temp / "data");
  auto offer = run(updater.check());
  ASSERT_TRUE(offer && *offer);

  Recorder recorder;
  std::atomic<bool> resumed{false};
  auto own_runtime = std::make_unique<runtime::Runtime>(2);
  // The coroutine takes the Updater, id and sink as parameters, so its frame holds its own copies.
  // Only resumed is a reference, and it lives until the test ends.
  own_runtime->spawn([](Updater updater, uint32_t id, ProgressSink sink,
                        std::atomic<bool>& resumed) -> runtime::Task<void> {
    co_await updater.download_and_install(id, std::move(sink));
    resumed = true;
  }(updater, (*offer)->id, recorder.sink(), resumed));
  // Waits at most 60 seconds for the second event before failing the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (recorder.events().size() < 2) {  // Started and the first bytes
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the download did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  own_runtime.reset();  // stops the transfer and joins its thread
  // The task was destroyed without returning from the download, so the line after co_await never
  // ran.
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(placed().empty());
}

TEST_F(UpdaterTest, APackageAboveTheSetLimitIsNotDownloaded) {
  publish(package, keys.sign(package));
  // 1048576 is below the 1572941-byte package, so the size from the manifest is refused before the
  // package is requested.
  settings.max_package_bytes = 1024 * 1024;
  auto placed_file = check_and_download();
  ASSERT_FALSE(placed_file);
  EXPECT_EQ(placed_file.error(),
            "更新包大小 " + std::to_string(package.size()) + " 字节超过上限 1048576 字节");
  EXPECT_EQ(site.requested_paths(), std::vector<std::string>{kManifestPath});
}

TEST_F(UpdaterTest, OnlyAHigherVersionIsOffered) {
  struct Case {
    const char* version;
    bool offered;
  };
  // One Updater serves every case, and each check reads the manifest anew.
  Updater updater(settings, temp / "data");
  // Against 0.3.7, 0.3.10 is higher because parts compare as numbers, and 0.3.8-alpha.1 is a
  // pre-release of a higher patch, so both are offered. 0.3.7-rc.2 precedes 0.3.7, and build
  // metadata does not raise 0.3.7, so neither of those is offered.
  for (const Case& c :
       {Case{"0.3.10", true}, Case{"0.4.0", true}, Case{"1.0.0-beta", true},
        Case{"0.3.8-alpha.1", true}, Case{"0.3.7", false}, Case{"0.3.7+build.20250301", false},
        Case{"0.3.7-rc.2", false}, Case{"0.3.6", false}, Case{"0.2.12", false}}) {
    // Size 10 and signature s are never checked, since nothing is downloaded.
    site.set_file(kManifestPath, manifest(c.version, site.url(kPackagePath), 10, "s"));
    auto offer = run(updater.check());
    ASSERT_TRUE(offer) << c.version << ": " << offer.error();
    EXPECT_EQ(offer->has_value(), c.offered) << c.version;
    if (*offer) {
      EXPECT_EQ((*offer)->version, c.version);
    }
  }
}

TEST_F(UpdaterTest, AManifestWithoutThisPlatformOffersNothing) {
  // No platforms entry has this key, so check succeeds with no offer.
  settings.platform = "macos-aarch64";
  publish(package, keys.sign(package));
  auto offer = run(Updater(settings, temp / "data").check());
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_FALSE(*offer);
}

TEST_F(UpdaterTest, AManifestThatDoesNotReadIsAnErrorNeverAnOffer) {
  Updater updater(settings, temp / "data");
  struct Case {
    std::string body;
    std::string error;
  };
  for (const Case& c : {
           Case{"<!DOCTYPE html><title>维护中</title>",
                "更新清单格式错误: expected value at line 1 column 1"},
           Case{R"({"version": "0.4.0"})", "更新清单格式错误: 缺少字段 platforms"},
           Case{R"({"version": "最新版", "platforms": {}})",
                "更新清单格式错误: version 不是语义化版本: \"最新版\""},
       }) {
    site.set_file(kManifestPath, c.body, "application/json");
    auto offer = run(updater.check());
    ASSERT_FALSE(offer) << c.body;
    EXPECT_EQ(offer.error(), c.error);
  }

  // 2 << 20 = 2097152 spaces exceed the 1048576-byte manifest cap that the error names.
  site.set_file(kManifestPath, std::string(2 << 20, ' '), "application/json");
  auto offer = run(updater.check());
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(),
            "获取更新清单失败 (" + site.url(kManifestPath) + "): 响应大于 1048576 字节");

  settings.endpoint = site.url("/client/desktop/missing.json");
  offer = run(Updater(settings, temp / "data").check());
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(),
            "获取更新清单失败 (" + settings.endpoint + "): 请求返回非 200 状态: 404 Not Found");
}

TEST_F(UpdaterTest, AnUnknownOfferIsRefused) {
  publish(package, keys.sign(package));
  Updater updater(settings, temp / "data");
  // Id 42 was never handed out by this Updater, and no request is made.
  auto placed_file = run(updater.download_and_install(42, {}));
  ASSERT_FALSE(placed_file);
  EXPECT_EQ(placed_file.error(), "更新已失效，请重新检查更新");
  EXPECT_EQ(site.requested_paths(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zarivo::updater
