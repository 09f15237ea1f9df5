#pragma once
// Waits on a plain thread until a condition that tasks of a runtime bring about holds.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zarivo::testing {

// How long a test waits for something that a loaded, shared machine may be slow to bring about.
inline constexpr std::chrono::seconds kPatience{60};

// Succeeds as soon as `done()` holds; fails, saying so, after `kPatience` without it. Use it as
// ASSERT_TRUE(eventually(...)) so that a wait that runs out stops the test loudly.
template <class Predicate>
::testing::AssertionResult eventually(Predicate done) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return ::testing::AssertionFailure()
             << "the condition did not hold within " << kPatience.count() << " s";
    }
    std::this_thread::sleep_for(1ms);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zarivo::testing
