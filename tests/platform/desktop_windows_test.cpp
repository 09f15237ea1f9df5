// The window functions against the stand-in's desktop: Explorer's windows and the tree walks over
// them, parents and coordinates, z-order, styles, owners and visibility, with their error codes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/stand_in_fixture.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/win32.h"

namespace zarivo::win32 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class DesktopWindowsTest : public testing::StandInTest {
 protected:
  static HWND progman() { return FindWindowA("Progman", nullptr); }

  static std::string class_of(HWND window) {
    char buffer[256] = {};
    const int length = GetClassNameA(window, buffer, sizeof buffer);
    return std::string(buffer, static_cast<std::size_t>(length));
  }

  // The children of `parent` as the FindWindowExA walk meets them (top of the z-order first).
  static std::vector<HWND> walk(HWND parent, const char* class_name = nullptr) {
    std::vector<HWND> found;
    for (HWND at = FindWindowExA(parent, nullptr, class_name, nullptr); at != nullptr;
         at = FindWindowExA(parent, at, class_name, nullptr)) {
      found.push_back(at);
    }
    return found;
  }

  static std::vector<std::string> classes(const std::vector<HWND>& windows) {
    std::vector<std::string> names;
    for (const HWND window : windows) names.push_back(class_of(window));
    return names;
  }

  // The last top-level "WorkerW" without an icon view, as the desktop set-up looks for it.
  static HWND wallpaper_worker() {
    HWND worker = nullptr;
    for (const HWND candidate : walk(nullptr, "WorkerW")) {
      if (FindWindowExA(candidate, nullptr, "SHELLDLL_DefView", nullptr) == nullptr) {
        worker = candidate;
      }
    }
    return worker;
  }

  static RECT window_rect(HWND window) {
    RECT rect{-1, -1, -1, -1};
    EXPECT_EQ(GetWindowRect(window, &rect), TRUE);
    return rect;
  }

  static HWND add(std::string class_name, RECT rect, HWND parent = nullptr, LONG ex_style = 0) {
    stand_in::WindowSpec spec;
    spec.class_name = std::move(class_name);
    spec.rect = rect;
    spec.parent = parent;
    spec.ex_style = ex_style;
    return stand_in::add_window(spec);
  }

  static void spawn_worker() {
    DWORD_PTR result = 7;
    ASSERT_NE(SendMessageTimeoutA(progman(), 0x052C, 0x000D, 0, SMTO_NORMAL, 1000, &result), 0);
    EXPECT_EQ(result, 0u);
    ASSERT_NE(SendMessageTimeoutA(progman(), 0x052C, 0x000D, 1, SMTO_NORMAL, 1000, &result), 0);
  }
};

TEST_F(DesktopWindowsTest, ProgmanHoldsTheIconViewAndSpansTheScreen) {
  const HWND found = progman();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(FindWindowA("progman", "PROGRAM MANAGER"), found);  // letter case does not count
  EXPECT_EQ(FindWindowA("Progman", "Other"), nullptr);
  EXPECT_EQ(GetWindow(found, GW_HWNDNEXT), nullptr);  // at the bottom of the top-level windows
  EXPECT_EQ(window_rect(found), (RECT{0, 0, 1920, 1080}));
  EXPECT_EQ(IsWindowVisible(found), TRUE);

  const auto children = walk(found);
  EXPECT_THAT(classes(children), ElementsAre("SHELLDLL_DefView"));
  EXPECT_NE(FindWindowExA(children[0], nullptr, "SysListView32", "FolderView"), nullptr);
  EXPECT_EQ(wallpaper_worker(), nullptr);

  // The wallpaper worker goes into "Progman", below the icon view, once.
  spawn_worker();
  spawn_worker();
  EXPECT_THAT(classes(walk(found)), ElementsAre("SHELLDLL_DefView", "WorkerW"));
  EXPECT_EQ(wallpaper_worker(), nullptr);
}

TEST_F(DesktopWindowsTest, EachShellAfterTheWorkerMessage) {
  struct Case {
    stand_in::DesktopShell shell;
    bool has_progman;
    bool icon_view_in_progman;
    bool has_wallpaper_worker;
  };
  const Case cases[] = {
      {stand_in::DesktopShell::progman_icons, true, true, false},
      {stand_in::DesktopShell::worker_icons, true, false, true},
      {stand_in::DesktopShell::none, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.shell));
    stand_in::reset();
    stand_in::set_desktop_shell(c.shell);
    ASSERT_EQ(progman() != nullptr, c.has_progman);
    if (c.has_progman) spawn_worker();
    EXPECT_EQ(FindWindowExA(progman(), nullptr, "SHELLDLL_DefView", nullptr) != nullptr,
              c.icon_view_in_progman);
    const HWND worker = wallpaper_worker();
    EXPECT_EQ(worker != nullptr, c.has_wallpaper_worker);
    if (worker != nullptr) {
      // Right below the worker that holds the icons, above "Progman".
      const HWND icons = GetWindow(worker, GW_HWNDPREV);
      EXPECT_NE(FindWindowExA(icons, nullptr, "SHELLDLL_DefView", nullptr), nullptr);
      EXPECT_EQ(GetWindow(worker, GW_HWNDNEXT), progman());
      EXPECT_EQ(window_rect(worker), (RECT{0, 0, 1920, 1080}));
    }
  }
  // Without "Progman" the message has no window to go to.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(SendMessageTimeoutA(progman(), 0x052C, 0x000D, 0, SMTO_NORMAL, 1000, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(DesktopWindowsTest, ManyChildrenAndClassNamesThatAreNotUtf8) {
  std::vector<HWND> added;
  for (int i = 0; i < 25; ++i) {
    added.insert(added.begin(), add("Child" + std::to_string(i), RECT{0, 0, 10, 10}, progman()));
  }
  const HWND odd =
      add("\xC0\xFF"
          "bad",
          RECT{0, 0, 10, 10}, progman());
  added.insert(added.begin(), odd);

  auto children = walk(progman());
  ASSERT_EQ(children.size(), 27u);  // the newest on top, the icon view last
  children.pop_back();
  EXPECT_THAT(children, ElementsAreArray(added));
  EXPECT_EQ(class_of(children[1]), "Child24");

  // The bytes come back as they are, and are shown escaped in the log.
  EXPECT_EQ(class_of(odd),
            "\xC0\xFF"
            "bad");
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(GetClassNameA(odd, small, sizeof small), 3);
  EXPECT_EQ(std::string(small),
            "\xC0\xFF"
            "b");
  stand_in::clear_call_log();
  EXPECT_EQ(FindWindowExA(progman(), nullptr,
                          "\xC0\xFF"
                          "bad",
                          nullptr),
            odd);
  EXPECT_THAT(stand_in::call_texts("FindWindowExA"),
              ElementsAre("FindWindowExA(parent=" + stand_in::handle_text(progman()) +
                          R"(, after=null, class="\xC0\xFFbad", title=null))"));
}

TEST_F(DesktopWindowsTest, ChildCoordinatesAreRelativeToTheParentsClientArea) {
  // A second monitor left of the primary one: "Progman" starts at x = -1280.
  stand_in::set_monitors({testing::monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true),
                          testing::monitor("\\\\.\\DISPLAY2", -1280, 0, 1280, 1024, false)});
  const HWND desktop = progman();
  EXPECT_EQ(window_rect(desktop), (RECT{-1280, 0, 1920, 1080}));

  const HWND layer = add("DepthLayer", RECT{100, 50, 600, 350});
  ASSERT_EQ(SetParent(layer, desktop), GetDesktopWindow());
  // GetParent answers a parent only for a WS_CHILD window; GetAncestor answers it for any.
  EXPECT_EQ(GetParent(layer), nullptr);
  EXPECT_EQ(GetAncestor(layer, GA_PARENT), desktop);
  ASSERT_NE(SetWindowLongA(layer, GWL_STYLE, GetWindowLongA(layer, GWL_STYLE) | WS_CHILD), 0);
  EXPECT_EQ(GetParent(layer), desktop);
  EXPECT_EQ(GetWindowLongPtrA(layer, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(desktop));
  // The rectangle keeps its values, now counted from the new parent's client area.
  EXPECT_EQ(window_rect(layer), (RECT{-1180, 50, -680, 350}));

  // The primary monitor's screen position, turned into "Progman"'s client coordinates.
  POINT corner{0, 0};
  EXPECT_EQ(MapWindowPoints(nullptr, desktop, &corner, 1), 1280);
  EXPECT_EQ(corner.x, 1280);
  ASSERT_EQ(MoveWindow(layer, corner.x, corner.y, 1920, 1080, TRUE), TRUE);
  EXPECT_EQ(window_rect(layer), (RECT{0, 0, 1920, 1080}));
  // Screen coordinates passed unchanged put it over the other monitor.
  ASSERT_EQ(MoveWindow(layer, 0, 0, 1920, 1080, TRUE), TRUE);
  EXPECT_EQ(window_rect(layer), (RECT{-1280, 0, 640, 1080}));

  // Offsets in both words, the horizontal one negative.
  POINT points[2] = {{10, 20}, {-5, 0}};
  const int offsets = MapWindowPoints(desktop, nullptr, points, 2);
  EXPECT_EQ(offsets & 0xFFFF, 0x10000 - 1280);
  EXPECT_EQ(offsets >> 16, 0);
  EXPECT_EQ(points[0].x, -1270);
  EXPECT_EQ(points[1].x, -1285);

  // A framed window's client area starts inside its frame.
  stand_in::WindowSpec framed;
  framed.class_name = "Framed";
  framed.rect = RECT{200, 100, 1000, 700};
  framed.frame = RECT{8, 31, 8, 8};
  const HWND frame = stand_in::add_window(framed);
  const HWND inner = add("Inner", RECT{10, 10, 110, 60}, frame);
  EXPECT_EQ(window_rect(inner), (RECT{218, 141, 318, 191}));
  RECT client{};
  ASSERT_EQ(GetClientRect(frame, &client), TRUE);
  EXPECT_EQ(client, (RECT{0, 0, 784, 561}));
  POINT origin{0, 0};
  EXPECT_EQ(MapWindowPoints(frame, inner, &origin, 1),
            static_cast<int>((0x10000u - 10) | ((0x10000u - 10) << 16)));

  // Back to the desktop: the previous parent comes back.
  EXPECT_EQ(SetParent(layer, nullptr), desktop);
  EXPECT_EQ(GetAncestor(layer, GA_PARENT), GetDesktopWindow());
  EXPECT_EQ(window_rect(layer), (RECT{0, 0, 1920, 1080}));
}

TEST_F(DesktopWindowsTest, ParentAndMoveErrors) {
  const HWND gone = reinterpret_cast<HWND>(0xDEAD0);
  const HWND outer = add("Outer", RECT{0, 0, 100, 100});
  const HWND inner = add("Inner", RECT{0, 0, 10, 10}, outer);
  // Each call fails (true when it gave its failure value) with the error expected.
  struct Case {
    const char* name;
    std::function<bool()> fails;
    DWORD error;
  };
  RECT rect{};
  const Case cases[] = {
      {"no such child", [&] { return SetParent(gone, outer) == nullptr; },
       ERROR_INVALID_WINDOW_HANDLE},
      {"no such parent", [&] { return SetParent(outer, gone) == nullptr; },
       ERROR_INVALID_WINDOW_HANDLE},
      {"into its own child", [&] { return SetParent(outer, inner) == nullptr; },
       ERROR_INVALID_PARAMETER},
      {"into itself", [&] { return SetParent(outer, outer) == nullptr; }, ERROR_INVALID_PARAMETER},
      {"move no window", [&] { return MoveWindow(gone, 0, 0, 1, 1, TRUE) == FALSE; },
       ERROR_INVALID_WINDOW_HANDLE},
      {"move the desktop",
       [&] { return MoveWindow(GetDesktopWindow(), 0, 0, 1, 1, TRUE) == FALSE; },
       ERROR_ACCESS_DENIED},
      {"map from no window", [&] { return MapWindowPoints(gone, nullptr, nullptr, 0) == 0; },
       ERROR_INVALID_WINDOW_HANDLE},
      {"rectangle of no window", [&] { return GetWindowRect(gone, &rect) == FALSE; },
       ERROR_INVALID_WINDOW_HANDLE},
      {"rectangle into nothing", [&] { return GetWindowRect(outer, nullptr) == FALSE; },
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(ERROR_SUCCESS);
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(GetParent(inner), outer);  // nothing moved
}

TEST_F(DesktopWindowsTest, ZOrderOfTopLevelWindowsOwnersAndTopmost) {
  const HWND desktop = progman();
  const HWND taskbar = FindWindowA("Shell_TrayWnd", nullptr);
  const HWND news = add("News", RECT{0, 0, 600, 400});
  const HWND other = add("Other", RECT{0, 0, 100, 100});
  const HWND loose = add("Loose", RECT{0, 0, 100, 100});
  EXPECT_THAT(stand_in::children(nullptr), ElementsAre(taskbar, loose, other, news, desktop));

  ASSERT_EQ(SetWindowLongPtrA(news, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(desktop)), 0);
  EXPECT_EQ(GetWindow(news, GW_OWNER), desktop);
  const UINT keep = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE;
  // At the bottom, an owned window stays right above its owner; others go below everything.
  ASSERT_EQ(SetWindowPos(news, HWND_BOTTOM, 0, 0, 0, 0, keep), TRUE);
  ASSERT_EQ(SetWindowPos(loose, HWND_BOTTOM, 0, 0, 0, 0, keep), TRUE);
  EXPECT_THAT(stand_in::children(nullptr), ElementsAre(taskbar, other, news, desktop, loose));

  // Raising the owner takes its owned window along.
  ASSERT_EQ(SetWindowPos(desktop, HWND_TOP, 0, 0, 0, 0, keep), TRUE);
  EXPECT_THAT(stand_in::children(nullptr), ElementsAre(taskbar, news, desktop, other, loose));

  // Topmost windows stay above the others.
  ASSERT_EQ(SetWindowPos(other, HWND_TOP, 0, 0, 0, 0, keep), TRUE);
  EXPECT_EQ(GetWindow(taskbar, GW_HWNDNEXT), other);
  ASSERT_EQ(SetWindowPos(other, HWND_TOPMOST, 0, 0, 0, 0, keep), TRUE);
  EXPECT_EQ(GetWindow(other, GW_HWNDFIRST), other);
  EXPECT_NE(GetWindowLongA(other, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  ASSERT_EQ(SetWindowPos(other, HWND_NOTOPMOST, 0, 0, 0, 0, keep), TRUE);
  EXPECT_EQ(GetWindow(taskbar, GW_HWNDNEXT), other);
  EXPECT_EQ(GetWindowLongA(other, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  // A window inserted after a sibling goes right below it; SWP_NOZORDER keeps the order.
  ASSERT_EQ(SetWindowPos(loose, taskbar, 0, 0, 0, 0, keep), TRUE);
  EXPECT_EQ(GetWindow(taskbar, GW_HWNDNEXT), loose);
  ASSERT_EQ(SetWindowPos(loose, HWND_BOTTOM, 5, 6, 70, 80, SWP_NOZORDER | SWP_NOACTIVATE), TRUE);
  EXPECT_EQ(GetWindow(taskbar, GW_HWNDNEXT), loose);
  EXPECT_EQ(window_rect(loose), (RECT{5, 6, 75, 86}));
}

// A window placed inside the window it owns, then given the child style, makes GetParent's chain a
// loop; the root owner is still answered.
TEST_F(DesktopWindowsTest, RootOwnerOfALoopOfParentsAndOwners) {
  stand_in::WindowSpec spec;
  spec.class_name = "Owner";
  spec.style = WS_POPUP;
  const HWND owner = stand_in::add_window(spec);
  spec.class_name = "Owned";
  spec.owner = owner;
  const HWND owned = stand_in::add_window(spec);
  ASSERT_EQ(SetParent(owner, owned), GetDesktopWindow());
  const LONG style = GetWindowLongA(owner, GWL_STYLE);
  ASSERT_EQ(SetWindowLongA(owner, GWL_STYLE, (style & ~WS_POPUP) | WS_CHILD), style);
  ASSERT_EQ(GetParent(owner), owned);
  ASSERT_EQ(GetParent(owned), owner);

  EXPECT_THAT(GetAncestor(owned, GA_ROOTOWNER), ::testing::AnyOf(owner, owned));
  EXPECT_THAT(GetAncestor(owner, GA_ROOTOWNER), ::testing::AnyOf(owner, owned));
}

TEST_F(DesktopWindowsTest, DepthLayerDirectlyBehindTheIconView) {
  spawn_worker();
  const HWND desktop = progman();
  const HWND icons = FindWindowExA(desktop, nullptr, "SHELLDLL_DefView", nullptr);
  const HWND layer = add("DepthLayer", RECT{0, 0, 1920, 1080});
  ASSERT_NE(SetParent(layer, desktop), nullptr);
  EXPECT_THAT(classes(walk(desktop)), ElementsAre("DepthLayer", "SHELLDLL_DefView", "WorkerW"));

  const UINT keep = SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE;
  ASSERT_EQ(SetWindowPos(layer, icons, 0, 0, 0, 0, keep), TRUE);
  EXPECT_THAT(classes(walk(desktop)), ElementsAre("SHELLDLL_DefView", "DepthLayer", "WorkerW"));
  EXPECT_EQ(window_rect(layer), (RECT{0, 0, 1920, 1080}));

  // A window to insert after that is no sibling: nothing is done, and the call succeeds.
  const HWND top_level = add("TopLevel", RECT{0, 0, 1, 1});
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(SetWindowPos(layer, top_level, 0, 0, 0, 0, keep), TRUE);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(GetAncestor(layer, GA_PARENT), desktop);
  EXPECT_EQ(SetWindowPos(layer, reinterpret_cast<HWND>(0xDEAD0), 0, 0, 0, 0, keep), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_THAT(classes(walk(desktop)), ElementsAre("SHELLDLL_DefView", "DepthLayer", "WorkerW"));
}

TEST_F(DesktopWindowsTest, StylesAndOwnerSlot) {
  stand_in::WindowSpec popup;
  popup.class_name = "Widget";
  popup.style = WS_POPUP;
  popup.ex_style = WS_EX_APPWINDOW | 0x100;
  const HWND widget = stand_in::add_window(popup);
  EXPECT_EQ(GetWindowLongA(widget, GWL_EXSTYLE), WS_EX_APPWINDOW | 0x100);
  const LONG tool = (WS_EX_APPWINDOW | 0x100 | WS_EX_TOPMOST) & ~WS_EX_APPWINDOW;
  EXPECT_EQ(SetWindowLongA(widget, GWL_EXSTYLE, tool | WS_EX_TOOLWINDOW), WS_EX_APPWINDOW | 0x100);
  // Topmost is SetWindowPos's business: the bit is not taken from SetWindowLongA.
  EXPECT_EQ(GetWindowLongA(widget, GWL_EXSTYLE), 0x100 | WS_EX_TOOLWINDOW);
  EXPECT_NE(GetWindowLongA(widget, GWL_STYLE) & WS_VISIBLE, 0);

  // A style of 0 is read as 0 and leaves the last error alone.
  const HWND plain = add("Plain", RECT{0, 0, 10, 10});
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetWindowLongA(plain, GWL_EXSTYLE), 0);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  // The owner is always a top-level window: a child given stands for its top-level window.
  const HWND icons = FindWindowExA(progman(), nullptr, "SHELLDLL_DefView", nullptr);
  EXPECT_EQ(SetWindowLongPtrA(widget, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(icons)), 0);
  EXPECT_EQ(GetWindow(widget, GW_OWNER), progman());
  EXPECT_EQ(GetWindowLongPtrA(widget, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(progman()));
  EXPECT_EQ(GetParent(widget), progman());  // a pop-up's parent is its owner
  EXPECT_EQ(SetWindowLongPtrA(plain, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(widget)), 0);
  EXPECT_EQ(GetParent(plain), nullptr);  // an overlapped window has none
  EXPECT_EQ(GetWindow(plain, GW_OWNER), widget);
  EXPECT_EQ(GetAncestor(widget, GA_PARENT), GetDesktopWindow());
  EXPECT_EQ(GetAncestor(widget, GA_ROOTOWNER), progman());
  EXPECT_EQ(SetWindowLongPtrA(progman(), GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(widget)), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);  // a loop of owners

  struct Case {
    const char* name;
    LONG_PTR result;
    DWORD error;
  };
  auto failing = [](const char* name, auto call) {
    SetLastError(ERROR_SUCCESS);
    const LONG_PTR result = call();
    return Case{name, result, GetLastError()};
  };
  const HWND gone = reinterpret_cast<HWND>(0xDEAD0);
  const Case cases[] = {
      failing("read of no window", [&] { return GetWindowLongA(gone, GWL_EXSTYLE); }),
      failing("write of no window", [&] { return SetWindowLongA(gone, GWL_EXSTYLE, 1); }),
      failing("extra bytes", [&] { return GetWindowLongA(widget, 0); }),
      failing("unknown index", [&] { return SetWindowLongPtrA(widget, -99, 1); }),
      failing("owner that is no window", [&] { return SetWindowLongPtrA(widget, -8, 0xDEAD0); }),
  };
  const DWORD expected[] = {ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_WINDOW_HANDLE,
                            ERROR_INVALID_INDEX, ERROR_INVALID_INDEX, ERROR_INVALID_WINDOW_HANDLE};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].result, 0);
    EXPECT_EQ(cases[i].error, expected[i]);
  }
  EXPECT_EQ(GetWindow(widget, GW_OWNER), progman());
}

TEST_F(DesktopWindowsTest, VisibilityAndMinimisedState) {
  const HWND parent = add("Parent", RECT{0, 0, 100, 100});
  const HWND child = add("Child", RECT{0, 0, 10, 10}, parent);
  EXPECT_EQ(IsWindowVisible(child), TRUE);
  EXPECT_EQ(ShowWindow(parent, SW_HIDE), TRUE);  // it was visible
  EXPECT_EQ(IsWindowVisible(child), FALSE);      // a hidden parent hides its children
  EXPECT_EQ(ShowWindow(parent, SW_HIDE), FALSE);

  struct Case {
    int command;
    bool minimised_before;
    bool visible_after;
    bool minimised_after;
  };
  const Case cases[] = {
      {SW_SHOWNOACTIVATE, true, true, false},  {SW_RESTORE, true, true, false},
      {SW_SHOWNORMAL, true, true, false},      {SW_SHOW, true, true, true},
      {SW_SHOWNA, true, true, true},           {SW_MINIMIZE, false, true, true},
      {SW_SHOWMINNOACTIVE, false, true, true}, {SW_HIDE, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    stand_in::WindowSpec spec;
    spec.class_name = "Widget";
    spec.minimised = c.minimised_before;
    const HWND widget = stand_in::add_window(spec);
    EXPECT_EQ(IsIconic(widget), c.minimised_before ? TRUE : FALSE);
    EXPECT_EQ(ShowWindow(widget, c.command), TRUE);
    EXPECT_EQ(IsWindowVisible(widget), c.visible_after ? TRUE : FALSE);
    EXPECT_EQ(IsIconic(widget), c.minimised_after ? TRUE : FALSE);
  }

  const HWND gone = reinterpret_cast<HWND>(0xDEAD0);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(IsWindowVisible(gone), FALSE);
  EXPECT_EQ(IsIconic(gone), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(ShowWindow(gone, SW_SHOW), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(DesktopWindowsTest, HungWindowTimesOut) {
  stand_in::set_window_hung(progman(), true);
  DWORD_PTR result = 7;
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(SendMessageTimeoutA(progman(), 0x052C, 0x000D, 0, SMTO_NORMAL, 1000, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(result, 7u);
  EXPECT_THAT(classes(walk(progman())), ElementsAre("SHELLDLL_DefView"));  // no worker made
  EXPECT_EQ(system_error_message(ERROR_TIMEOUT),
            "This operation returned because the timeout period expired. (os error 1460)");
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE), static_cast<HRESULT>(0x80070578));
}

}  // namespace
}  // namespace zarivo::win32
