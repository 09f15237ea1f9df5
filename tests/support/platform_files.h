#pragma once
// Points the win32 stand-in's registry file and data-protection key into a temporary folder for
// the life of a test, and forgets everything the stand-in held before and after it.

#include "platform/win32/stand_in.h"
#include "support/temp_dir.h"

namespace zarivo::testing {

class PlatformFiles {
 public:
  PlatformFiles() {
    win32::stand_in::reset();
    win32::stand_in::set_data_protection_key_file(folder_ / "data-protection.key");
    win32::stand_in::set_registry_file(folder_ / "registry.json");
  }
  ~PlatformFiles() { win32::stand_in::reset(); }
  PlatformFiles(const PlatformFiles&) = delete;
  PlatformFiles& operator=(const PlatformFiles&) = delete;

  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempDir folder_;
};

}  // namespace zarivo::testing
