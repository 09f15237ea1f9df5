// The lock wrapper's poisoning.

#include "common/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace zarivo {
namespace {

TEST(Guarded, HolderEndingByAnExceptionPoisonsForEveryLaterTaker) {
  Guarded<int> value(1);
  EXPECT_FALSE(value.lock().poisoned());
  std::thread failing([&] {
    try {
      auto held = value.lock();
      *held = 2;
      throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  auto first = value.lock();
  EXPECT_TRUE(first.poisoned());
  EXPECT_EQ(*first, 2);  // the value is still there
}

TEST(Guarded, ExceptionsOutsideTheHoldDoNotPoison) {
  Guarded<int> value(1);
  try {
    throw std::runtime_error("before");
  } catch (const std::runtime_error&) {
    // Taken and released while an exception is being handled, but not unwinding through it.
    auto held = value.lock();
  }
  EXPECT_FALSE(value.lock().poisoned());
}

TEST(Guarded, TryLockFailsWhileHeld) {
  Guarded<int> value;
  auto held = value.lock();
  std::thread other([&] { EXPECT_FALSE(value.try_lock().has_value()); });
  other.join();
}

}  // namespace
}  // namespace zarivo
