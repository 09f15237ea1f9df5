#pragma once
// The updater's settings: where the manifest lies, the key that update packages must be signed
// with and the running version (all three from the application configuration, which is their one
// source), the platform, the authorities trusted beside the system's, and the limits of its
// transfers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fetcher/http_client.h"

namespace zarivo::updater {

inline constexpr uint64_t kMaxPackageBytes = uint64_t{512} << 20;
inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 20;

// The platform this build runs on, as the manifest names it: "windows-x86_64", "linux-x86_64",
// "linux-aarch64", …
std::string_view current_platform();

struct UpdaterSettings {
  std::string endpoint;         // the manifest's HTTPS address
  std::string public_key;       // Base64 text of a minisign public-key file
  std::string current_version;  // the running program's semantic version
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

// The settings for the manifest at `endpoint`, packages signed with `public_key` and the running
// `current_version`, with the defaults for the rest and the authorities of the environment's
// ZARIVO_UPDATE_CA_FILE where it is set and not empty (read at each call).
UpdaterSettings updater_settings(std::string endpoint, std::string public_key,
                                 std::string current_version);

}  // namespace zarivo::updater
