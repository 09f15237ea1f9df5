#include "updater/settings.h"

#include <cstdlib>

#include "fetcher/service.h"

namespace zarivo::updater {
namespace {

std::string setting(const char* variable, std::string fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::move(fallback);
}

}  // namespace

std::string_view current_platform() {
#if defined(_WIN32) && (defined(__x86_64__) || defined(_M_X64))
  return "windows-x86_64";
#elif defined(_WIN32) && (defined(__aarch64__) || defined(_M_ARM64))
  return "windows-aarch64";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#else
  return "unknown";
#endif
}

UpdaterSettings updater_settings() {
  UpdaterSettings settings;
  settings.endpoint =
      setting("ZARIVO_UPDATE_ENDPOINT", service_endpoints().site + std::string(kManifestPath));
  settings.public_key = setting("ZARIVO_UPDATE_PUBKEY", std::string(kPublicKey));
  settings.ca_file = setting("ZARIVO_UPDATE_CA_FILE", "");
  return settings;
}

}  // namespace zarivo::updater
