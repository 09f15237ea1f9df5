#pragma once
// The application-data folder: the environment variable APPDATA joined with the application's
// identifier. One rule for the start (which makes the folder) and for the backends (which put the
// web view's data there): APPDATA must be set, valid UTF-8 and an absolute path, so that an
// empty or relative value never puts the data into the working folder.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace zarivo::host {

// Fails with "environment variable not found", "environment variable was not valid unicode" or
// "environment variable is not an absolute path".
Result<std::filesystem::path> app_data_folder(std::string_view identifier);

}  // namespace zarivo::host
