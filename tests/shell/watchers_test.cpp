// The watcher threads in virtual time: the hover watchers' zones and their single click-through
// requests, the display-layout watcher's comparisons, and the z-order hook against the desktop
// model of the win32 stand-in.

#include "shell/watchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/headless_app.h"
#include "platform/stand_in_fixture.h"
#include "platform/win32/stand_in.h"
#include "shell/layout.h"
#include "shell/window_cells.h"
#include "support/capture_output.h"
#include "support/platform_files.h"
#include "support/temp_dir.h"

namespace zarivo::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using host::PhysicalPosition;
using host::PhysicalSize;

// Waits in virtual time: each wait moves the clock by its period, then runs what the test
// scripted for the check that follows; ends after `checks` checks. A wait for a widget that
// cannot be seen moves the clock by kHiddenTime, then runs what the test scripted for that time
// (which shows the widget again, or the loop ends).
class VirtualSleeper : public Sleeper {
 public:
  // Virtual time that one hidden wait costs; the tests write their expected timestamps in terms of
  // it, as 100 + kHiddenTime, so none of them depends on its exact value.
  static constexpr std::chrono::milliseconds kHiddenTime{30000};

  // before_check gets the zero-based index of the check about to run, and while_hidden the
  // zero-based index of the hidden wait. The default while_hidden changes nothing, so a widget
  // hidden without a script stays hidden and the watcher stops.
  VirtualSleeper(
      int checks, std::function<void(int check)> before_check,
      std::function<void(int hidden)> while_hidden = [](int) {})
      : checks_(checks),
        before_check_(std::move(before_check)),
        while_hidden_(std::move(while_hidden)) {}
  // The clock moves before before_check runs. Whatever the script changes is therefore seen by the
  // watcher's check that follows this sleep, and any request that check sends carries the new
  // time: with a first period of 50 ms, the first request is logged at 50.
  bool sleep_for(std::chrono::milliseconds period) override {
    // After `checks` sleeps this returns false, which ends the watcher loop; with checks of 0 the
    // loop ends at its first sleep.
    if (done_ == checks_) return false;
    now_ += period;
    periods_.push_back(period);
    before_check_(done_++);
    return true;
  }
  // A widget already seen costs no virtual time and leaves no record; only a wait that blocks is
  // logged in hidden_since.
  bool wait_until_seen(const host::SightCell& sight) override {
    if (sight.seen()) return true;
    hidden_since_.push_back(now_);
    now_ += kHiddenTime;
    // The first hidden wait gets index 0, so a test can script different cursor positions for
    // successive hidden spells.
    while_hidden_(static_cast<int>(hidden_since_.size()) - 1);
    return sight.seen();
  }
  std::chrono::milliseconds now() const { return now_; }
  // Every period the watcher asked for, in order. It is filled only while checks remain, so its
  // size equals the number of checks run.
  const std::vector<std::chrono::milliseconds>& periods() const { return periods_; }
  // When each wait for the widget to be seen began.
  const std::vector<std::chrono::milliseconds>& hidden_since() const { return hidden_since_; }

 private:
  int checks_;
  // Counts the sleeps taken so far, and is also the index handed to before_check.
  int done_ = 0;
  std::function<void(int)> before_check_;
  std::function<void(int)> while_hidden_;
  std::chrono::milliseconds now_{0};
  std::vector<std::chrono::milliseconds> periods_;
  std::vector<std::chrono::milliseconds> hidden_since_;
};

// One set_ignore_cursor_events call: the virtual time in ms when it was made and the value asked
// for, true meaning click-through. The defaulted equality lets ElementsAre compare whole requests.
struct Request {
  long at_ms;
  bool ignore;
  bool operator==(const Request&) const = default;
};
// Lets gtest print a failing Request readably, e.g. Request{50, true} as "50ms:click-through".
void PrintTo(const Request& request, std::ostream* out) {
  *out << request.at_ms << "ms:" << (request.ignore ? "click-through" : "normal");
}

// A widget window whose geometry the test sets; it records the click-through requests.
class FakeWindow : public host::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  Result<> show() override { return unused(); }
  Result<> hide() override { return unused(); }
  Result<> set_focus() override { return unused(); }
  Result<bool> is_visible() override { return true; }
  // A test sets position_failure to make the window unreadable for a check; the controller watcher
  // then decides nothing and keeps its remembered state.
  Result<PhysicalPosition> outer_position() override {
    if (position_failure) return fail(*position_failure);
    return position;
  }
  Result<PhysicalSize> outer_size() override {
    if (size_failure) return fail(*size_failure);
    return size;
  }
  // Resetting scale makes this lookup fail; the news watcher then works with a scale of 1.0, as
  // NewsZoneIsTheTitleBandScaled checks.
  Result<double> scale_factor() override {
    if (!scale) return fail("the window is gone");
    return *scale;
  }
  Result<std::optional<host::Monitor>> current_monitor() override { return std::nullopt; }
  Result<std::optional<host::Monitor>> primary_monitor() override { return std::nullopt; }
  Result<std::vector<host::Monitor>> available_monitors() override {
    return std::vector<host::Monitor>{};
  }
  Result<std::optional<host::Monitor>> monitor_from_point(double, double) override {
    return std::nullopt;
  }
  Result<> set_position(host::Position) override { return unused(); }
  Result<> set_size(host::Size) override { return unused(); }
  // The request is recorded before request_failure is applied, so an undelivered request still
  // appears in requests. Its time comes from the sleeper given to set_clock, which must be called
  // before the watcher runs.
  Result<> set_ignore_cursor_events(bool ignore) override {
    requests.push_back(Request{static_cast<long>(clock_->now().count()), ignore});
    if (request_failure) return fail(*request_failure);
    return {};
  }
  Result<win32::HWND> hwnd() override { return fail("no handle"); }
  Result<> emit(std::string_view, std::string_view) override { return unused(); }

  // Keeps only a pointer, so the sleeper must outlive every request the window records.
  void set_clock(const VirtualSleeper& clock) { clock_ = &clock; }

  // Geometry and failures the test scripts between checks; the watcher reads them again on its
  // next check.
  PhysicalPosition position;
  PhysicalSize size;
  std::optional<double> scale = 1.0;
  std::optional<std::string> position_failure;
  std::optional<std::string> size_failure;
  std::optional<std::string> request_failure;
  std::vector<Request> requests;

 private:
  // The members the watchers do not call answer with this failure rather than with a made-up
  // success.
  static Result<> unused() { return fail("not used by the watchers"); }
  std::string label_;
  const VirtualSleeper* clock_ = nullptr;
};

// controller_zone: closed, the zone is a 60 px band along the docked edge (right: 1920 - 60 =
// 1860..1920; bottom: 450 - 60 = 390..450); open, it is the whole window. Edge names other than
// the exact "left", "top" and "bottom", as "Left" and "" here, fall to the right edge.
TEST(HoverZoneTest, ControllerZoneOfEachEdge) {
  const PhysicalPosition at{1470, 0};
  const PhysicalSize band{450, 1040};
  const PhysicalSize wide{1920, 450};
  struct Case {
    std::string position;
    PhysicalSize size;
    bool open;
    HoverZone zone;
  };
  const Case cases[] = {
      {"right", band, false, {1860, 1920, 0, 1040}},
      {"Left", band, false, {1860, 1920, 0, 1040}},  // compared exactly: the right edge
      {"", band, false, {1860, 1920, 0, 1040}},
      {"left", band, false, {1470, 1530, 0, 1040}},
      {"top", wide, false, {1470, 3390, 0, 60}},
      {"bottom", wide, false, {1470, 3390, 390, 450}},
      {"right", band, true, {1470, 1920, 0, 1040}},
      {"left", band, true, {1470, 1920, 0, 1040}},
      {"top", wide, true, {1470, 3390, 0, 450}},
      {"bottom", wide, true, {1470, 3390, 0, 450}},
      // Thinner than the band across its edge: the zone reaches beyond the window.
      {"right", PhysicalSize{40, 1040}, false, {1450, 1510, 0, 1040}},
      {"bottom", PhysicalSize{1920, 30}, false, {1470, 3390, -30, 30}},
  };
  // For the thin windows the band is measured back from the far edge and not clamped to the
  // window: the 40 px right case starts at 1510 - 60 = 1450, the 30 px bottom case at 30 - 60 =
  // -30.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position + (c.open ? " open" : ""));
    EXPECT_EQ(controller_zone(c.position, at, c.size, c.open), c.zone);
  }
  // Every bound belongs to the zone.
  const HoverZone right = controller_zone("right", {0, 0}, band, false);
  // Bounds are inclusive: at the origin the right band is x 390..450 and y 0..1040, so x 389, x
  // 451 and y 1041 fall outside.
  EXPECT_TRUE(right.contains(390, 500));
  EXPECT_TRUE(right.contains(450, 500));
  EXPECT_FALSE(right.contains(389, 500));
  EXPECT_FALSE(right.contains(451, 500));
  EXPECT_TRUE(right.contains(400, 1040));
  EXPECT_FALSE(right.contains(400, 1041));
  // Sums wrap in 32 bits instead of overflowing.
  const HoverZone far =
      controller_zone("left", {std::numeric_limits<int32_t>::max(), 0}, band, false);
  // The left band's right bound is x + 60; from INT32_MAX that wraps to INT32_MIN + 59, since
  // INT32_MAX + 1 wraps to INT32_MIN.
  EXPECT_EQ(far.right, std::numeric_limits<int32_t>::min() + 59);
}

// news_band multiplies the title height by the scale factor and truncates. Only the low 32 bits of
// the height count, and 0 in them means a default of 60 (60 × 1.5 = 90). A product above the
// uint32 range saturates (4e9 × 2 gives 4294967295), and a NaN or negative scale gives 0.
TEST(HoverZoneTest, NewsBandAndZone) {
  struct Case {
    uint64_t title_height;
    double scale;
    uint32_t band;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0, 1.0, 60},
      {0, 1.5, 90},
      {100, 1.25, 125},
      {41, 1.5, 61},                  // 61.5 truncated
      {uint64_t{1} << 32, 2.0, 120},  // the low 32 bits are 0: the default height
      {(uint64_t{1} << 32) + 7, 1.0, 7},
      {4000000000u, 2.0, 4294967295u},
      {100, nan, 0},
      {100, -1.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.title_height) + " at " + std::to_string(c.scale));
    EXPECT_EQ(news_band(c.title_height, c.scale), c.band);
  }
  const PhysicalPosition at{1240, 600};
  const PhysicalSize size{600, 400};
  // news_zone is a band along the bottom: the window spans y 600..1000, so a band of 90 gives
  // 910..1000. Open, the zone is the whole window. A band of 500, taller than the window, gives
  // 1000 - 500 = 500, above the window's top at 600.
  EXPECT_EQ(news_zone(at, size, false, 90), (HoverZone{1240, 1840, 910, 1000}));
  EXPECT_EQ(news_zone(at, size, true, 90), (HoverZone{1240, 1840, 600, 1000}));
  EXPECT_EQ(news_zone(at, size, false, 500), (HoverZone{1240, 1840, 500, 1000}));
}

class HoverWatcherTest : public win32::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    app_.managed_state().manage(state_);
  }
  // The config is Guarded, so the write goes through its lock.
  void set_edge(std::string edge) { state_->config.lock()->controller_position = std::move(edge); }

  testing::TempDir data_;
  host::HeadlessApp app_{data_.path()};
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  // Shared with the loop under test, which reads them on each check: open_ widens the zone to the
  // whole window, and height_ is the title height the news page reports.
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> height_ = std::make_shared<std::atomic<uint64_t>>(0);
  host::SightCell sight_;  // seen unless a test hides the widget
};

// hover_period is 50 ms while the cursor lies within 250 px of the window rectangle on any side,
// edges included, and 250 ms otherwise. With the window at x 1470..1920, y 20..1060: 1470 - 250 =
// 1220 is still near and 1219 is not; 20 - 250 = -230 is the limit above; 1920 + 250 = 2170 and
// 1060 + 250 = 1310 mark the far corner.
TEST(HoverZoneTest, ChecksComeOftenOnlyWhileTheCursorIsNearTheWindow) {
  // The controller docked right on a 1920 x 1080 output: x 1470..1920, y 20..1060.
  const PhysicalPosition at{1470, 20};
  const PhysicalSize size{450, 1040};
  struct Case {
    int32_t x, y;
    std::chrono::milliseconds period;
  };
  for (const auto& c : std::vector<Case>{{1700, 500, 50ms},   // over the window
                                         {1220, 500, 50ms},   // 250 px left of it
                                         {1219, 500, 250ms},  // one pixel farther
                                         {1700, -230, 50ms},  // above it, on another output
                                         {1700, -231, 250ms},
                                         {2170, 1310, 50ms},  // the far corner of the margin
                                         {2171, 1310, 250ms},
                                         {5, 5, 250ms}}) {  // the other end of the screen
    EXPECT_EQ(hover_period(c.x, c.y, at, size), c.period) << c.x << "," << c.y;
  }
  // No overflow at the ends of the coordinate range.
  EXPECT_EQ(hover_period(INT32_MIN, INT32_MIN, {INT32_MAX - 10, INT32_MAX - 10}, {4000000000u, 20}),
            250ms);
  // This window starts at INT32_MAX - 10 and reaches past INT32_MAX; a cursor at INT32_MAX still
  // lies within it, so the period is 50 ms rather than a wrapped miss.
  EXPECT_EQ(hover_period(INT32_MAX, INT32_MAX, {INT32_MAX - 10, INT32_MAX - 10}, {20, 20}), 50ms);
}

// Traced: check 0 (at 50) finds the cursor far and turns click-through on; checks 1 and 2 change
// nothing; check 3 (800) enters the band; at check 4 the open tooltip keeps the cursor in the
// zone, so nothing is sent; check 5 (900) leaves it; checks 6 and 7 cannot read the window and
// decide nothing; check 8 (1450) finds the band again; at check 9 (1500) the left band misses; at
// check 10 (1550) the point (0, 0) lies in the left band.
TEST_F(HoverWatcherTest, ControllerSendsARequestOnlyWhenTheWantedStateChanges) {
  auto controller = std::make_shared<FakeWindow>("widget-controller");
  controller->position = {1470, 0};
  controller->size = {450, 1040};
  set_edge("right");
  const PhysicalPosition inside_band{1470 + 400, 500};
  const PhysicalPosition in_window_only{1470 + 100, 500};
  auto cursor = [](PhysicalPosition at) { win32::stand_in::set_cursor_pos(at.x, at.y); };
  // Each case runs inside the sleep before its check, so the check with the same index is the
  // first to see the change.
  VirtualSleeper sleeper(12, [&](int check) {
    switch (check) {
      case 0:  // outside from the start: click-through on
        win32::stand_in::set_cursor_pos(5, 5);
        break;
      case 3:  // into the band
        cursor(inside_band);
        break;
      case 4:  // a tooltip opens: the whole window is the zone
        cursor(in_window_only);
        open_->store(true);
        break;
      case 5:  // it closes under the cursor
        open_->store(false);
        break;
      // While the window cannot be read, the next wait is also the far one of 250 ms, as periods
      // shows after checks 6 and 7.
      case 6:  // the window cannot be asked: no decision
        controller->position_failure = "window gone";
        cursor(inside_band);
        break;
      case 7:
        controller->position_failure.reset();
        controller->size_failure = "window gone";
        break;
      case 8:
        controller->size_failure.reset();
        break;
      case 9:  // docked left now: the same cursor is outside
        set_edge("left");
        break;
      // A window moved to (0, 0) and docked left has a band of x 0..60 that holds (0, 0), so
      // normal input returns at 1550.
      case 10:  // an unreadable cursor counts as (0, 0)
        win32::stand_in::set_cursor_unavailable();
        controller->position = {0, 0};
        break;
      default:
        break;
    }
  });
  controller->set_clock(sleeper);
  controller_hover_loop(app_, controller, open_, sight_, sleeper);

  // Far from the window (the first checks, and while it cannot be read) the checks come every
  // 250 ms; near it every 50 ms.
  EXPECT_THAT(controller->requests,
              ElementsAre(Request{50, true}, Request{800, false}, Request{900, true},
                          Request{1450, false}, Request{1500, true}, Request{1550, false}));
  // Each period follows the check before it: 250 ms after the far checks 0 to 2 and after the
  // unreadable checks 6 and 7, 50 ms after each check that found the cursor near. The first 50 ms
  // comes before any check has run.
  EXPECT_EQ(sleeper.periods(),
            (std::vector<std::chrono::milliseconds>{50ms, 250ms, 250ms, 250ms, 50ms, 50ms, 50ms,
                                                    250ms, 250ms, 50ms, 50ms, 50ms}));
  // The cursor is read on every check, even on those where the window cannot be read.
  EXPECT_EQ(win32::stand_in::call_texts("GetCursorPos").size(), 12u);
}

// The first request, at 50 ms, is not delivered, yet checks 2 and 3, with the cursor still
// outside, send nothing more: the loop remembers what it asked for, not what was delivered.
TEST_F(HoverWatcherTest, UndeliveredRequestIsRememberedAllTheSame) {
  auto controller = std::make_shared<FakeWindow>("widget-controller");
  controller->position = {0, 0};
  controller->size = {450, 1040};
  controller->request_failure = "the main thread is gone";
  win32::stand_in::set_cursor_pos(-100, -100);
  VirtualSleeper sleeper(3, [](int) {});
  controller->set_clock(sleeper);
  controller_hover_loop(app_, controller, open_, sight_, sleeper);
  EXPECT_THAT(controller->requests, ElementsAre(Request{50, true}));
}

// Traced at 50 ms per check: y 909 lies just above the band 910..1000 (on at 50); 910 is inside
// (off at 100). A title of 100 × 1.5 gives 850..1000, so 860 stays inside and nothing is sent at
// 150. The unreadable scale gives 900..1000, so 860 falls out (on at 200). Open, the corner (1240,
// 600) counts (off at 250) and 1239 does not (on at 300). Closed again, (1840, 1000) is the band's
// far corner (off at 350).
TEST_F(HoverWatcherTest, NewsZoneIsTheTitleBandScaled) {
  auto news = std::make_shared<FakeWindow>("widget-news");
  news->position = {1240, 600};
  news->size = {600, 400};
  news->scale = 1.5;  // a band of 90: y 910 to 1000
  VirtualSleeper sleeper(8, [&](int check) {
    switch (check) {
      case 0:
        win32::stand_in::set_cursor_pos(1500, 909);
        break;
      case 1:
        win32::stand_in::set_cursor_pos(1500, 910);
        break;
      case 2:  // the page reports a taller title: 150
        height_->store(100);
        win32::stand_in::set_cursor_pos(1500, 860);
        break;
      case 3:  // the scale factor cannot be read: 100 at 1.0
        news->scale.reset();
        break;
      case 4:  // the page reports the cursor over it: the whole window
        open_->store(true);
        win32::stand_in::set_cursor_pos(1240, 600);
        break;
      case 5:
        win32::stand_in::set_cursor_pos(1239, 600);
        break;
      case 6:
        open_->store(false);
        win32::stand_in::set_cursor_pos(1840, 1000);
        break;
      default:
        break;
    }
  });
  news->set_clock(sleeper);
  news_hover_loop(news, open_, height_, sight_, sleeper);
  EXPECT_THAT(news->requests,
              ElementsAre(Request{50, true}, Request{100, false}, Request{200, true},
                          Request{250, false}, Request{300, true}, Request{350, false}));
}

// While its widget cannot be seen a watcher reads neither the cursor nor the window, wherever the
// cursor is: it sleeps until the widget can be seen and then checks as before, its remembered
// state kept.
TEST_F(HoverWatcherTest, NoChecksWhileTheWidgetCannotBeSeen) {
  // The wait for sight comes before each sleep, so a widget hidden during one check delays the
  // next. Check 0 finds the cursor in the band; the wait from 50 moves the cursor to x 5, and
  // check 1 at 100 + kHiddenTime turns click-through on. The wait from that time brings the cursor
  // back, and after the 250 ms far period check 2 turns click-through off.
  auto controller = std::make_shared<FakeWindow>("widget-controller");
  controller->position = {1470, 0};
  controller->size = {450, 1040};
  set_edge("right");
  VirtualSleeper sleeper(
      4,
      [&](int check) {
        if (check == 0) {  // in the band: nothing to send, checks every 50 ms
          win32::stand_in::set_cursor_pos(1870, 500);
          sight_.set(false);  // then a full-screen window covers the widget
        }
        if (check == 1) sight_.set(false);  // far from it: the screen saver starts
      },
      [&](int hidden) {
        win32::stand_in::set_cursor_pos(hidden == 0 ? 5 : 1870, 500);
        sight_.set(true);
      });
  controller->set_clock(sleeper);
  controller_hover_loop(app_, controller, open_, sight_, sleeper);

  const long hidden = VirtualSleeper::kHiddenTime.count();
  EXPECT_EQ(sleeper.hidden_since(), (std::vector<std::chrono::milliseconds>{
                                        50ms, std::chrono::milliseconds{100 + hidden}}));
  EXPECT_EQ(sleeper.periods(), (std::vector<std::chrono::milliseconds>{50ms, 50ms, 250ms, 50ms}));
  EXPECT_THAT(controller->requests,
              ElementsAre(Request{100 + hidden, true}, Request{350 + 2 * hidden, false}));
  // Four cursor reads for four checks: none happens during the hidden spells.
  EXPECT_EQ(win32::stand_in::call_texts("GetCursorPos").size(), 4u);
}

// The wait for sight precedes the first sleep, so it starts at 0. Once the widget is seen, the
// cursor is in the title band, and neither check sends a request.
TEST_F(HoverWatcherTest, NewsWatcherFirstChecksOnceTheWidgetCanBeSeen) {
  auto news = std::make_shared<FakeWindow>("widget-news");
  news->position = {1240, 600};
  news->size = {600, 400};
  win32::stand_in::set_cursor_pos(1500, 990);  // in the title band
  sight_.set(false);
  VirtualSleeper sleeper(
      2, [](int) {}, [&](int) { sight_.set(true); });
  news->set_clock(sleeper);
  news_hover_loop(news, open_, height_, sight_, sleeper);
  EXPECT_EQ(sleeper.hidden_since(), std::vector<std::chrono::milliseconds>{0ms});
  EXPECT_TRUE(news->requests.empty());
  EXPECT_EQ(win32::stand_in::call_texts("GetCursorPos").size(), 2u);
  // Left unseen, the watcher does not go on.
  sight_.set(false);
  // With no while_hidden script the widget stays hidden, so wait_until_seen returns false and the
  // loop returns before any sleep.
  VirtualSleeper never_seen(2, [](int) {});
  news_hover_loop(news, open_, height_, sight_, never_seen);
  EXPECT_TRUE(never_seen.periods().empty());
}

// The cell the visibility watch sets: a thread waiting on it sleeps until it says seen.
TEST(SightCellTest, AWaitEndsOnlyOnceTheWindowCanBeSeen) {
  // window_sight hands out one cell per label, matched by the label's text rather than by the
  // string object; this cell starts seen.
  host::SightCell& sight = host::window_sight("widget-test");
  EXPECT_EQ(&sight, &host::window_sight(std::string("widget-") + "test"));
  EXPECT_TRUE(sight.seen());
  sight.wait_until_seen();  // at once
  sight.set(false);
  // A bounded wait on an unseen cell gives up after its period and returns false.
  EXPECT_FALSE(sight.wait_until_seen_for(std::chrono::milliseconds(20)));
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    sight.wait_until_seen();
    woke = true;
  });
  EXPECT_FALSE(woke);
  std::thread bounded_waiter(
      [&] { EXPECT_TRUE(sight.wait_until_seen_for(std::chrono::minutes(1))); });
  // One set(true) wakes both waiters: the unbounded one returns, and the bounded one returns true
  // long before its minute runs out.
  sight.set(true);
  waiter.join();
  bounded_waiter.join();
  EXPECT_TRUE(woke);
}

// steps builds, from scripted descriptions, the three callbacks display_topology_loop calls: read
// the topology, lay out, place the depth layer. Each call is logged in done_.
class DisplayWatcherTest : public ::testing::Test {
 protected:
  // A watcher over scripted descriptions; it records what it did.
  DisplayLayoutSteps steps(std::vector<std::string> descriptions) {
    // The counter sits behind a shared_ptr because the lambda is not mutable and is copied into
    // DisplayLayoutSteps. It advances across reads, and at() throws if the loop reads more
    // descriptions than were scripted.
    auto next = std::make_shared<std::size_t>(0);
    return DisplayLayoutSteps{[this, descriptions, next] {
                                done_.push_back("topology");
                                return descriptions.at((*next)++);
                              },
                              [this] {
                                // The stored description is not locked meanwhile.
                                EXPECT_TRUE(last_->try_lock().has_value());
                                done_.push_back("layout");
                              },
                              [this] { done_.push_back("place depth"); }};
  }

  // The stored description the loop compares each read against; it starts equal to the first
  // description OnlyAChangedDescriptionLaysOutAgain reads, so that read is no change.
  std::shared_ptr<Guarded<std::string>> last_ =
      std::make_shared<Guarded<std::string>>("A@0,0:1920x1080#1.000");
  std::vector<std::string> done_;
};

// Traced: one equals the stored value; "" is passed over and one stays stored; two differs, so
// layout, place depth and a message from one to two follow, and two is stored; two again is no
// change; one differs and is stored back. A 2000 ms sleep precedes each of the five reads.
TEST_F(DisplayWatcherTest, OnlyAChangedDescriptionLaysOutAgain) {
  const std::string one = "A@0,0:1920x1080#1.000";
  const std::string two = "A@0,0:1920x1080#1.000|B@-1280,0:1280x1024#1.250";
  testing::CaptureOutput output;
  VirtualSleeper sleeper(5, [](int) {});
  display_topology_loop(steps({one, "", two, two, one}), last_, sleeper);

  EXPECT_THAT(done_, ElementsAre("topology", "topology", "topology", "layout", "place depth",
                                 "topology", "topology", "layout", "place depth"));
  // Only a change prints, showing the old and new descriptions on indented lines.
  EXPECT_THAT(output.out(), ElementsAre("检测到显示器拓扑变化:\n  旧: " + one + "\n  新: " + two,
                                        "检测到显示器拓扑变化:\n  旧: " + two + "\n  新: " + one));
  EXPECT_EQ(*last_->lock(), one);
  EXPECT_EQ(sleeper.periods(), std::vector<std::chrono::milliseconds>(5, 2000ms));
}

// With an empty stored description, an empty read is no change; the first real one is, with an
// empty old value.
TEST_F(DisplayWatcherTest, EmptyFirstDescriptionMakesTheFirstRealOneAChange) {
  *last_->lock() = "";
  testing::CaptureOutput output;
  VirtualSleeper sleeper(2, [](int) {});
  display_topology_loop(steps({"", "A@0,0:1920x1080#1.000"}), last_, sleeper);
  EXPECT_THAT(done_, ElementsAre("topology", "topology", "layout", "place depth"));
  EXPECT_THAT(output.out(),
              ElementsAre("检测到显示器拓扑变化:\n  旧: \n  新: A@0,0:1920x1080#1.000"));
}

TEST_F(DisplayWatcherTest, AnApplicationsMonitorsAndLayout) {
  testing::PlatformFiles files;
  testing::TempDir data;
  host::HeadlessApp app(data.path());
  app.create_window("widget-news", {{1240, 600}, {600, 400}, true});
  auto last = std::make_shared<Guarded<std::string>>(monitor_topology(app));
  ASSERT_FALSE(last->lock()->empty());
  const std::string before = *last->lock();
  testing::CaptureOutput output;
  VirtualSleeper sleeper(2, [](int check) {
    if (check == 1) {
      win32::stand_in::set_monitors(
          {win32::stand_in::default_monitor(),
           win32::testing::monitor("\\\\.\\DISPLAY2", 1920, 0, 2560, 1440)});
    }
  });
  display_topology_loop(display_layout_steps(app), last, sleeper);
  EXPECT_EQ(app.layout_count(), 1);
  EXPECT_NE(*last->lock(), before);
  EXPECT_EQ(*last->lock(), monitor_topology(app));
  EXPECT_THAT(output.out(), ElementsAre("检测到显示器拓扑变化:\n  旧: " + before +
                                        "\n  新: " + monitor_topology(app)));
}

class ZOrderHookTest : public win32::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    window_cells().clear();
    win32::DWORD_PTR result = 0;
    progman_ = win32::FindWindowA("Progman", nullptr);
    win32::SendMessageTimeoutA(progman_, 0x052C, 0x000D, 0, win32::SMTO_NORMAL, 1000, &result);
    icon_view_ = win32::FindWindowExA(progman_, nullptr, "SHELLDLL_DefView", nullptr);
    depth_ = add("Depth", progman_);  // on top of the icons, as after a reorder
    controller_ = add("Controller", nullptr, true);
    news_ = add("News");
    other_ = add("Other");
  }
  void TearDown() override {
    window_cells().clear();
    StandInTest::TearDown();
  }
  static win32::HWND add(const char* name, win32::HWND parent = nullptr, bool minimised = false) {
    win32::stand_in::WindowSpec spec;
    spec.class_name = name;
    spec.parent = parent;
    spec.minimised = minimised;
    return win32::stand_in::add_window(spec);
  }
  // Records every handle but Other's, so that Other can be the foreground window that triggers the
  // hook without being moved itself.
  void record_all() {
    auto& cells = window_cells();
    cells.depth = depth_;
    cells.desktop_defview = icon_view_;
    cells.controller = controller_;
    cells.news = news_;
  }
  // Lists Progman's children front to back: Depth starts first, and placing it after the icon view
  // moves it to second.
  std::vector<std::string> classes_in_progman() const {
    std::vector<std::string> names;
    for (const auto child : win32::stand_in::children(progman_)) {
      names.push_back(win32::stand_in::window_info(child)->class_name);
    }
    return names;
  }
  std::string h(win32::HWND window) const { return win32::stand_in::handle_text(window); }

  win32::HWND progman_ = nullptr;
  win32::HWND icon_view_ = nullptr;
  win32::HWND depth_ = nullptr;
  win32::HWND controller_ = nullptr;
  win32::HWND news_ = nullptr;
  win32::HWND other_ = nullptr;
};

// Traced for Other coming to the front: Depth, being visible, goes just below the icon view; the
// minimised Controller is restored and sent to HWND_BOTTOM; News, not minimised, is sent to the
// bottom after it, so News ends last and Controller next to last.
TEST_F(ZOrderHookTest, CallbackPutsEachWindowBackInPlace) {
  record_all();
  win32::stand_in::clear_call_log();
  on_foreground_event(nullptr, win32::EVENT_SYSTEM_FOREGROUND, other_, 0, 0, 0, 0);
  std::vector<std::string> calls;
  for (const auto& call : win32::stand_in::take_call_log()) calls.push_back(call.text());

  EXPECT_THAT(classes_in_progman(), ElementsAre("SHELLDLL_DefView", "Depth", "WorkerW"));
  EXPECT_EQ(win32::stand_in::window_info(controller_)->minimised, false);
  const auto top_level = win32::stand_in::children(nullptr);
  ASSERT_GE(top_level.size(), 2u);
  EXPECT_EQ(top_level[top_level.size() - 2], controller_);
  EXPECT_EQ(top_level.back(), news_);
  const std::string keep = ", x=0, y=0, cx=0, cy=0, flags=0x13)";
  EXPECT_THAT(
      calls,
      ElementsAre("IsWindowVisible(hwnd=" + h(depth_) + ")",
                  "SetWindowPos(hwnd=" + h(depth_) + ", insert_after=" + h(icon_view_) + keep,
                  "IsIconic(hwnd=" + h(controller_) + ")",
                  "ShowWindow(hwnd=" + h(controller_) + ", command=4)",
                  "SetWindowPos(hwnd=" + h(controller_) + ", insert_after=HWND_BOTTOM" + keep,
                  "IsIconic(hwnd=" + h(news_) + ")",
                  "SetWindowPos(hwnd=" + h(news_) + ", insert_after=HWND_BOTTOM" + keep));
}

// Each case starts from cleared cells, with Controller minimised and Depth shown again at its end,
// and the event carries no window. With no icon view the Depth step is skipped, visibility check
// included; a hidden Depth is checked but not moved; a failed reorder is passed over.
TEST_F(ZOrderHookTest, CellsLeftAtZeroAndAHiddenDepthLayerAreSkipped) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> functions;  // the functions called, in order
  };
  const Case cases[] = {
      {"nothing recorded", [] {}, {}},
      {"no icon view",
       [&] {
         record_all();
         window_cells().desktop_defview = nullptr;
       },
       {"IsIconic", "ShowWindow", "SetWindowPos", "IsIconic", "SetWindowPos"}},
      {"hidden depth layer",
       [&] {
         record_all();
         win32::ShowWindow(depth_, win32::SW_HIDE);
       },
       {"IsWindowVisible", "IsIconic", "ShowWindow", "SetWindowPos", "IsIconic", "SetWindowPos"}},
      {"only the news widget", [&] { window_cells().news = news_; }, {"IsIconic", "SetWindowPos"}},
      {"a failing reorder does not stop the rest",
       [&] {
         record_all();
         win32::stand_in::fail_calls({"SetWindowPos", win32::ERROR_ACCESS_DENIED, 1, 0, {}});
       },
       {"IsWindowVisible", "SetWindowPos", "IsIconic", "ShowWindow", "SetWindowPos", "IsIconic",
        "SetWindowPos"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_cells().clear();
    c.prepare();
    win32::stand_in::clear_call_log();
    on_foreground_event(nullptr, win32::EVENT_SYSTEM_MINIMIZEEND, nullptr, 0, 0, 0, 0);
    std::vector<std::string> functions;
    for (const auto& call : win32::stand_in::take_call_log()) functions.push_back(call.function);
    EXPECT_EQ(functions, c.functions);
    win32::stand_in::set_minimised(controller_, true);
    win32::ShowWindow(depth_, win32::SW_SHOWNA);
  }
  // Depth is still in front, because no case reordered it: it was skipped, hidden, or its move
  // failed.
  EXPECT_THAT(classes_in_progman(), ElementsAre("Depth", "SHELLDLL_DefView", "WorkerW"));
}

// The hook thread installs two WinEvent hooks, with process=0 and thread=0 for events of every
// process and thread, then runs a message loop that delivers them. A WM_QUIT posted to that thread
// ends it.
TEST_F(ZOrderHookTest, HookThreadReactsToEventsOfOtherWindows) {
  record_all();
  std::atomic<win32::DWORD> thread_id{0};
  std::thread hook([&] {
    // The id is read inside the hook thread because WM_QUIT must go to that thread's queue.
    thread_id = win32::GetCurrentThreadId();
    run_zorder_hook();
  });
  // Waits until both hooks are installed, so that no event is raised before a hook is there to
  // catch it.
  ASSERT_TRUE(win32::stand_in::wait_for_hooks(2, 60s));
  EXPECT_THAT(win32::stand_in::call_texts("SetWinEventHook"),
              ElementsAre("SetWinEventHook(min=0x3, max=0x3, module=null, proc=ptr, process=0, "
                          "thread=0, flags=0x0)",
                          "SetWinEventHook(min=0x17, max=0x17, module=null, proc=ptr, process=0, "
                          "thread=0, flags=0x0)"));

  // Another window comes to the front.
  win32::stand_in::activate_window(other_);
  ASSERT_TRUE(win32::stand_in::wait_for_events_delivered(60s));
  EXPECT_THAT(classes_in_progman(), ElementsAre("SHELLDLL_DefView", "Depth", "WorkerW"));
  EXPECT_EQ(win32::stand_in::children(nullptr).back(), news_);

  // The user restores the news widget from the taskbar's preview and it comes up on top.
  win32::stand_in::set_minimised(news_, true);
  // Raised to HWND_TOP and restored, News sits on top until the restore's event reaches the hook,
  // which sends it back to the bottom.
  win32::SetWindowPos(news_, win32::HWND_TOP, 0, 0, 0, 0,
                      win32::SWP_NOSIZE | win32::SWP_NOMOVE | win32::SWP_NOACTIVATE);
  win32::stand_in::set_minimised(news_, false);
  ASSERT_TRUE(win32::stand_in::wait_for_events_delivered(60s));
  EXPECT_EQ(win32::stand_in::children(nullptr).back(), news_);

  ASSERT_EQ(win32::PostThreadMessageA(thread_id, win32::WM_QUIT, 0, 0), win32::TRUE);
  hook.join();
}

// A failing GetMessageA ends the hook's loop after the first call instead of retrying it.
TEST_F(ZOrderHookTest, FailingMessageLoopEndsInsteadOfSpinning) {
  win32::stand_in::fail_calls({"GetMessageA", win32::ERROR_INVALID_PARAMETER, 1, 0, {}});
  run_zorder_hook();  // returns
  EXPECT_EQ(win32::stand_in::call_texts("GetMessageA").size(), 1u);
}

}  // namespace
}  // namespace zarivo::shell
