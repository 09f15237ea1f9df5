#pragma once
// The updater's settings: where the manifest lies, the key that update packages must be signed
// with, the running version and platform, and the limits of its transfers. Compiled-in defaults;
// the environment variables ZARIVO_UPDATE_ENDPOINT and ZARIVO_UPDATE_PUBKEY replace the first two,
// and ZARIVO_UPDATE_CA_FILE names authorities to trust beside the system's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fetcher/http_client.h"

namespace zarivo::updater {

// The version of this program, compared with the manifest's.
inline constexpr std::string_view kAppVersion = "0.3.7";
// The manifest's path on the maker's site.
inline constexpr std::string_view kManifestPath = "/client/desktop/update.json";
// The Base64 text of the minisign public-key file whose secret key signs the update packages.
inline constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREI2NDJCNTgzMzg2RkI0OQpSV1JKKzRZeldDdGsyMn"
    "lDdjhyTVc1WlRTQ3JpVWtwbm1NWUhEM2VmYWRnVjNJRC9ySWQ0ajhaMwo=";

inline constexpr uint64_t kMaxPackageBytes = uint64_t{512} << 20;
inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 20;

// The platform this build runs on, as the manifest names it: "windows-x86_64", "linux-x86_64",
// "linux-aarch64", …
std::string_view current_platform();

struct UpdaterSettings {
  std::string endpoint;    // the manifest's HTTPS address
  std::string public_key;  // Base64 text of a minisign public-key file
  std::string current_version = std::string(kAppVersion);
  std::string platform = std::string(current_platform());
  // A PEM file of certificate authorities trusted beside the system's store (a local service,
  // tests); empty: the system's store only. Certificates and host names are checked either way.
  std::filesystem::path ca_file;
  uint64_t max_package_bytes = kMaxPackageBytes;
  uint64_t max_manifest_bytes = kMaxManifestBytes;
  std::string user_agent = std::string(http::kUserAgent);
  std::chrono::milliseconds connect_timeout = http::kConnectTimeout;
  std::chrono::milliseconds manifest_timeout = http::kRequestTimeout;  // the whole request
  // A package download fails when no byte arrived for this long (a large package may take longer
  // than any fixed time-out as a whole).
  std::chrono::milliseconds stall_timeout = http::kDownloadRequestTimeout;
};

// The defaults, with the manifest at the maker's site (the service's site setting) followed by
// `kManifestPath`, the key `kPublicKey` and no extra authorities, or the environment's
// ZARIVO_UPDATE_ENDPOINT, ZARIVO_UPDATE_PUBKEY and ZARIVO_UPDATE_CA_FILE where they are set and
// not empty (read at each call).
UpdaterSettings updater_settings();

}  // namespace zarivo::updater
