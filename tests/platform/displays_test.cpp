// Display devices, the work area and the monitors' effect on Explorer's windows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text.h"
#include "platform/stand_in_fixture.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/win32.h"

namespace zarivo::win32 {
namespace {

using ::testing::ElementsAre;

using DisplaysTest = testing::StandInTest;

// The DeviceID of device 0 of `device`, or nothing when the call fails.
std::optional<std::u16string> device_id(const char16_t* device, DWORD flags) {
  // Zeroed record whose cb is set to the full size below; a short cb makes the call fail with
  // ERROR_INVALID_PARAMETER, as the first test shows.
  DISPLAY_DEVICEW record{};
  record.cb = sizeof record;
  if (EnumDisplayDevicesW(device, 0, &record, flags) == FALSE) return std::nullopt;
  // Counts units up to the first 0 or the end of the field, because an identifier as long as
  // DeviceID comes back without a terminating 0 (the 130-unit path below returns 128 units).
  std::size_t units = 0;
  while (units < std::size(record.DeviceID) && record.DeviceID[units] != u'\0') ++units;
  return std::u16string(record.DeviceID, units);
}

using testing::monitor;

// Zero-initialised rectangle; a failing GetWindowRect records a failed expectation but the zeros
// are still returned.
RECT rect_of(HWND window) {
  RECT rect{};
  EXPECT_EQ(GetWindowRect(window, &rect), TRUE);
  return rect;
}

// The default set-up has one adapter, DISPLAY1, both attached and primary, so index 1 finds
// nothing.
TEST_F(DisplaysTest, AdaptersAndTheirMonitorsWithBothIdentifiers) {
  DISPLAY_DEVICEW adapter{};
  adapter.cb = sizeof adapter;
  ASSERT_EQ(EnumDisplayDevicesW(nullptr, 0, &adapter, 0), TRUE);
  EXPECT_EQ(std::u16string(adapter.DeviceName), u"\\\\.\\DISPLAY1");
  EXPECT_EQ(adapter.StateFlags, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE);
  EXPECT_EQ(EnumDisplayDevicesW(nullptr, 1, &adapter, 0), FALSE);

  DISPLAY_DEVICEW screen{};
  screen.cb = sizeof screen;
  // A device name given looks up that adapter's monitors, and index 0 is its only monitor.
  ASSERT_EQ(EnumDisplayDevicesW(u"\\\\.\\display1", 0, &screen, 0), TRUE);  // any letter case
  EXPECT_EQ(std::u16string(screen.DeviceName), u"\\\\.\\DISPLAY1\\Monitor0");
  EXPECT_EQ(std::u16string(screen.DeviceString), u"Generic PnP Monitor");
  // EDD_GET_DEVICE_INTERFACE_NAME switches DeviceID from the plain identifier to the interface
  // path.
  EXPECT_EQ(device_id(u"\\\\.\\DISPLAY1", EDD_GET_DEVICE_INTERFACE_NAME),
            stand_in::default_monitor().device_interface_path);
  EXPECT_EQ(device_id(u"\\\\.\\DISPLAY1", 0), stand_in::default_monitor().device_id);
  EXPECT_EQ(device_id(u"\\\\.\\DISPLAY9", 0), std::nullopt);
  EXPECT_EQ(EnumDisplayDevicesW(u"\\\\.\\DISPLAY1", 1, &screen, 0), FALSE);

  // The record's size must be given.
  DISPLAY_DEVICEW short_record{};
  // Four bytes short of the record, which the call rejects.
  short_record.cb = sizeof short_record - 4;
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(EnumDisplayDevicesW(u"\\\\.\\DISPLAY1", 0, &short_record, 0), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The log shows cb=null as well, since with no record there is no size to read.
  EXPECT_EQ(EnumDisplayDevicesW(u"\\\\.\\DISPLAY1", 0, nullptr, 0), FALSE);
  EXPECT_THAT(
      stand_in::call_texts("EnumDisplayDevicesW").back(),
      R"(EnumDisplayDevicesW(device="\\.\DISPLAY1", index=0, record=null, cb=null, flags=0x0))");
}

// Four monitors: the default one, one with only a plain identifier, one whose interface path
// overflows DeviceID, and one without a name.
TEST_F(DisplaysTest, IdentifiersOfEachForm) {
  LiveMonitor only_plain = monitor("\\\\.\\DISPLAY2", 1920, 0, 2560, 1440);
  only_plain.device_id = u"MONITOR\\GSM5B7F\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0003";
  LiveMonitor long_path = monitor("\\\\.\\DISPLAY3", 0, 1080, 1920, 1080);
  // 130 units against DeviceID's 128, so the copy is cut to 128.
  long_path.device_interface_path = std::u16string(130, u'x');
  const LiveMonitor unnamed = monitor("", -1920, 0, 1920, 1080);
  stand_in::set_monitors({stand_in::default_monitor(), only_plain, long_path, unnamed});

  // An empty interface path succeeds with an empty string rather than failing.
  EXPECT_EQ(device_id(u"\\\\.\\DISPLAY2", EDD_GET_DEVICE_INTERFACE_NAME), u"");
  EXPECT_EQ(device_id(u"\\\\.\\DISPLAY2", 0), only_plain.device_id);
  // An identifier as long as the field fills all of it, without a terminating 0.
  EXPECT_EQ(device_id(u"\\\\.\\DISPLAY3", EDD_GET_DEVICE_INTERFACE_NAME),
            std::u16string(128, u'x'));
  // A monitor without a device name has no adapter.
  DISPLAY_DEVICEW adapter{};
  adapter.cb = sizeof adapter;
  // Three of the four monitors have names, so adapters 0 to 2 exist and index 3 fails.
  EXPECT_EQ(EnumDisplayDevicesW(nullptr, 2, &adapter, 0), TRUE);
  EXPECT_EQ(EnumDisplayDevicesW(nullptr, 3, &adapter, 0), FALSE);
}

TEST_F(DisplaysTest, WorkAreaIsThePrimaryMonitors) {
  // The second monitor is listed first and lies left of the primary; the work area still follows
  // the primary flag.
  LiveMonitor second = monitor("\\\\.\\DISPLAY2", -2560, 0, 2560, 1440);
  LiveMonitor primary = monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080);
  primary.primary = true;
  stand_in::set_monitors({second, primary});
  RECT area{-1, -1, -1, -1};
  ASSERT_EQ(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0), TRUE);
  // Only the bottom is cut: 1080 − 1032 = 48 rows, the taskbar's height (1440 − 1392 in the next
  // test).
  EXPECT_EQ(area, (RECT{0, 0, 1920, 1032}));
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(SystemParametersInfoW(SPI_GETWORKAREA, 0, nullptr, 0), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(stand_in::call_texts("SystemParametersInfoW").front(),
            "SystemParametersInfoW(action=0x30, param=0, value=ptr, flags=0x0)");
}

// Union of (−1280, −200, 1280×1024) and the 2560×1440 primary: left −1280, top −200, right 2560,
// bottom max(824, 1440) = 1440.
TEST_F(DisplaysTest, ExplorersWindowsFollowTheMonitors) {
  const HWND progman = FindWindowA("Progman", nullptr);
  const HWND icons = FindWindowExA(progman, nullptr, "SHELLDLL_DefView", nullptr);
  const HWND taskbar = FindWindowA("Shell_TrayWnd", nullptr);
  LiveMonitor primary = monitor("\\\\.\\DISPLAY1", 0, 0, 2560, 1440);
  primary.primary = true;
  stand_in::set_monitors({monitor("\\\\.\\DISPLAY2", -1280, -200, 1280, 1024), primary});
  EXPECT_EQ(rect_of(progman), (RECT{-1280, -200, 2560, 1440}));
  EXPECT_EQ(rect_of(icons), (RECT{-1280, -200, 2560, 1440}));
  // The taskbar lies along the primary's bottom only, 48 rows high; GetDesktopWindow covers only
  // the primary.
  EXPECT_EQ(rect_of(taskbar), (RECT{0, 1392, 2560, 1440}));
  EXPECT_EQ(rect_of(GetDesktopWindow()), (RECT{0, 0, 2560, 1440}));
  EXPECT_THAT(stand_in::monitors(),
              ElementsAre(monitor("\\\\.\\DISPLAY2", -1280, -200, 1280, 1024), primary));
}

}  // namespace
}  // namespace zarivo::win32
