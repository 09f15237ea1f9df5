// SetWindowPos cases of the window order: windows to insert after that are the window itself, not
// its siblings or no windows at all, and hidden windows moved into and out of the topmost band,
// with and without SWP_NOACTIVATE.

#include <string>
#include <vector>

#include "case_tables.h"

namespace zarivo::win32::cases {
namespace {

constexpr UINT keep_place_active = SWP_NOSIZE | SWP_NOMOVE;

// The top-level windows from `top` down, `count` of them.
std::vector<HWND> order_from(HWND top, int count) {
  std::vector<HWND> order;
  for (HWND at = top; at != nullptr && static_cast<int>(order.size()) < count;
       at = GetWindow(at, GW_HWNDNEXT)) {
    order.push_back(at);
  }
  return order;
}

// Three visible windows, made in order: `third` on top, then `second`, then `first`.
struct Three {
  HWND first = make_window({});
  HWND second = make_window({});
  HWND third = make_window({});
  std::vector<HWND> order() const { return order_from(third, 3); }
  std::vector<HWND> made_order() const { return {third, second, first}; }
};

// After itself, or after the window above it: the order stays.
void after_itself(Check& check) {
  const Three w;
  CASE_EQ(SetWindowPos(w.second, w.second, 0, 0, 0, 0, keep_place), TRUE);
  CASE_TRUE(w.order() == w.made_order());
  CASE_EQ(SetWindowPos(w.second, w.third, 0, 0, 0, 0, keep_place), TRUE);
  CASE_TRUE(w.order() == w.made_order());
}

void after_itself_moves_it(Check& check) {
  const Three w;
  CASE_EQ(SetWindowPos(w.second, w.second, 10, 20, 30, 40, SWP_NOACTIVATE), TRUE);
  CASE_TRUE(w.order() == w.made_order());
  CASE_EQ(rect_of(w.second), (RECT{10, 20, 40, 60}));
}

void after_itself_activating(Check& check) {
  const Three w;
  CASE_EQ(SetWindowPos(w.second, w.second, 0, 0, 0, 0, keep_place_active), TRUE);
  CASE_EQ(GetForegroundWindow(), w.second);
  CASE_EQ(GetWindow(w.second, GW_HWNDNEXT), w.third);
}

void after_itself_topmost(Check& check) {
  const HWND low = make_window({.ex_style = WS_EX_TOPMOST});
  const HWND high = make_window({.ex_style = WS_EX_TOPMOST});
  CASE_EQ(SetWindowPos(low, low, 0, 0, 0, 0, keep_place), TRUE);
  CASE_TRUE(is_topmost(low));
  CASE_EQ(GetWindow(high, GW_HWNDNEXT), low);
}

// A window to insert after that is no sibling makes the call do nothing: no move, no new order.
void after_a_child_of_another_window(Check& check) {
  const Three w;
  const HWND child = make_window({.style = WS_CHILD | WS_VISIBLE, .parent = w.third});
  CASE_EQ(SetWindowPos(w.first, child, 10, 20, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE), TRUE);
  CASE_TRUE(w.order() == w.made_order());
  CASE_EQ(GetAncestor(w.first, GA_PARENT), GetDesktopWindow());
  CASE_EQ(rect_of(w.first), (RECT{0, 0, 100, 100}));
}

void child_after_a_top_level_window(Check& check) {
  const HWND parent = make_window({});
  const WindowSpec child_spec{.style = WS_CHILD | WS_VISIBLE, .parent = parent};
  const HWND upper = make_window(child_spec);
  const HWND lower = make_window(child_spec);
  const HWND other = make_window({});
  CASE_EQ(SetWindowPos(upper, other, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(GetWindow(parent, GW_CHILD), upper);
  CASE_EQ(GetWindow(upper, GW_HWNDNEXT), lower);
  CASE_EQ(GetWindow(other, GW_HWNDNEXT), parent);
}

void child_after_a_child_of_another_parent(Check& check) {
  const HWND one = make_window({});
  const HWND two = make_window({});
  const HWND mine = make_window({.style = WS_CHILD | WS_VISIBLE, .parent = one});
  const HWND sibling = make_window({.style = WS_CHILD | WS_VISIBLE, .parent = one});
  const HWND theirs = make_window({.style = WS_CHILD | WS_VISIBLE, .parent = two});
  CASE_EQ(SetWindowPos(mine, theirs, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(GetAncestor(mine, GA_PARENT), one);
  CASE_EQ(GetWindow(mine, GW_HWNDNEXT), sibling);
  CASE_EQ(GetWindow(theirs, GW_HWNDNEXT), nullptr);
}

// Also when the window would be activated (and so brought to the top).
void after_no_window(Check& check) {
  const Three w;
  const HWND foreground = GetForegroundWindow();
  for (const UINT flags : {keep_place, keep_place_active}) {
    CASE_FAILS(SetWindowPos(w.first, no_window, 0, 0, 0, 0, flags), FALSE,
               ERROR_INVALID_WINDOW_HANDLE);
    CASE_TRUE(w.order() == w.made_order());
    CASE_EQ(GetForegroundWindow(), foreground);
  }
}

void after_no_window_without_order(Check& check) {
  const Three w;
  CASE_EQ(SetWindowPos(w.first, no_window, 5, 6, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE),
          TRUE);
  CASE_EQ(rect_of(w.first), (RECT{5, 6, 105, 106}));
  CASE_TRUE(w.order() == w.made_order());
}

// ---- Hidden windows and the topmost band

struct HiddenBeside {
  HWND visible = make_window({});
  HWND hidden = make_window({.style = WS_POPUP});
};

// Without SWP_NOACTIVATE a hidden window is activated too (and stays hidden).
HWND foreground_after(HWND window, HWND before, UINT flags) {
  return (flags & SWP_NOACTIVATE) != 0 ? before : window;
}

void hidden_into_the_band(Check& check, UINT flags) {
  const HiddenBeside w;
  const HWND foreground = GetForegroundWindow();
  CASE_EQ(SetWindowPos(w.hidden, HWND_TOPMOST, 0, 0, 0, 0, flags), TRUE);
  CASE_TRUE(is_topmost(w.hidden));
  CASE_EQ(IsWindowVisible(w.hidden), FALSE);
  CASE_TRUE(above(w.hidden, w.visible));
  CASE_EQ(GetForegroundWindow(), foreground_after(w.hidden, foreground, flags));
}

void hidden_out_of_the_band(Check& check, UINT flags) {
  const HWND hidden = make_window({.style = WS_POPUP, .ex_style = WS_EX_TOPMOST});
  const HWND visible = make_window({});
  const HWND foreground = GetForegroundWindow();
  CASE_TRUE(is_topmost(hidden));
  CASE_TRUE(above(hidden, visible));
  CASE_EQ(SetWindowPos(hidden, HWND_NOTOPMOST, 0, 0, 0, 0, flags), TRUE);
  CASE_EQ(is_topmost(hidden), false);
  CASE_EQ(IsWindowVisible(hidden), FALSE);
  // The top of the windows that are not topmost.
  CASE_EQ(GetWindow(hidden, GW_HWNDNEXT), visible);
  CASE_EQ(GetForegroundWindow(), foreground_after(hidden, foreground, flags));
}

// Placed after the upper of two topmost windows, a hidden window joins the band; after the lower
// (the band's last), it does not.
void hidden_between_topmost_windows(Check& check) {
  const HWND lower = make_window({.ex_style = WS_EX_TOPMOST});
  const HWND upper = make_window({.ex_style = WS_EX_TOPMOST});
  const HWND hidden = make_window({.style = WS_POPUP});
  CASE_EQ(SetWindowPos(hidden, upper, 0, 0, 0, 0, keep_place), TRUE);
  CASE_TRUE(is_topmost(hidden));
  CASE_EQ(GetWindow(upper, GW_HWNDNEXT), hidden);
  CASE_EQ(GetWindow(hidden, GW_HWNDNEXT), lower);
  CASE_EQ(IsWindowVisible(hidden), FALSE);
}

// With SWP_NOACTIVATE a hidden topmost window leaves the band for the bottom; activated, it comes
// to the top of its band instead, as a visible one does.
void hidden_topmost_to_the_bottom(Check& check, UINT flags) {
  const HWND hidden = make_window({.style = WS_POPUP, .ex_style = WS_EX_TOPMOST});
  const HWND visible = make_window({});
  CASE_EQ(SetWindowPos(hidden, HWND_BOTTOM, 0, 0, 0, 0, flags), TRUE);
  CASE_EQ(IsWindowVisible(hidden), FALSE);
  if ((flags & SWP_NOACTIVATE) != 0) {
    CASE_EQ(is_topmost(hidden), false);
    CASE_EQ(GetWindow(visible, GW_HWNDLAST), hidden);
  } else {
    CASE_TRUE(is_topmost(hidden));
    CASE_TRUE(above(hidden, visible));
    CASE_EQ(GetForegroundWindow(), hidden);
  }
}

void hidden_shown_into_the_band(Check& check, UINT flags) {
  const HiddenBeside w;
  CASE_EQ(SetWindowPos(w.hidden, HWND_TOPMOST, 0, 0, 0, 0, flags | SWP_SHOWWINDOW), TRUE);
  CASE_TRUE(is_topmost(w.hidden));
  CASE_TRUE(IsWindowVisible(w.hidden));
  CASE_TRUE(above(w.hidden, w.visible));
  CASE_EQ(GetForegroundWindow() == w.hidden, (flags & SWP_NOACTIVATE) == 0);
}

void hidden_to_the_top(Check& check, UINT flags) {
  const HiddenBeside w;
  const HWND foreground = GetForegroundWindow();
  CASE_EQ(SetWindowPos(w.hidden, HWND_TOP, 0, 0, 0, 0, flags), TRUE);
  CASE_EQ(is_topmost(w.hidden), false);
  CASE_TRUE(above(w.hidden, w.visible));
  CASE_EQ(GetForegroundWindow(), foreground_after(w.hidden, foreground, flags));
}

}  // namespace

std::vector<Case> window_order_cases() {
  std::vector<Case> all = {
      {"SetWindowPos after the window itself or the one above it", after_itself},
      {"SetWindowPos after the window itself, moving it", after_itself_moves_it},
      {"SetWindowPos after the window itself, activating it", after_itself_activating},
      {"SetWindowPos of a topmost window after itself", after_itself_topmost},
      {"SetWindowPos after a child of another window", after_a_child_of_another_window},
      {"SetWindowPos of a child after a top-level window", child_after_a_top_level_window},
      {"SetWindowPos of a child after a child of another parent",
       child_after_a_child_of_another_parent},
      {"SetWindowPos after a window that does not exist", after_no_window},
      {"SetWindowPos after a window that does not exist, with SWP_NOZORDER",
       after_no_window_without_order},
      {"SetWindowPos of a hidden window between topmost windows", hidden_between_topmost_windows},
  };
  // Each of these with and without SWP_NOACTIVATE.
  const struct {
    const char* name;
    void (*run)(Check&, UINT);
  } both_ways[] = {
      {"of a hidden window into the topmost band", hidden_into_the_band},
      {"of a hidden window out of the topmost band", hidden_out_of_the_band},
      {"of a hidden topmost window to the bottom", hidden_topmost_to_the_bottom},
      {"showing a hidden window into the topmost band", hidden_shown_into_the_band},
      {"of a hidden window to the top", hidden_to_the_top},
  };
  for (const auto& b : both_ways) {
    for (const UINT flags : {keep_place_active, keep_place}) {
      const bool activating = (flags & SWP_NOACTIVATE) == 0;
      all.push_back({std::string("SetWindowPos ") + b.name +
                         (activating ? ", activating" : ", SWP_NOACTIVATE"),
                     [run = b.run, flags](Check& check) { run(check, flags); }});
    }
  }
  return all;
}

}  // namespace zarivo::win32::cases
