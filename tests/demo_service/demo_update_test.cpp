// The demo's update site: the update made at build time, offered and downloaded by the program's
// own updater over HTTPS, with the demo's certificate authority trusted beside the system's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/base64.h"
#include "common/files.h"
#include "demo_service/demo_fixture.h"
#include "demo_service/update_site.h"
#include "support/temp_dir.h"
#include "updater/minisign.h"
#include "updater/updater.h"

namespace zarivo {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The package paths that the plain HTTP origins are probed for, one for each platform that the
// first test downloads.
constexpr const char* kPackages[] = {"/downloads/zarivo-0.4.0-linux-x86_64.tar.gz",
                                     "/downloads/zarivo-0.4.0-windows-x86_64.zip"};

class DemoUpdateTest : public testing::DemoServiceTest {
 protected:
  // Points the updater at the demo's update site: its manifest, key and authority file. Version
  // 0.3.7 is below the 0.4.0 that the first test expects to be offered.
  updater::UpdaterSettings settings() const {
    updater::UpdaterSettings settings;
    settings.endpoint = service->update_site().manifest_url();
    settings.public_key = service->update_site().public_key_setting();
    settings.ca_file = service->update_site().ca_file();
    settings.current_version = "0.3.7";
    return settings;
  }

  // The updater's data folder is temp / "data", and downloads land in its "updates" folder.
  zarivo::testing::TempDir temp;
};

TEST_F(DemoUpdateTest, TheUpdateSiteOffersTheBuiltPackagesForBothPlatforms) {
  const demo::UpdateSite& site = service->update_site();
  // The manifest is served over HTTPS on loopback, on whatever port the site was given.
  EXPECT_THAT(site.manifest_url(),
              MatchesRegex("https://127\\.0\\.0\\.1:[0-9]+/client/desktop/update\\.json"));
  // The key setting must parse as a minisign key and must equal the base64 of the built
  // update-key.pub file.
  auto key = updater::minisign::read_public_key_setting(site.public_key_setting());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(site.public_key_setting(),
            base64::encode(
                files::read_file(demo::built_update_folder() / "update-key.pub").value_or("")));

  struct Case {
    const char* platform;
    const char* file_name;
  };
  // Each platform gets its own Updater, so the offer and the downloaded file belong to that
  // platform.
  for (const Case& c : {Case{"linux-x86_64", "zarivo-0.4.0-linux-x86_64.tar.gz"},
                        Case{"windows-x86_64", "zarivo-0.4.0-windows-x86_64.zip"}}) {
    SCOPED_TRACE(c.platform);
    updater::UpdaterSettings on_platform = settings();
    on_platform.platform = c.platform;
    updater::Updater updater(on_platform, temp / "data");
    // The outer result says whether the check ran; the inner optional says whether an update is
    // offered.
    auto offer = run(updater.check());
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(*offer);
    EXPECT_EQ((*offer)->version, "0.4.0");
    EXPECT_THAT((*offer)->notes.value_or(""),
                HasSubstr("修复多显示器环境下新闻小组件位置错乱的问题"));
    EXPECT_EQ((*offer)->pub_date, "2025-06-01T10:00:00+08:00");

    // The placed file must equal the built package byte for byte. The built package must not be
    // empty, so the comparison cannot pass with value_or("") on both sides.
    auto placed = run(updater.download_and_install((*offer)->id, {}));
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(placed->file, temp / "data" / "updates" / c.file_name);
    const auto built = files::read_file(demo::built_update_folder() / c.file_name);
    ASSERT_TRUE(built) << built.error();
    EXPECT_FALSE(built->empty());
    EXPECT_EQ(files::read_file(placed->file).value_or(""), *built);
  }
}

// With the authority file cleared, only the system's authorities remain, and they do not know the
// demo's issuer.
TEST_F(DemoUpdateTest, WithoutTheDemosAuthorityItsCertificateIsRefused) {
  updater::UpdaterSettings untrusted = settings();
  untrusted.ca_file.clear();
  auto offer = run(updater::Updater(untrusted, temp / "data").check());
  ASSERT_FALSE(offer);
  EXPECT_THAT(offer.error(),
              HasSubstr("SSL certificate problem: unable to get local issuer certificate"));
}

TEST_F(DemoUpdateTest, ThePlainHttpPortsDoNotServeTheUpdate) {
  const std::string https_origin = service->update_site().manifest_url().substr(
      0, service->update_site().manifest_url().find("/client/"));
  // None of the service's plain HTTP origins may serve the manifest or either package.
  for (const std::string& origin :
       {service->cdn_endpoint(), service->direct_endpoint(), service->site_url()}) {
    for (const char* path : {"/client/desktop/update.json", kPackages[0], kPackages[1]}) {
      EXPECT_EQ(get(origin + path).status, 404) << origin << path;
    }
  }
  // Nor does the update site speak plain HTTP.
  std::string plain = https_origin;
  // Replacing "https" (five characters) with "http" keeps the host and port, so the TLS port is
  // asked in plain HTTP.
  plain.replace(0, 5, "http");
  auto answer = run(client.get(plain + "/client/desktop/update.json"));
  // Either a failed request or any status other than 200 passes.
  EXPECT_TRUE(!answer || answer->status != 200) << plain;
  // And the updater refuses a plain address without asking.
  updater::UpdaterSettings on_plain = settings();
  on_plain.endpoint = service->site_url() + "/client/desktop/update.json";
  auto offer = run(updater::Updater(on_plain, temp / "data").check());
  ASSERT_FALSE(offer);
  EXPECT_THAT(offer.error(), HasSubstr("拒绝非 HTTPS 地址"));
}

TEST_F(DemoUpdateTest, TheAuthorityFileIsPrivateAndRemovedWithTheService) {
  const std::filesystem::path ca_file = service->update_site().ca_file();
  ASSERT_TRUE(std::filesystem::exists(ca_file));
  EXPECT_THAT(files::read_file(ca_file).value_or(""), StartsWith("-----BEGIN CERTIFICATE-----"));
  const auto folder = ca_file.parent_path();
  // Masking with perms::all keeps only the rwx bits, so the folder must be exactly 0700.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Destroying the service must delete both the authority file and its folder.
  service.reset();
  EXPECT_FALSE(std::filesystem::exists(ca_file));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace zarivo
