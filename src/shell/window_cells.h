#pragma once
// The four native window handles that the set-up routine records once, on the main thread, before
// it starts the z-order hook thread; only the hook's callback reads them. nullptr means not
// recorded. They are atomic so that a test's second set-up in the same process stays well defined;
// the program writes each at most once.

#include <atomic>

#include "platform/win32/win32.h"

namespace zarivo::shell {

struct WindowCells {
  std::atomic<win32::HWND> depth{nullptr};            // "widget-depth", once embedded
  std::atomic<win32::HWND> desktop_defview{nullptr};  // "SHELLDLL_DefView" under "Progman"
  std::atomic<win32::HWND> controller{nullptr};       // "widget-controller"
  std::atomic<win32::HWND> news{nullptr};             // "widget-news"

  // Back to nothing recorded (tests).
  void clear() {
    depth = nullptr;
    desktop_defview = nullptr;
    controller = nullptr;
    news = nullptr;
  }
};

// The process's cells.
inline WindowCells& window_cells() {
  static WindowCells cells;
  return cells;
}

}  // namespace zarivo::shell
