// Failure injection by call number and by argument, and the call log of the window functions.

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

using FailureInjectionTest = testing::StandInTest;
using WindowCallLogTest = testing::StandInTest;

// Registers a window whose spec sets only the class name, so every other field keeps its default,
// and returns the handle the model assigns; the state checks at the end of the failure test rely
// on those defaults.
HWND add(const char* class_name) {
  stand_in::WindowSpec spec;
  spec.class_name = class_name;
  return stand_in::add_window(spec);
}

// Whether each of `calls` calls of IsWindow(window) succeeded.
std::vector<bool> outcomes(HWND window, int calls) {
  std::vector<bool> results;
  // Comparing with TRUE counts any other return as a failure. Each call here advances the
  // numbering the failure plans count by, so the order of the two outcomes() calls in a case
  // matters.
  for (int i = 0; i < calls; ++i) results.push_back(IsWindow(window) == TRUE);
  return results;
}

// Each plan gives the function, the error to set, the first call number to fail, how many calls
// fail and argument items to match. Per case the calls are numbered 1 to 4 on a, then 5 and 6 on
// b. {3, 1} fails only call 3, and {2, 2} fails calls 2 and 3. {4, 0} fails call 4 and both calls
// on b, so a count of 0 leaves the run open-ended.
TEST_F(FailureInjectionTest, ByCallNumberAndByArgument) {
  const HWND a = add("A");
  const HWND b = add("B");
  // Argument items take the name=value form the call log gives each argument, so this item matches
  // only calls whose hwnd is a.
  const std::string a_item = "hwnd=" + stand_in::handle_text(a);
  struct Case {
    const char* name;
    stand_in::FailurePlan plan;
    std::vector<bool> for_a;  // IsWindow(a) four times, then IsWindow(b) twice
    std::vector<bool> for_b;
  };
  const Case cases[] = {
      {"the third call",
       {"IsWindow", ERROR_ACCESS_DENIED, 3, 1, {}},
       {true, true, false, true},
       {true, true}},
      {"the second and third call",
       {"IsWindow", ERROR_ACCESS_DENIED, 2, 2, {}},
       {true, false, false, true},
       {true, true}},
      {"every call from the fourth",
       {"IsWindow", ERROR_ACCESS_DENIED, 4, 0, {}},
       {true, true, true, false},
       {false, false}},
      {"the second call for one window",
       {"IsWindow", ERROR_ACCESS_DENIED, 2, 1, {a_item}},
       {true, false, true, true},
       {true, true}},
      {"every call for one window",
       {"IsWindow", ERROR_ACCESS_DENIED, 1, 0, {a_item}},
       {false, false, false, false},
       {true, true}},
      {"an argument no call has",
       {"IsWindow", ERROR_ACCESS_DENIED, 1, 0, {"hwnd=0x1"}},
       {true, true, true, true},
       {true, true}},
      {"another function",
       {"IsIconic", ERROR_ACCESS_DENIED, 1, 0, {}},
       {true, true, true, true},
       {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // reset drops the previous case's plan and windows; the new handles must equal a and b because
    // a_item in the case table was built from the first a.
    stand_in::reset();
    const HWND first = add("A");
    const HWND second = add("B");
    ASSERT_EQ(first, a);  // handles start over with the model
    ASSERT_EQ(second, b);
    stand_in::fail_calls(c.plan);
    EXPECT_EQ(outcomes(a, 4), c.for_a);
    // With an argument item set, calls on b never match the plan, so the per-window cases expect b
    // to succeed throughout.
    EXPECT_EQ(outcomes(b, 2), c.for_b);
  }
}

// Call 1 matches only the second plan and gets ERROR_TIMEOUT. Call 2 matches both, and the plan
// given first decides, so it gets ERROR_ACCESS_DENIED. Call 3 lies outside both ranges and
// succeeds.
TEST_F(FailureInjectionTest, PlansGivenFirstDecideAndEveryPlanCounts) {
  const HWND a = add("A");
  stand_in::fail_calls({"IsWindow", ERROR_ACCESS_DENIED, 2, 1, {}});
  stand_in::fail_calls({"IsWindow", ERROR_TIMEOUT, 1, 2, {}});
  std::vector<DWORD> errors;
  for (int i = 0; i < 3; ++i) {
    // Resetting first means a read of ERROR_SUCCESS shows that no failure was injected into this
    // call.
    SetLastError(ERROR_SUCCESS);
    IsWindow(a);
    errors.push_back(GetLastError());
  }
  EXPECT_THAT(errors, ElementsAre(ERROR_TIMEOUT, ERROR_ACCESS_DENIED, ERROR_SUCCESS));

  // fail_next_call queues after the single failures still waiting.
  stand_in::fail_call("IsWindow", 2, ERROR_ACCESS_DENIED);
  // fail_call numbers calls from when it is given, so its failure lands on the second of the next
  // four calls. The queued single failure then takes the third, and the fourth succeeds.
  stand_in::fail_next_call("IsWindow", ERROR_TIMEOUT);
  errors.clear();
  for (int i = 0; i < 4; ++i) {
    SetLastError(ERROR_SUCCESS);
    IsWindow(a);
    errors.push_back(GetLastError());
  }
  EXPECT_THAT(errors,
              ElementsAre(ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_TIMEOUT, ERROR_SUCCESS));
}

TEST_F(FailureInjectionTest, EachFunctionFailsWithItsFailureValueAndChangesNothing) {
  const HWND desktop = FindWindowA("Progman", nullptr);
  const HWND widget = add("Widget");
  // Snapshot of the top-level windows taken before any call, compared at the end to show the
  // failed SetParent moved nothing.
  const auto top_level = stand_in::children(nullptr);
  struct Case {
    const char* function;
    std::function<bool()> failed;  // the call gave the failure value
  };
  MSG message{};
  RECT rect{};
  POINT point{};
  DISPLAY_DEVICEW record{};
  // cb carries the structure's size, as EnumDisplayDevicesW requires of its caller.
  record.cb = sizeof record;
  DWORD_PTR result = 0;
  const Case cases[] = {
      {"FindWindowA", [&] { return FindWindowA("Progman", nullptr) == nullptr; }},
      {"FindWindowExA",
       [&] { return FindWindowExA(desktop, nullptr, nullptr, nullptr) == nullptr; }},
      {"SendMessageTimeoutA",
       [&] {
         return SendMessageTimeoutA(desktop, 0x052C, 0xD, 0, SMTO_NORMAL, 1000, &result) == 0;
       }},
      {"SetParent", [&] { return SetParent(widget, desktop) == nullptr; }},
      {"MoveWindow", [&] { return MoveWindow(widget, 1, 2, 3, 4, TRUE) == FALSE; }},
      {"SetWindowPos",
       [&] {
         return SetWindowPos(widget, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE) == FALSE;
       }},
      {"GetWindowLongA", [&] { return GetWindowLongA(widget, GWL_STYLE) == 0; }},
      {"SetWindowLongA",
       [&] { return SetWindowLongA(widget, GWL_EXSTYLE, WS_EX_TOOLWINDOW) == 0; }},
      {"SetWindowLongPtrA",
       [&] {
         return SetWindowLongPtrA(widget, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(desktop)) ==
                0;
       }},
      {"GetClassNameA",
       [&] {
         char buffer[16];
         return GetClassNameA(widget, buffer, sizeof buffer) == 0;
       }},
      {"IsWindowVisible", [&] { return IsWindowVisible(widget) == FALSE; }},
      {"ShowWindow", [&] { return ShowWindow(widget, SW_HIDE) == FALSE; }},
      {"MapWindowPoints", [&] { return MapWindowPoints(desktop, nullptr, &point, 1) == 0; }},
      {"GetWindowRect", [&] { return GetWindowRect(widget, &rect) == FALSE; }},
      {"SetWinEventHook",
       [&] {
         return SetWinEventHook(
                    3, 3, nullptr, [](HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {}, 0,
                    0, 0) == nullptr;
       }},
      {"GetMessageA", [&] { return GetMessageA(&message, nullptr, 0, 0) == -1; }},
      {"EnumDisplayDevicesW",
       [&] { return EnumDisplayDevicesW(u"\\\\.\\DISPLAY1", 0, &record, 0) == FALSE; }},
      {"SystemParametersInfoW",
       [&] { return SystemParametersInfoW(SPI_GETWORKAREA, 0, &rect, 0) == FALSE; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    // fail_next_call arms only the next call of that function, and each case makes exactly one
    // such call, so nothing carries into the following case.
    stand_in::fail_next_call(c.function, ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(ERROR_SUCCESS);
    EXPECT_TRUE(c.failed());
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(stand_in::call_log().back().function, c.function);  // logged all the same
  }
  // The widget still has the defaults it was added with: no parent or owner, visible, extended
  // style 0 and an empty rect. So the failed SetParent, SetWindowLongPtrA, ShowWindow,
  // SetWindowLongA and MoveWindow calls left it as it was.
  const auto info = stand_in::window_info(widget);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->parent, nullptr);
  EXPECT_EQ(info->owner, nullptr);
  EXPECT_TRUE(info->visible);
  EXPECT_EQ(info->ex_style, 0);
  EXPECT_EQ(info->rect, (RECT{0, 0, 0, 0}));
  EXPECT_EQ(stand_in::children(nullptr), top_level);
  // No hook exists even though SetWinEventHook was called, because its call was the failing one.
  EXPECT_EQ(stand_in::hook_count(), 0u);
  EXPECT_EQ(stand_in::children(desktop).size(), 1u);  // no worker made
}

// The expected texts show the log's format: handles by their handle_text, null and ptr for
// pointers, quoted strings, flags and messages in hex, and other numbers in decimal. For example,
// SWP_NOSIZE 0x1 | SWP_NOMOVE 0x2 | SWP_NOACTIVATE 0x10 gives flags=0x13, and GWL_EXSTYLE and
// GWLP_HWNDPARENT print as -20 and -8.
TEST_F(WindowCallLogTest, EveryArgumentOfTheDesktopSetUpCalls) {
  const HWND desktop = FindWindowA("Progman", nullptr);
  const HWND widget = add("Widget");
  const std::string d = stand_in::handle_text(desktop);
  const std::string w = stand_in::handle_text(widget);
  // Clears the FindWindowA call above so the log holds only the ten calls checked below.
  stand_in::clear_call_log();

  DWORD_PTR result = 0;
  SendMessageTimeoutA(desktop, 0x052C, 0x000D, 1, SMTO_NORMAL, 1000, &result);
  FindWindowExA(nullptr, nullptr, "WorkerW", nullptr);
  SetParent(widget, desktop);
  MoveWindow(widget, -1280, 0, 1920, 1080, TRUE);
  SetWindowPos(widget, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
  SetWindowLongA(widget, GWL_EXSTYLE, static_cast<LONG>(0x80000080u));
  // The pointer-sized value is printed as the desktop's handle text rather than as a number.
  SetWindowLongPtrA(widget, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(desktop));
  char buffer[256] = {};
  GetClassNameA(widget, buffer, sizeof buffer);
  POINT points[2] = {{1, -2}, {3, 4}};
  // The log records the contents of the points array, not just a pointer.
  MapWindowPoints(nullptr, desktop, points, 2);
  ShowWindow(widget, SW_SHOWNOACTIVATE);

  std::vector<std::string> texts;
  // take_call_log returns the recorded calls and empties the log.
  for (const auto& call : stand_in::take_call_log()) texts.push_back(call.text());
  EXPECT_THAT(
      texts,
      ElementsAreArray({
          "SendMessageTimeoutA(hwnd=" + d +
              ", message=0x52c, wparam=0xd, lparam=0x1, flags=0x0, timeout=1000, result=ptr)",
          std::string(R"(FindWindowExA(parent=null, after=null, class="WorkerW", title=null))"),
          "SetParent(child=" + w + ", parent=" + d + ")",
          "MoveWindow(hwnd=" + w + ", x=-1280, y=0, width=1920, height=1080, repaint=1)",
          "SetWindowPos(hwnd=" + w +
              ", insert_after=HWND_BOTTOM, x=0, y=0, cx=0, cy=0, flags=0x13)",
          "SetWindowLongA(hwnd=" + w + ", index=-20, value=0x80000080)",
          "SetWindowLongPtrA(hwnd=" + w + ", index=-8, value=" + d + ")",
          "GetClassNameA(hwnd=" + w + ", buffer=ptr, max=256)",
          "MapWindowPoints(from=null, to=" + d + ", points=[(1, -2), (3, 4)], count=2)",
          "ShowWindow(hwnd=" + w + ", command=4)",
      }));

  // Each argument can be read by name.
  SetWindowPos(widget, desktop, 1, 2, 3, 4, 0);
  // A copy of the newest entry. argument() looks a value up by name and gives nullopt for an
  // unknown name; argument_list keeps all seven in parameter order.
  const auto call = stand_in::call_log().back();
  EXPECT_EQ(call.argument("insert_after"), d);
  EXPECT_EQ(call.argument("cy"), "4");
  EXPECT_EQ(call.argument("missing"), std::nullopt);
  EXPECT_EQ(call.argument_list.size(), 7u);
  EXPECT_EQ(call.argument_list.front(), (stand_in::Argument{"hwnd", w}));
}

}  // namespace
}  // namespace zarivo::win32
