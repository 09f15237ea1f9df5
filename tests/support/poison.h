#pragma once
// Poisons a lock the way a task that fails while holding it does.

#include <stdexcept>
#include <thread>

#include "common/guarded.h"

namespace zarivo::testing {

template <class T>
void poison(Guarded<T>& guarded) {
  std::thread failing([&] {
    try {
      auto held = guarded.lock();
      throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
}

}  // namespace zarivo::testing
