#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace zarivo::testing {

// A death-test fixture over `Base`. Fixtures that run workers (a runtime, a scheduler) cannot
// fork safely: the child may inherit a lock a worker held. Their death tests re-run the test
// binary for the child instead. The child ends without tearing down, so the temporary folders
// it makes are put in one of the parent's, which goes with the parent's fixture.
template <typename Base>
class ThreadsafeDeathTest : public Base {
 protected:
  ThreadsafeDeathTest() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* previous = std::getenv("TMPDIR")) previous_tmpdir_ = previous;
    ::setenv("TMPDIR", child_folders_.path().c_str(), 1);
  }
  ~ThreadsafeDeathTest() override {
    if (previous_tmpdir_) {
      ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Where the child's temporary folders are.
  const std::filesystem::path& child_folders() const { return child_folders_.path(); }

 private:
  std::optional<std::string> previous_tmpdir_;
  TempDir child_folders_;
};

}  // namespace zarivo::testing
