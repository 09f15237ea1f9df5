// Launch at login against the registry of the win32 stand-in: the registration, the three
// operations with each state of the two registry values, their failures, and the read rules.

#include "shell/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/stand_in_fixture.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/win32.h"

namespace zarivo::shell {
namespace {

using ::testing::ElementsAre;
using namespace win32;

// The path holds a space and non-ASCII characters, so the tests below check that the written
// command line quotes it whole and that its text survives the registry's string encoding.
const std::string kPath = "C:\\Program Files\\Zarivo 桌面\\zarivo.exe";
// Expected text of a second disable, which finds no run value to delete (see the end of
// EnableWritesBothValuesAndDisableOnlyTheRunValue and the "writing the run value" case).
const std::string kNotFound = "The system cannot find the file specified. (os error 2)";
// Expected text of every operation that hits one of the ERROR_ACCESS_DENIED failures planned in
// FailuresOfEachOperation.
const std::string kDenied = "Access is denied. (os error 5)";

class AutostartTest : public win32::testing::StandInTest {
 protected:
  // The app_name "zarivo" is the value name that get() and put() use under both the run key and
  // the approval key; the single argument gives command lines ending in " --autostart".
  LaunchAtLogin facility_{LaunchRegistration{"zarivo", kPath, {"--autostart"}}};

  // Writes a value under HKEY_CURRENT_USER\<key>.
  static void put(const char16_t* key, const char16_t* name, DWORD type, std::vector<BYTE> data) {
    HKEY opened = nullptr;
    // ASSERT_ in a void helper only leaves the helper, so the calling test goes on after a failed
    // write and fails later on its own checks.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_SET_VALUE, &opened), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(opened, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    // Closing here keeps helper keys out of the count that expect_keys_closed() checks, so only
    // keys left open by the operations show up there.
    RegCloseKey(opened);
  }
  // A value under HKEY_CURRENT_USER\<key>, or nothing. Its calls differ from the operations' in
  // the access asked for and the buffer size, so that failures planned for those spare them.
  static std::optional<RegistryData> get(const char16_t* key, const char16_t* name) {
    HKEY opened = nullptr;
    // KEY_QUERY_VALUE differs from the access=0x20019 (KEY_READ) that the failure plans match, so
    // a planned open failure never hits this read.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) {
      return {};
    }
    // 4096 bytes, not the 2048 the raw read asks for first, so plans matching "size=2048" never
    // hit this query.
    std::vector<BYTE> data(4096);
    DWORD type = 0;
    auto size = static_cast<DWORD>(data.size());
    const auto status = RegQueryValueExW(opened, name, nullptr, &type, data.data(), &size);
    RegCloseKey(opened);
    // A failed open and a failed query both give nothing, so callers can only test whether the
    // value is present, not why it is absent.
    if (status != ERROR_SUCCESS) return {};
    // The query sets size to the number of bytes written, so the result holds exactly the stored
    // bytes.
    data.resize(size);
    return RegistryData{data, type};
  }
  static std::vector<BYTE> text_data(std::string_view text) {
    // Used to compare run values byte for byte with what the library itself would write for a
    // given command line.
    return registry_string_data(text).bytes;
  }
  // Every key the operations opened was closed again.
  static void expect_keys_closed() { EXPECT_EQ(stand_in::open_key_count(), 0u); }
};

// Each settings case gives either a command line or the first complaint: with both missing the
// app_name error wins, so app_name is checked before app_path. With no arguments the line is the
// quoted path plus one trailing space, e.g. "\"/opt/zarivo\" ".
TEST(LaunchRegistrationTest, BuiltFromItsSettings) {
  struct Case {
    LaunchRegistrationSettings settings;
    std::string result;  // the command line, or the error
  };
  const std::vector<std::string> two = {"--autostart", "--quiet"};
  const Case cases[] = {
      {{"zarivo", kPath, std::vector<std::string>{"--autostart"}}, "\"" + kPath + "\" --autostart"},
      {{"zarivo", "/opt/zarivo", two}, "\"/opt/zarivo\" --autostart --quiet"},
      {{"zarivo", "/opt/zarivo", std::nullopt}, "\"/opt/zarivo\" "},
      {{std::nullopt, std::nullopt, std::nullopt}, "app_name shouldn't be None"},
      {{std::nullopt, "/opt/zarivo", std::nullopt}, "app_name shouldn't be None"},
      {{"zarivo", std::nullopt, two}, "app_path shouldn't be None"},
  };
  for (const auto& c : cases) {
    const auto facility = make_launch_at_login(c.settings);
    if (facility) {
      EXPECT_EQ(launch_command_line((*facility)->registration()), c.result);
      // Every case that builds the facility keeps the given name, so the check holds for all
      // successful cases.
      EXPECT_EQ((*facility)->registration().app_name, "zarivo");
    } else {
      // facility.error() is the plain message text that the cases compare against.
      EXPECT_EQ(facility.error(), c.result);
    }
  }
}

// enable writes two values and disable deletes only the run value. The approval value, REG_BINARY
// and twelve bytes long, stays behind after disable.
TEST_F(AutostartTest, EnableWritesBothValuesAndDisableOnlyTheRunValue) {
  ASSERT_EQ(facility_.is_enabled(), false);
  ASSERT_TRUE(facility_.enable());
  const auto run = get(kRunKey, u"zarivo");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->type, REG_SZ);
  EXPECT_EQ(run->bytes, text_data("\"" + kPath + "\" --autostart"));
  const auto approved = get(kStartupApprovedKey, u"zarivo");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->type, REG_BINARY);
  EXPECT_THAT(approved->bytes, ElementsAre(2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(facility_.is_enabled(), true);

  ASSERT_TRUE(facility_.disable());
  EXPECT_FALSE(get(kRunKey, u"zarivo"));
  // The approval entry outlives disable, so the false from is_enabled below rests on the run value
  // being gone.
  EXPECT_TRUE(get(kStartupApprovedKey, u"zarivo"));
  EXPECT_EQ(facility_.is_enabled(), false);
  // disable is not idempotent: with the run value already deleted it reports the OS not-found
  // error instead of succeeding.
  const auto again = facility_.disable();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kNotFound);
  expect_keys_closed();
}

// The run value decides alone when there is no approval entry. Any of the three text types counts
// and REG_DWORD does not. An approval entry never enables on its own, and the cases expect a
// nonzero byte at the first byte only to allow the start, a nonzero byte after the eighth to
// forbid it, and entries of eight bytes or fewer to leave the decision to the run value.
TEST_F(AutostartTest, IsEnabledByTheRunValueAndTheApprovalEntry) {
  const std::vector<BYTE> command = text_data("\"" + kPath + "\" --autostart");
  struct Case {
    const char* name;
    std::optional<std::pair<DWORD, std::vector<BYTE>>> run;
    std::optional<std::vector<BYTE>> approval;
    bool enabled;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, false},
      {"run value alone", std::pair{REG_SZ, command}, std::nullopt, true},
      {"expandable run value", std::pair{REG_EXPAND_SZ, command}, std::nullopt, true},
      {"run value of several texts", std::pair{REG_MULTI_SZ, command}, std::nullopt, true},
      {"run value not text", std::pair{REG_DWORD, std::vector<BYTE>{1, 0, 0, 0}}, std::nullopt,
       false},
      {"allowed", std::pair{REG_SZ, command}, std::vector<BYTE>(12, 0), true},
      {"forbidden", std::pair{REG_SZ, command},
       std::vector<BYTE>{3, 0, 0, 0, 0x5a, 0x3b, 0x10, 0x22, 0x91, 0x01, 0xd9, 0x01}, false},
      {"forbidden by the last byte", std::pair{REG_SZ, command},
       std::vector<BYTE>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"only the first bytes set", std::pair{REG_SZ, command},
       std::vector<BYTE>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"exactly eight bytes", std::pair{REG_SZ, command}, std::vector<BYTE>(8, 0), true},
      {"too short to decide", std::pair{REG_SZ, command}, std::vector<BYTE>{3, 3, 3, 3}, true},
      {"approval without run value", std::nullopt, std::vector<BYTE>(12, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the registry file and restarting gives each case an empty registry; otherwise
    // values put by an earlier case would change this case's result.
    std::filesystem::remove(registry_path());
    restart();
    if (c.run) {
      put(kRunKey, u"zarivo", c.run->first, c.run->second);
    }
    if (c.approval) {
      put(kStartupApprovedKey, u"zarivo", REG_BINARY, *c.approval);
    }
    EXPECT_EQ(facility_.is_enabled(), c.enabled);
  }
}

// The stale run value points to an old path and the approval entry forbids the start, yet enable
// overwrites both: is_enabled turns true and the run value now holds the current command line.
TEST_F(AutostartTest, RegisteringAgainAllowsTheStartOnceMore) {
  put(kRunKey, u"zarivo", REG_SZ, text_data("\"/old/zarivo.exe\" --autostart"));
  put(kStartupApprovedKey, u"zarivo", REG_BINARY,
      {3, 0, 0, 0, 0x5a, 0x3b, 0x10, 0x22, 0x91, 0x01, 0xd9, 0x01});
  ASSERT_EQ(facility_.is_enabled(), false);
  ASSERT_TRUE(facility_.enable());
  EXPECT_EQ(facility_.is_enabled(), true);
  EXPECT_EQ(get(kRunKey, u"zarivo")->bytes, text_data("\"" + kPath + "\" --autostart"));
}

TEST_F(AutostartTest, ProfileWithoutTheApprovalKey) {
  // The registry file has the Run key but not the StartupApproved\Run key, so only the run value
  // can be written.
  std::filesystem::create_directories(registry_path().parent_path());
  std::ofstream(registry_path()) << R"({"format": "zarivo-win32-registry", "version": 1,
    "HKEY_CURRENT_USER": {"keys": [{"name": "Software", "keys": [{"name": "Microsoft", "keys": [
      {"name": "Windows", "keys": [{"name": "CurrentVersion", "keys": [{"name": "Run"}]}]}]}]}]}})";
  restart();
  ASSERT_TRUE(facility_.enable());
  EXPECT_TRUE(get(kRunKey, u"zarivo"));
  EXPECT_EQ(facility_.is_enabled(), true);
  // Exactly one RegSetValueExW call is made. enable skips the approval write when its key is
  // absent, yet still succeeds, and is_enabled then rests on the run value alone.
  EXPECT_THAT(stand_in::call_texts("RegSetValueExW"), ::testing::SizeIs(1));
}

// The cases match failures by call text: the subkey and the access asked for tell an operation's
// read opens from its write opens. Each case runs is_enabled, enable and disable in that order on
// a fresh registry, then checks that every opened key was closed.
TEST_F(AutostartTest, FailuresOfEachOperation) {
  const std::string run_key = R"(subkey="SOFTWARE\Microsoft\Windows\CurrentVersion\Run")";
  const std::string approval_key =
      R"(subkey="SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run")";
  // RegOpenKeyExW calls are told apart by these access texts. get() asks for a third access, so
  // its reads stay outside every plan.
  const std::string reading = "access=0x20019";  // KEY_READ
  const std::string writing = "access=0x2";      // KEY_SET_VALUE
  struct Case {
    const char* name;
    std::vector<stand_in::FailurePlan> plans;
    bool registered_before;
    // The outcome of is-enabled, enable and disable: the error text, or the value as text.
    std::string enabled;
    std::string enable;
    bool run_value_after_enable;
    std::string disable;
  };
  auto plan = [](const char* function, std::vector<std::string> arguments = {}) {
    return stand_in::FailurePlan{function, ERROR_ACCESS_DENIED, 1, 0, std::move(arguments)};
  };
  // A denied approval key never fails an operation. A failed run-value query makes is_enabled
  // answer false instead of an error. When the approval write (type=3, REG_BINARY) fails, enable
  // reports it after the run value (type=1, REG_SZ) was already written. When the run value write
  // fails, nothing exists to delete, so disable reports not-found.
  const Case cases[] = {
      {"run key",
       {plan("RegOpenKeyExW", {run_key, reading}), plan("RegOpenKeyExW", {run_key, writing})},
       true,
       kDenied,
       kDenied,
       true,
       kDenied},
      {"approval key",
       {plan("RegOpenKeyExW", {approval_key, reading}),
        plan("RegOpenKeyExW", {approval_key, writing})},
       true,
       "true",
       "ok",
       true,
       "ok"},
      {"reading the run value",
       {plan("RegQueryValueExW", {"size=2048"})},
       true,
       "false",
       "ok",
       true,
       "ok"},
      {"writing the run value",
       {plan("RegSetValueExW", {"type=1"})},
       false,
       "false",
       kDenied,
       false,
       kNotFound},
      {"writing the approval",
       {plan("RegSetValueExW", {"type=3"})},
       false,
       "false",
       kDenied,
       true,
       "ok"},
      {"deleting", {plan("RegDeleteValueW")}, true, "true", "ok", true, kDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(registry_path());
    restart();
    // Registration happens before the plans are installed, so setting up the case never trips
    // them.
    if (c.registered_before) {
      ASSERT_TRUE(facility_.enable());
    }
    for (const auto& failure : c.plans) stand_in::fail_calls(failure);
    const auto enabled = facility_.is_enabled();
    // is_enabled yields either a bool or an error text; both are turned into text so one string
    // field can hold either expectation.
    EXPECT_EQ(enabled ? (*enabled ? "true" : "false") : enabled.error(), c.enabled);
    const auto enable = facility_.enable();
    EXPECT_EQ(enable ? "ok" : enable.error(), c.enable);
    // Checked between enable and disable, so a case can show whether a failed enable left the run
    // value written.
    EXPECT_EQ(get(kRunKey, u"zarivo").has_value(), c.run_value_after_enable);
    const auto disable = facility_.disable();
    EXPECT_EQ(disable ? "ok" : disable.error(), c.disable);
    expect_keys_closed();
  }
}

// Each test opens the Run key once with full access and writes a value named "value" into it.
// TearDown closes the key before the base teardown, which keeps the open-key count consistent.
class RegistryReadTest : public win32::testing::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_ALL_ACCESS, &key_), ERROR_SUCCESS);
  }
  void TearDown() override {
    close_registry_key(key_);
    StandInTest::TearDown();
  }
  void put(DWORD type, std::vector<BYTE> data) {
    ASSERT_EQ(RegSetValueExW(key_, u"value", 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  // Each UTF-16 unit becomes two bytes, low byte first, so u"ab" gives {'a',0,'b',0}. No
  // terminating NUL is added, so the cases spell out their NULs.
  static std::vector<BYTE> units(std::u16string text) {
    std::vector<BYTE> bytes;
    for (const char16_t unit : text) {
      bytes.push_back(static_cast<BYTE>(unit & 0xff));
      bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    return bytes;
  }
  HKEY key_ = nullptr;
};

// For text reads, trailing NULs are dropped, an inner NUL of REG_SZ is kept, and REG_MULTI_SZ
// parts are joined with '\n'. A lone trailing byte is dropped, and unpaired surrogates become
// U+FFFD (EF BF BD). Non-text types fail with error 222 (ERROR_BAD_FILE_TYPE).
TEST_F(RegistryReadTest, TextRules) {
  // Five bytes: 'a',0,'b',0 and a lone 'c', which is read as "ab".
  auto odd = units(u"ab");
  odd.push_back('c');
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
    std::string text;  // or the error's text
  };
  const Case cases[] = {
      {"plain", REG_SZ, units(std::u16string(u"启动 zarivo\0", 11)), "启动 zarivo"},
      {"trailing NULs", REG_SZ, units(std::u16string(u"ab\0\0\0", 5)), "ab"},
      {"inner NUL of a plain text", REG_SZ, units(std::u16string(u"a\0b\0", 4)),
       std::string("a\0b", 3)},
      {"several texts", REG_MULTI_SZ, units(std::u16string(u"one\0two\0\0", 9)), "one\ntwo"},
      {"expandable", REG_EXPAND_SZ, units(std::u16string(u"%APPDATA%\0", 10)), "%APPDATA%"},
      {"odd last byte", REG_SZ, odd, "ab"},
      {"unpaired surrogates", REG_SZ, units(std::u16string(u"x\xD800y\xDC00", 4)),
       "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
      {"a surrogate pair", REG_SZ, units(u"\U0001F600"), "\xF0\x9F\x98\x80"},
      {"empty", REG_SZ, {}, ""},
      {"binary", REG_BINARY, units(u"ab"),
       "The file type being saved or retrieved has been blocked. (os error 222)"},
      {"number",
       REG_DWORD,
       {1, 0, 0, 0},
       "The file type being saved or retrieved has been blocked. (os error 222)"},
      {"unknown type", 12, units(u"ab"),
       "The file type being saved or retrieved has been blocked. (os error 222)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same value, so each read sees only this case's type and bytes.
    put(c.type, c.data);
    const auto text = read_registry_text(key_, "value");
    EXPECT_EQ(text ? *text : system_error_message(text.error()), c.text);
  }
  // A missing value yields the bare error code ERROR_FILE_NOT_FOUND, not a message text.
  const auto missing = read_registry_text(key_, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ERROR_FILE_NOT_FOUND);
}

// The raw read queries with a 2048-byte buffer first and queries again with the value's exact size
// only when it does not fit: 2048 bytes take one query, 2049 take two. An unknown type is refused
// with ERROR_BAD_FILE_TYPE even after the buffer has grown (0xFFFF with 3000 bytes).
TEST_F(RegistryReadTest, RawReadStartsWith2048BytesAndGrows) {
  struct Case {
    DWORD type;
    std::size_t size;
    std::vector<std::string> sizes_asked;  // the buffer sizes of each query
    std::optional<DWORD> error;
  };
  const Case cases[] = {
      {REG_BINARY, 12, {"2048"}, std::nullopt},
      {REG_BINARY, 2048, {"2048"}, std::nullopt},
      {REG_SZ, 2049, {"2048", "2049"}, std::nullopt},
      {REG_BINARY, 70000, {"2048", "70000"}, std::nullopt},
      {REG_QWORD, 8, {"2048"}, std::nullopt},
      {REG_NONE, 0, {"2048"}, std::nullopt},
      {12, 4, {"2048"}, ERROR_BAD_FILE_TYPE},
      {0xFFFF, 3000, {"2048", "3000"}, ERROR_BAD_FILE_TYPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.size));
    std::vector<BYTE> data(c.size);
    // The byte i*7, cut to its low byte, makes the data non-uniform, so a truncated or shifted
    // copy fails the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
    // A string's last whole unit is its NUL, so that it is stored as given.
    if (c.type == REG_SZ) data[c.size / 2 * 2 - 2] = data[c.size / 2 * 2 - 1] = 0;
    // For the 2049-byte REG_SZ, c.size / 2 * 2 is 2048, so bytes 2046 and 2047 are zeroed and the
    // odd last byte stays.
    put(c.type, data);
    // Clearing after put leaves only the read's own queries in the log, so sizes lists exactly the
    // buffers the read asked for.
    stand_in::clear_call_log();
    const auto value = read_registry_value(key_, "value");
    std::vector<std::string> sizes;
    // Each call logged after clearing must carry a size argument, which the read's queries do;
    // dereferencing it assumes this.
    for (const auto& call : stand_in::call_log()) sizes.push_back(*call.argument("size"));
    EXPECT_EQ(sizes, c.sizes_asked);
    if (c.error) {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), *c.error);
    } else {
      ASSERT_TRUE(value);
      EXPECT_EQ(value->type, c.type);
      // The bytes come back exactly as stored, including the hand-placed NULs of the REG_SZ case.
      EXPECT_EQ(value->bytes, data);
    }
  }
}

}  // namespace
}  // namespace zarivo::shell
