#include <array>
#include <string>

#include "common/text.h"
#include "platform/stand_in_fixture.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/win32.h"

namespace zarivo::win32 {
namespace {

using WallpaperTest = testing::StandInTest;

struct Got {
  BOOL ok = FALSE;
  DWORD error = ERROR_SUCCESS;
  std::u16string path;
};

// units is the capacity passed to the call, not the buffer's real size. Clearing the last error
// first means error reflects this call alone.
Got get_wallpaper(UINT units = MAX_PATH) {
  std::array<char16_t, 1024> buffer{};
  Got got;
  SetLastError(ERROR_SUCCESS);
  got.ok = SystemParametersInfoW(SPI_GETDESKWALLPAPER, units, buffer.data(), 0);
  got.error = GetLastError();
  if (got.ok) got.path = buffer.data();
  return got;
}

// u16string data is NUL-terminated, so the model reads the whole path.
BOOL set_wallpaper(std::u16string path, UINT flags = SPIF_UPDATEINIFILE | SPIF_SENDCHANGE) {
  return SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, path.data(), flags);
}

TEST_F(WallpaperTest, GetReturnsWhatSetStoredAndTheProfileKeepsIt) {
  Got got = get_wallpaper();
  ASSERT_TRUE(got.ok);
  // A fresh profile has no wallpaper, so the get succeeds with empty text.
  EXPECT_EQ(got.path, u"");

  const std::u16string path = u"/home/u/AppData/Roaming/com.zarivo.app/cache/20260101/新闻.jpg";
  ASSERT_EQ(set_wallpaper(path), TRUE);
  got = get_wallpaper();
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.path, path);

  // Without SPIF_UPDATEINIFILE the change lasts for the session only.
  ASSERT_EQ(set_wallpaper(u"/tmp/session.png", SPIF_SENDCHANGE), TRUE);
  EXPECT_EQ(get_wallpaper().path, u"/tmp/session.png");
  // The new model reloads the profile file, which still holds the path set with
  // SPIF_UPDATEINIFILE.
  restart();
  EXPECT_EQ(get_wallpaper().path, path);

  // The stored path is the profile's "Wallpaper" value.
  HKEY desktop = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Control Panel\\Desktop", 0, KEY_READ, &desktop),
            ERROR_SUCCESS);
  DWORD type = 0;
  DWORD size = 0;
  ASSERT_EQ(RegQueryValueExW(desktop, u"Wallpaper", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // REG_SZ size is in bytes: two per UTF-16 unit, plus the NUL.
  EXPECT_EQ(size, 2 * (path.size() + 1));
  RegCloseKey(desktop);

  // The call log shows the set with its text and flags.
  stand_in::clear_call_log();
  ASSERT_EQ(set_wallpaper(u"/p.jpg"), TRUE);
  get_wallpaper();
  const auto calls = stand_in::call_log();
  ASSERT_EQ(calls.size(), 2u);
  // flags=0x3 is SPIF_UPDATEINIFILE (1) plus SPIF_SENDCHANGE (2). The get below logs param=260,
  // which is MAX_PATH.
  EXPECT_EQ(calls[0].text(),
            R"(SystemParametersInfoW(action=0x14, param=0, value="/p.jpg", flags=0x3))");
  EXPECT_EQ(calls[1].text(), "SystemParametersInfoW(action=0x73, param=260, value=ptr, flags=0x0)");
}

TEST_F(WallpaperTest, FailuresLeaveTheWallpaperAsItWas) {
  ASSERT_EQ(set_wallpaper(u"/a.jpg"), TRUE);

  stand_in::fail_next_call("SystemParametersInfoW", ERROR_ACCESS_DENIED);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(set_wallpaper(u"/b.jpg"), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(get_wallpaper().path, u"/a.jpg");

  // A path that the 260-unit buffer of the get could not hold is refused.
  EXPECT_EQ(set_wallpaper(std::u16string(MAX_PATH, u'x')), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(set_wallpaper(std::u16string(MAX_PATH - 1, u'x')), TRUE);
  EXPECT_EQ(get_wallpaper().path.size(), MAX_PATH - 1);

  // 259 units cannot hold the stored 259 characters plus the NUL.
  const Got small = get_wallpaper(MAX_PATH - 1);
  EXPECT_FALSE(small.ok);
  EXPECT_EQ(small.error, ERROR_INSUFFICIENT_BUFFER);

  EXPECT_EQ(SystemParametersInfoW(0x0071, 0, nullptr, 0), FALSE);  // an action not modelled
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace zarivo::win32
