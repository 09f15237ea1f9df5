#pragma once
// A fresh stand-in model whose files live in a temporary folder removed afterwards, and small
// helpers for tests of the desktop model.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "platform/win32/stand_in.h"

namespace zarivo::win32 {

// Rectangles compare and print in tests.
inline bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline void PrintTo(const RECT& r, std::ostream* out) {
  *out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

}  // namespace zarivo::win32

namespace zarivo::win32::testing {

// A monitor whose work area leaves a 48-pixel taskbar at its bottom.
inline LiveMonitor monitor(std::string name, LONG x, LONG y, LONG width, LONG height,
                           bool primary = false) {
  LiveMonitor m;
  m.device_name = std::move(name);
  m.x = x;
  m.y = y;
  m.width = width;
  m.height = height;
  m.work_x = x;
  m.work_y = y;
  m.work_width = width;
  m.work_height = height - 48;
  m.primary = primary;
  return m;
}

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
