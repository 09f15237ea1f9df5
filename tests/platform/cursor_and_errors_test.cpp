#include <string>
#include <thread>
#include <vector>

#include "platform/stand_in_fixture.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/win32.h"

namespace zarivo::win32 {
namespace {

using CursorTest = testing::StandInTest;
using CallControlTest = testing::StandInTest;

// The model starts with the cursor at (0, 0). set_cursor_unavailable makes each later call fail
// with ERROR_ACCESS_DENIED and leave the point as it was, until set_cursor_pos makes a position
// available again.
TEST_F(CursorTest, ReportsThePositionSetAndFailsWhenUnavailable) {
  POINT point{7, 7};
  ASSERT_EQ(GetCursorPos(&point), TRUE);
  EXPECT_EQ(point.x, 0);
  EXPECT_EQ(point.y, 0);

  stand_in::set_cursor_pos(-1920, 1439);
  ASSERT_EQ(GetCursorPos(&point), TRUE);
  EXPECT_EQ(point.x, -1920);
  EXPECT_EQ(point.y, 1439);

  stand_in::set_cursor_unavailable();
  SetLastError(ERROR_SUCCESS);
  point = POINT{1, 2};
  EXPECT_EQ(GetCursorPos(&point), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(point.x, 1);  // untouched
  EXPECT_EQ(point.y, 2);
  EXPECT_EQ(GetCursorPos(&point), FALSE);  // stays unavailable

  stand_in::set_cursor_pos(3, 4);
  ASSERT_EQ(GetCursorPos(&point), TRUE);
  EXPECT_EQ(point.x, 3);
  EXPECT_EQ(GetCursorPos(nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(LastErrorTest, IsKeptPerThread) {
  SetLastError(ERROR_MORE_DATA);
  // Starts at 1 so that a read of ERROR_SUCCESS shows the thread did run GetLastError and saw a
  // fresh value, not this thread's ERROR_MORE_DATA.
  DWORD seen_elsewhere = 1;
  std::thread other([&] {
    seen_elsewhere = GetLastError();
    SetLastError(ERROR_ACCESS_DENIED);
  });
  other.join();
  EXPECT_EQ(seen_elsewhere, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
}

// Each message is the system text followed by the code in parentheses; a code with no text gives
// Unknown error in its place.
TEST(SystemErrorMessageTest, DescribesTheCodeAndNamesIt) {
  const std::pair<DWORD, std::string> cases[] = {
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified. (os error 2)"},
      {ERROR_ACCESS_DENIED, "Access is denied. (os error 5)"},
      {ERROR_BAD_FILE_TYPE,
       "The file type being saved or retrieved has been blocked. (os error 222)"},
      {ERROR_MORE_DATA, "More data is available. (os error 234)"},
      {ERROR_INVALID_DATA, "The data is invalid. (os error 13)"},
      {4242, "Unknown error (os error 4242)"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(system_error_message(code), text);
}

// Failures queue per function. The two GetCursorPos failures are used in the order given and the
// third call succeeds. The CryptProtectData failure waits untouched until the first
// CryptProtectData call.
TEST_F(CallControlTest, InjectedFailuresAreUsedUpInOrderAndLogged) {
  stand_in::fail_next_call("GetCursorPos", ERROR_INVALID_HANDLE);
  stand_in::fail_next_call("GetCursorPos", ERROR_ACCESS_DENIED);
  stand_in::fail_next_call("CryptProtectData", ERROR_DISK_FULL);
  stand_in::set_cursor_pos(5, 6);

  POINT point{};
  EXPECT_EQ(GetCursorPos(&point), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetCursorPos(&point), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetCursorPos(&point), TRUE);
  EXPECT_EQ(point.x, 5);

  std::string data = "secret";
  DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(data.data())};
  DATA_BLOB out{0, nullptr};
  EXPECT_EQ(
      CryptProtectData(&in, u"desc", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out),
      FALSE);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(out.pbData, nullptr);
  EXPECT_FALSE(std::filesystem::exists(key_path()));  // the failing call changed nothing

  std::string entropy = "abc";
  DATA_BLOB entropy_blob{3, reinterpret_cast<BYTE*>(entropy.data())};
  ASSERT_EQ(CryptProtectData(&in, nullptr, &entropy_blob, nullptr, nullptr, 0, &out), TRUE);
  DATA_BLOB plain{};
  ASSERT_EQ(CryptUnprotectData(&out, nullptr, &entropy_blob, nullptr, nullptr, 0, &plain), TRUE);
  // Read before LocalFree releases the blob; this size is the only part of the expected log not
  // known in advance.
  const std::string blob_size = std::to_string(out.cbData);
  LocalFree(out.pbData);
  LocalFree(plain.pbData);

  std::vector<std::string> lines;
  for (const auto& call : stand_in::take_call_log()) lines.push_back(call.text());
  // Blobs appear as their byte counts, 6 for the data and 3 for the entropy, and
  // CRYPTPROTECT_UI_FORBIDDEN shows as flags=0x1, so no data bytes reach the log.
  const std::vector<std::string> expected = {
      "GetCursorPos(point=ptr)",
      "GetCursorPos(point=ptr)",
      "GetCursorPos(point=ptr)",
      "CryptProtectData(size=6, description=\"desc\", entropy=null, reserved=null, prompt=null, "
      "flags=0x1, out=ptr)",
      "CryptProtectData(size=6, description=null, entropy=3, reserved=null, prompt=null, "
      "flags=0x0, out=ptr)",
      "CryptUnprotectData(size=" + blob_size +
          ", description=null, entropy=3, reserved=null, prompt=null, flags=0x0, out=ptr)",
  };
  EXPECT_EQ(lines, expected);
  for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos);
  EXPECT_TRUE(stand_in::call_log().empty());
}

TEST_F(CallControlTest, LogKeepsOnlyTheMostRecentCalls) {
  // Makes ten calls more than the capacity, each one logged, so the size must stop at the capacity
  // instead of growing.
  for (std::size_t i = 0; i < stand_in::call_log_capacity + 10; ++i) {
    stand_in::set_cursor_pos(static_cast<LONG>(i), 0);
    POINT point{};
    GetCursorPos(&point);
  }
  EXPECT_EQ(stand_in::call_log().size(), stand_in::call_log_capacity);
}

}  // namespace
}  // namespace zarivo::win32
