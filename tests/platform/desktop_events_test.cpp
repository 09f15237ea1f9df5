// WinEvent hooks and message loops of the stand-in: events reach the thread that installed the
// hook while it waits in GetMessageA, filtered as asked; window calls raise the events Windows
// raises.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/stand_in_fixture.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/win32.h"

namespace zarivo::win32 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;

struct Seen {
  DWORD event;
  HWND window;
  DWORD thread;  // the thread the callback ran on
  bool operator==(const Seen&) const = default;
};

// Shared between the callback, which runs on hook threads, and the test thread; seen_mutex guards
// the vector.
std::mutex seen_mutex;
std::vector<Seen> seen_events;
// Called from inside a callback: a window call made there must not wait for the model.
HWND reorder_in_callback = nullptr;

// Checks the object and child arguments, can reorder a window from inside the callback, and then
// records the event with the id of the thread running it so tests can tell where callbacks ran.
void CALLBACK_record(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child, DWORD,
                     DWORD) {
  EXPECT_EQ(object, OBJID_WINDOW);
  EXPECT_EQ(child, CHILDID_SELF);
  if (reorder_in_callback != nullptr) {
    SetWindowPos(reorder_in_callback, HWND_BOTTOM, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
  }
  std::lock_guard lock(seen_mutex);
  seen_events.push_back(Seen{event, window, GetCurrentThreadId()});
}

std::vector<Seen> take_seen() {
  EXPECT_TRUE(stand_in::wait_for_events_delivered(kLimit));
  std::lock_guard lock(seen_mutex);
  return std::exchange(seen_events, {});
}

// A thread that installs hooks and runs its message loop until WM_QUIT.
class HookThread {
 public:
  // process 0 takes events from any process; flags default to out-of-context because in-context
  // hooks need a module.
  struct Hook {
    DWORD event;
    DWORD process = 0;
    DWORD flags = WINEVENT_OUTOFCONTEXT;
  };

  // Capturing id by reference holds only because get() below blocks until the thread has set it.
  // The constructor returns once hook_count reaches its old value plus the new hooks, so events
  // raised afterwards are seen.
  HookThread(std::initializer_list<Hook> hook_list) {
    const std::vector<Hook> hooks(hook_list);
    const std::size_t before = stand_in::hook_count();
    std::promise<DWORD> id;
    thread_ = std::thread([this, hooks, &id] {
      id.set_value(GetCurrentThreadId());
      for (const auto& hook : hooks) {
        EXPECT_NE(SetWinEventHook(hook.event, hook.event, nullptr, CALLBACK_record, hook.process, 0,
                                  hook.flags),
                  nullptr);
      }
      MSG message{};
      BOOL got = 0;
      // GetMessageA gives a positive value for a message, 0 for WM_QUIT and -1 on error. Both of
      // the latter end the loop, so WM_QUIT is never added to messages_.
      while ((got = GetMessageA(&message, nullptr, 0, 0)) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
        std::lock_guard lock(messages_mutex_);
        messages_.push_back(message.message);
      }
      result_ = got;
      exit_code_ = message.wParam;
    });
    id_ = id.get_future().get();
    EXPECT_TRUE(stand_in::wait_for_hooks(before + hooks.size(), kLimit));
  }
  HookThread(const HookThread&) = delete;
  HookThread& operator=(const HookThread&) = delete;
  ~HookThread() { stop(); }

  // Posts WM_QUIT with wParam 3, which exit_code() reports. Once joined, the thread is no longer
  // joinable, so later calls and the destructor do nothing.
  void stop() {
    if (!thread_.joinable()) return;
    EXPECT_EQ(PostThreadMessageA(id_, WM_QUIT, 3, 0), TRUE);
    thread_.join();
  }

  DWORD id() const { return id_; }
  BOOL result() const { return result_; }
  WPARAM exit_code() const { return exit_code_; }
  std::vector<UINT> messages() {
    std::lock_guard lock(messages_mutex_);
    return messages_;
  }

 private:
  std::thread thread_;
  DWORD id_ = 0;
  std::mutex messages_mutex_;
  std::vector<UINT> messages_;
  // -2 is none of GetMessageA's results, so it shows that the loop has not ended.
  BOOL result_ = -2;
  WPARAM exit_code_ = 0;
};

class DesktopEventsTest : public testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    // Discards events left over in the shared vector, after waiting for any still being delivered.
    take_seen();
    reorder_in_callback = nullptr;
  }
  void TearDown() override {
    reorder_in_callback = nullptr;
    StandInTest::TearDown();
  }

  static HWND add(const char* class_name, bool minimised = false) {
    stand_in::WindowSpec spec;
    spec.class_name = class_name;
    spec.style = WS_POPUP;
    spec.minimised = minimised;
    return stand_in::add_window(spec);
  }
};

// EVENT_SYSTEM_FOREGROUND is 0x3 and EVENT_SYSTEM_MINIMIZEEND is 0x17, matching min and max in the
// logged SetWinEventHook texts, where WINEVENT_OUTOFCONTEXT shows as flags=0x0.
TEST_F(DesktopEventsTest, CallbacksRunOnTheHookThreadInsideItsMessageLoop) {
  const HWND widget = add("Widget");
  HookThread hooks({{EVENT_SYSTEM_FOREGROUND}, {EVENT_SYSTEM_MINIMIZEEND}});

  stand_in::activate_window(widget);
  EXPECT_THAT(take_seen(), ElementsAre(Seen{EVENT_SYSTEM_FOREGROUND, widget, hooks.id()}));
  EXPECT_EQ(GetForegroundWindow(), widget);

  stand_in::set_minimised(widget, true);  // start of minimising: not watched
  stand_in::set_minimised(widget, false);
  // raise_event sends an event without any window call; its null window reaches the callback
  // unchanged.
  stand_in::raise_event(EVENT_SYSTEM_FOREGROUND, nullptr);
  EXPECT_THAT(take_seen(), ElementsAre(Seen{EVENT_SYSTEM_MINIMIZEEND, widget, hooks.id()},
                                       Seen{EVENT_SYSTEM_FOREGROUND, nullptr, hooks.id()}));

  // Posted messages come out of GetMessageA; WM_QUIT ends the loop with 0.
  ASSERT_EQ(PostThreadMessageA(hooks.id(), WM_USER + 1, 0, 0), TRUE);
  hooks.stop();
  // Only the posted WM_USER + 1 is recorded, since WM_QUIT ends the loop before reaching
  // messages_.
  EXPECT_THAT(hooks.messages(), ElementsAre(WM_USER + 1));
  EXPECT_EQ(hooks.result(), 0);
  EXPECT_EQ(hooks.exit_code(), 3u);
  const auto loop_calls = stand_in::call_texts("GetMessageA");
  ASSERT_FALSE(loop_calls.empty());
  EXPECT_EQ(loop_calls.back(), "GetMessageA(msg=ptr, hwnd=null, min=0x0, max=0x0)");
  EXPECT_THAT(stand_in::call_texts("SetWinEventHook"),
              ElementsAre("SetWinEventHook(min=0x3, max=0x3, module=null, proc=ptr, process=0, "
                          "thread=0, flags=0x0)",
                          "SetWinEventHook(min=0x17, max=0x17, module=null, proc=ptr, process=0, "
                          "thread=0, flags=0x0)"));
}

// The cases run in order on shared state, so each expectation depends on those before it. widget
// starts minimised, so its restore raises only MINIMIZEEND. other becomes foreground at the
// activating reorder, so showing it again raises nothing. Restoring it after minimising raises
// MINIMIZEEND before FOREGROUND.
TEST_F(DesktopEventsTest, WindowCallsRaiseTheEventsWindowsRaises) {
  const HWND widget = add("Widget", true);
  const HWND other = add("Other");
  HookThread hooks(
      {{EVENT_SYSTEM_FOREGROUND}, {EVENT_SYSTEM_MINIMIZESTART}, {EVENT_SYSTEM_MINIMIZEEND}});
  const DWORD on = hooks.id();
  const UINT keep = SWP_NOSIZE | SWP_NOMOVE;

  struct Case {
    const char* name;
    std::function<void()> call;
    std::vector<Seen> events;
  };
  const Case cases[] = {
      {"restore without activation",
       [&] { ShowWindow(widget, SW_SHOWNOACTIVATE); },
       {{EVENT_SYSTEM_MINIMIZEEND, widget, on}}},
      {"reorder without activation",
       [&] { SetWindowPos(widget, HWND_BOTTOM, 0, 0, 0, 0, keep | SWP_NOACTIVATE); },
       {}},
      {"reorder with activation",
       [&] { SetWindowPos(other, HWND_TOP, 0, 0, 0, 0, keep); },
       {{EVENT_SYSTEM_FOREGROUND, other, on}}},
      {"activating the foreground window again", [&] { ShowWindow(other, SW_SHOW); }, {}},
      {"minimise",
       [&] { ShowWindow(other, SW_MINIMIZE); },
       {{EVENT_SYSTEM_MINIMIZESTART, other, on}}},
      {"restore with activation",
       [&] { ShowWindow(other, SW_RESTORE); },
       {{EVENT_SYSTEM_MINIMIZEEND, other, on}, {EVENT_SYSTEM_FOREGROUND, other, on}}},
      {"shown without activation", [&] { ShowWindow(widget, SW_SHOWNA); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(take_seen(), c.events);
  }
}

TEST_F(DesktopEventsTest, HooksFilterByProcessAndCanBeRemoved) {
  const HWND widget = add("Widget");
  const HWND desktop = FindWindowA("Progman", nullptr);
  // One hook takes events only from the explorer process; the other skips events from this
  // process.
  HookThread explorer_only({{EVENT_SYSTEM_FOREGROUND, stand_in::explorer_process_id()}});
  HookThread others_only(
      {{EVENT_SYSTEM_FOREGROUND, 0, WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS}});

  stand_in::activate_window(widget);  // a window of this process
  EXPECT_THAT(take_seen(), IsEmpty());
  // The desktop window belongs to the explorer process, so both hooks see its activation.
  stand_in::activate_window(desktop);
  auto seen = take_seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].window, desktop);
  EXPECT_EQ(seen[1].window, desktop);

  // Removing the hooks stops them; a handle is removed once.
  const std::size_t before = stand_in::hook_count();
  // Installed on this thread, which runs no message loop, and removed before any event, so its
  // callback never runs.
  const HWINEVENTHOOK hook = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND,
                                             nullptr, CALLBACK_record, 0, 0, WINEVENT_OUTOFCONTEXT);
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(UnhookWinEvent(hook), TRUE);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(UnhookWinEvent(hook), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
  EXPECT_EQ(stand_in::hook_count(), before);
}

// The callback's SetWindowPos sends widget to the bottom, so it ends last in the top-level list.
// That the call returns at all shows it did not wait on the model from inside the callback.
TEST_F(DesktopEventsTest, CallbackMayCallTheWindowFunctions) {
  const HWND widget = add("Widget");
  const HWND other = add("Other");
  reorder_in_callback = widget;
  HookThread hooks({{EVENT_SYSTEM_FOREGROUND}});
  stand_in::activate_window(other);
  EXPECT_THAT(take_seen(), ElementsAre(Seen{EVENT_SYSTEM_FOREGROUND, other, hooks.id()}));
  const auto top_level = stand_in::children(nullptr);
  EXPECT_EQ(top_level.back(), widget);
}

// Each bad argument fails with its own error: no callback, an in-context hook without a module, a
// null message, a handle the model does not have, and a thread with no message queue.
TEST_F(DesktopEventsTest, BadArgumentsOfTheMessageFunctions) {
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr, nullptr, 0,
                            0, WINEVENT_OUTOFCONTEXT),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FILTER_PROC);
  EXPECT_EQ(SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr,
                            CALLBACK_record, 0, 0, WINEVENT_INCONTEXT),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_HOOK_NEEDS_HMOD);
  EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  MSG message{};
  EXPECT_EQ(GetMessageA(&message, reinterpret_cast<HWND>(0xDEAD0), 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(PostThreadMessageA(0x7FFFFFF0, WM_USER, 0, 0), FALSE);  // a thread without a queue
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

  // This thread's own quit message, filters or not.
  PostQuitMessage(9);
  // The WM_USER..WM_USER range leaves WM_QUIT out, yet GetMessageA returns 0 for it and carries 9
  // from PostQuitMessage in wParam.
  EXPECT_EQ(GetMessageA(&message, nullptr, WM_USER, WM_USER), 0);
  EXPECT_EQ(message.message, WM_QUIT);
  EXPECT_EQ(message.wParam, 9u);
  EXPECT_EQ(TranslateMessage(&message), FALSE);
  EXPECT_EQ(DispatchMessageA(&message), 0);
}

}  // namespace
}  // namespace zarivo::win32
