/*
 * Tests how updater settings and page replies are built. updater_settings copies the given
 * endpoint, key and version and takes ca_file from ZARIVO_UPDATE_CA_FILE, with fixed defaults for
 * the rest. current_platform names the build's platform. offer_reply_json and
 * progress_message_json produce the JSON the page reads, and package_file_name names a downloaded
 * package. The environment persists across tests in one process, so each test that depends on the
 * variable sets or clears it itself.
 */
#include "updater/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "updater/updater.h"

namespace zarivo::updater {
namespace {

TEST(UpdaterSettings, EndpointKeyAndVersionAreThoseGivenTheRestTheDefaults) {
  ::unsetenv("ZARIVO_UPDATE_CA_FILE");
  // The variable is cleared first so a value left by another test cannot fill ca_file.
  const UpdaterSettings settings =
      updater_settings("https://zarivo.app/client/desktop/update.json", "a2V5", "0.3.7");
  EXPECT_EQ(settings.endpoint, "https://zarivo.app/client/desktop/update.json");
  EXPECT_EQ(settings.public_key, "a2V5");
  EXPECT_EQ(settings.current_version, "0.3.7");
  EXPECT_TRUE(settings.ca_file.empty());
  // 512u << 20 is 536870912 bytes, that is 512 MiB.
  EXPECT_EQ(settings.max_package_bytes, 512u << 20);
  EXPECT_EQ(settings.user_agent, http::kUserAgent);
  EXPECT_EQ(settings.connect_timeout, http::kConnectTimeout);
  EXPECT_EQ(settings.manifest_timeout, http::kRequestTimeout);
  EXPECT_EQ(settings.stall_timeout, http::kDownloadRequestTimeout);
}

TEST(UpdaterSettings, TheEnvironmentNamesExtraAuthorities) {
  // Endpoint and key may be empty here because only ca_file is examined.
  auto ca_file = [] { return updater_settings("", "", "0.3.7").ca_file; };
  ::setenv("ZARIVO_UPDATE_CA_FILE", "/tmp/zarivo-demo/演示 证书.ca.pem", 1);
  // A path with spaces and non-ASCII characters is taken verbatim.
  EXPECT_EQ(ca_file(), std::filesystem::path("/tmp/zarivo-demo/演示 证书.ca.pem"));
  // Empty counts as unset: the system's store only.
  ::setenv("ZARIVO_UPDATE_CA_FILE", "", 1);
  EXPECT_TRUE(ca_file().empty());
  ::unsetenv("ZARIVO_UPDATE_CA_FILE");
  EXPECT_TRUE(ca_file().empty());
}

TEST(UpdaterSettings, ThePlatformOfThisBuild) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(current_platform(), "linux-x86_64");
#endif
  // A default-constructed UpdaterSettings already carries this build's platform; the equality is
  // checked on every platform, not only the one named above.
  EXPECT_EQ(UpdaterSettings{}.platform, current_platform());
}

TEST(UpdaterReplies, TheCheckAnswerAsThePageReadsIt) {
  EXPECT_EQ(offer_reply_json(std::nullopt), "null");
  // The newline and quotes in the notes come back escaped in the JSON, while non-ASCII characters
  // stay as they are.
  EXPECT_EQ(
      offer_reply_json(UpdateOffer{7, "0.4.0", "修复托盘菜单\n\"下一张\"无响应", std::nullopt}),
      R"({"id":7,"version":"0.4.0","body":"修复托盘菜单\n\"下一张\"无响应"})");
  // The largest uint32 id survives unchanged, a missing body is written as JSON null, and the
  // offer's fourth field does not appear in the reply.
  EXPECT_EQ(offer_reply_json(
                UpdateOffer{4294967295u, "1.0.0-beta", std::nullopt, "2025-03-01T08:00:00Z"}),
            R"({"id":4294967295,"version":"1.0.0-beta","body":null})");
}

TEST(UpdaterReplies, ProgressMessagesAsThePageReadsThem) {
  using Kind = DownloadEvent::Kind;
  // contentLength is null when the size is unknown; Finished carries no data object at all.
  EXPECT_EQ(progress_message_json({Kind::started, 18874368, 0}),
            R"({"event":"Started","data":{"contentLength":18874368}})");
  EXPECT_EQ(progress_message_json({Kind::started, std::nullopt, 0}),
            R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(progress_message_json({Kind::progress, std::nullopt, 16384}),
            R"({"event":"Progress","data":{"chunkLength":16384}})");
  EXPECT_EQ(progress_message_json({Kind::finished, std::nullopt, 0}), R"({"event":"Finished"})");
}

TEST(UpdaterReplies, PackagesArePlacedUnderANameOfOurOwn) {
  struct Case {
    const char* url;
    const char* name;
  };
  for (const Case& c : {
           // The name is always built from version and platform, and only the extension of the
           // URL's last segment is kept. A query or fragment is ignored, a double extension like
           // .tar.gz survives, and the case of .AppImage is kept. A segment with escapes, a
           // trailing escaped space, a leading dot or no extension gets no extension.
           Case{"https://zarivo.app/dl/zarivo-0.4.0-setup.exe", "zarivo-0.4.0-linux-x86_64.exe"},
           Case{"https://zarivo.app/dl/zarivo-0.4.0.tar.gz?sig=abc#top",
                "zarivo-0.4.0-linux-x86_64.tar.gz"},
           Case{"https://zarivo.app/dl/Zarivo.AppImage", "zarivo-0.4.0-linux-x86_64.AppImage"},
           Case{"https://zarivo.app/dl/latest", "zarivo-0.4.0-linux-x86_64"},
           Case{"https://zarivo.app/dl/..%2F..%2Fbashrc", "zarivo-0.4.0-linux-x86_64"},
           Case{"https://zarivo.app/dl/zarivo.exe%20", "zarivo-0.4.0-linux-x86_64"},
           Case{"https://zarivo.app/dl/.hidden", "zarivo-0.4.0-linux-x86_64"},
           Case{"https://zarivo.app/dl/", "zarivo-0.4.0-linux-x86_64"},
       }) {
    EXPECT_EQ(package_file_name("0.4.0", "linux-x86_64", c.url), c.name) << c.url;
  }
}

}  // namespace
}  // namespace zarivo::updater
