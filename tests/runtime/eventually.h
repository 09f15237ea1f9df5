#pragma once
// Waits on a plain thread until a condition that tasks of a runtime bring about holds.

#include <chrono>
#include <thread>

namespace zarivo::testing {

// True as soon as `done()` holds; false after five seconds without it.
template <class Predicate>
bool eventually(Predicate done) {
  using namespace std::chrono_literals;
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace zarivo::testing
