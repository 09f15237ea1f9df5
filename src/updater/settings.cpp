/*
 * Picks the platform name at compile time from the target's system and architecture macros. It
 * builds UpdaterSettings from the caller's values plus a CA file named by the environment.
 */
#include "updater/settings.h"

#include <cstdlib>

namespace zarivo::updater {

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
  // Any other target gets "unknown", which matches no manifest entry unless one bears that name.
  return "unknown";
#endif
}

UpdaterSettings updater_settings(std::string endpoint, std::string public_key,
                                 std::string current_version) {
  UpdaterSettings settings;
  settings.endpoint = std::move(endpoint);
  settings.public_key = std::move(public_key);
  settings.current_version = std::move(current_version);
  // An unset variable leaves ca_file empty, and so does an empty value, since it assigns an empty
  // path.
  const char* ca_file = std::getenv("ZARIVO_UPDATE_CA_FILE");
  if (ca_file != nullptr) settings.ca_file = ca_file;
  return settings;
}

}  // namespace zarivo::updater
