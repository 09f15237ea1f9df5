/*
 * Resolves the data folder as APPDATA joined with the identifier, failing with a fixed message at
 * each check.
 */
#include "platform/host/app_data.h"

#include <cstdlib>

#include "common/text.h"

namespace zarivo::host {

Result<std::filesystem::path> app_data_folder(std::string_view identifier) {
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr) return fail("environment variable not found");
  if (!text::is_valid_utf8(appdata)) return fail("environment variable was not valid unicode");
  const std::filesystem::path root(appdata);
  // A relative value such as "data" fails here instead of resolving against the working folder.
  if (!root.is_absolute()) return fail("environment variable is not an absolute path");
  return root / identifier;
}

}  // namespace zarivo::host
