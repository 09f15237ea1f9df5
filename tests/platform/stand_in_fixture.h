#pragma once
// A fresh stand-in model whose files live in a temporary folder removed afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/win32/stand_in.h"

namespace zarivo::win32::testing {

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarivo-win32-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    restart();
  }

  // Forgets the model as a new process would, keeping the files.
  void restart() {
    stand_in::reset();
    stand_in::set_registry_file(registry_path());
    stand_in::set_data_protection_key_file(key_path());
  }

  void TearDown() override {
    stand_in::reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path registry_path() const { return folder_ / "profile" / "registry.json"; }
  // In a folder that does not exist yet, so that the stand-in creates it.
  std::filesystem::path key_path() const { return folder_ / "keys" / "data-protection.key"; }

 private:
  std::filesystem::path folder_;
};

}  // namespace zarivo::win32::testing
