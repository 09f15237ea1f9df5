#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/folder_lock.h"
#include "platform/stand_in_fixture.h"
#include "platform/win32/registry_helpers.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/win32.h"
#include "runtime/eventually.h"

namespace zarivo::win32 {
namespace {

using RegistryTest = testing::StandInTest;

// Opens or creates a key and records a gtest failure unless the call succeeds. The returned handle
// is nullptr on failure, and the caller must close it.
HKEY create(HKEY root, LPCWSTR path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key,
                            disposition),
            ERROR_SUCCESS);
  return key;
}

// Encodes the text with registry_string_data, which stores it as REG_SZ, and passes the status
// straight back so tests can expect failures as well as success.
LSTATUS set_string(HKEY key, LPCWSTR name, std::string_view text) {
  const RegistryData data = registry_string_data(text);
  return RegSetValueExW(key, name, 0, data.type, data.bytes.data(),
                        static_cast<DWORD>(data.bytes.size()));
}

// Holds one value as read back. data stays empty when status is not ERROR_SUCCESS.
struct Read {
  LSTATUS status = ERROR_SUCCESS;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Uses the two-call protocol. The first query passes no buffer and only learns the size and type;
// the second fills a buffer of exactly that size. If the first call fails, its status is returned
// and the second call is never made, so the call log shows a single query.
Read read(HKEY key, LPCWSTR name) {
  Read result;
  DWORD size = 0;
  result.status = RegQueryValueExW(key, name, nullptr, &result.type, nullptr, &size);
  if (result.status != ERROR_SUCCESS) return result;
  // A zero size, as for the empty default value, leaves data empty and still succeeds.
  result.data.resize(size);
  result.status = RegQueryValueExW(key, name, nullptr, &result.type, result.data.data(), &size);
  return result;
}

TEST_F(RegistryTest, ValuesSurviveInTheFileAndNamesIgnoreCase) {
  DWORD disposition = 0;
  HKEY key = create(HKEY_CURRENT_USER, u"Software\\Zarivo\\Test", KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(set_string(key, u"Name", "值 value"), ERROR_SUCCESS);
  // Only the first byte is 2 and the other eleven are zero. In the file this shows as the hex text
  // checked below: "02" followed by 22 zeros.
  const BYTE approval[12] = {2};
  ASSERT_EQ(RegSetValueExW(key, u"Approved", 0, REG_BINARY, approval, sizeof approval),
            ERROR_SUCCESS);
  const BYTE odd[3] = {0xff, 0x00, 0x7f};
  // Type 42 is no named registry type. The file must still keep it and its raw bytes, including
  // the zero byte in the middle.
  ASSERT_EQ(RegSetValueExW(key, u"Odd", 0, 42, odd, sizeof odd), ERROR_SUCCESS);
  // A null name targets the key's default value. Null data with size 0 stores it as empty.
  ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, nullptr, 0), ERROR_SUCCESS);  // default value
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  // The file is readable JSON with types and data; no temporary file is left, only the folder's
  // save lock beside it.
  const auto text = files::read_file(registry_path());
  ASSERT_TRUE(text) << text.error();
  const auto document = nlohmann::json::parse(*text);
  EXPECT_EQ(document["version"], 1);
  EXPECT_NE(text->find("\"REG_BINARY\""), std::string::npos);
  EXPECT_NE(text->find("\"020000000000000000000000\""), std::string::npos);
  EXPECT_NE(text->find("\"值 value\""), std::string::npos);
  // Exactly two entries, registry.json and saves.lock, so no temporary file from the save may
  // remain.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(registry_path().parent_path()),
                          std::filesystem::directory_iterator()),
            2);
  EXPECT_TRUE(std::filesystem::exists(registry_path().parent_path() / "saves.lock"));

  // A fresh model with nothing in memory, so every value below has to come back from the JSON
  // file.
  restart();
  HKEY again = nullptr;
  // Every path component is cased differently from the one created, so key lookup must ignore
  // case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\zarivo\\TEST", 0, KEY_READ, &again),
            ERROR_SUCCESS);
  const Read name = read(again, u"nAME");
  ASSERT_EQ(name.status, ERROR_SUCCESS);
  EXPECT_EQ(name.type, REG_SZ);
  EXPECT_EQ(name.data, registry_string_data("值 value").bytes);
  const Read binary = read(again, u"approved");
  EXPECT_EQ(binary.type, REG_BINARY);
  EXPECT_EQ(binary.data, std::vector<BYTE>(approval, approval + 12));
  const Read other = read(again, u"Odd");
  EXPECT_EQ(other.type, 42u);
  EXPECT_EQ(other.data, std::vector<BYTE>(odd, odd + 3));
  // The empty name reads the default value set with a null name above.
  const Read empty = read(again, u"");
  EXPECT_EQ(empty.status, ERROR_SUCCESS);
  EXPECT_TRUE(empty.data.empty());
  RegCloseKey(again);

  // Both the different casing and the trailing backslash must resolve to the existing key rather
  // than create a new one.
  create(HKEY_CURRENT_USER, u"software\\ZARIVO\\test\\", KEY_READ, &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
}

TEST_F(RegistryTest, MoreDataProtocolReportsTheSizeAndCopiesNothing) {
  HKEY key = create(HKEY_CURRENT_USER, u"Software\\Zarivo");
  std::vector<BYTE> large(3000);
  // The byte pattern i*7 wraps at 256, so every position differs from its neighbours and a partial
  // or shifted copy would show.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<BYTE>(i * 7);
  ASSERT_EQ(RegSetValueExW(key, u"Large", 0, REG_BINARY, large.data(), 3000), ERROR_SUCCESS);

  // The 0xAA filler shows whether the refused query wrote anything into the buffer.
  std::vector<BYTE> buffer(2048, 0xAA);
  DWORD size = 2048;
  DWORD type = REG_NONE;
  // The buffer is 2048 bytes for 3000, so the call must fail with ERROR_MORE_DATA. It must still
  // report the needed size and the type, and copy no bytes.
  EXPECT_EQ(RegQueryValueExW(key, u"Large", nullptr, &type, buffer.data(), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 3000u);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(buffer, std::vector<BYTE>(2048, 0xAA));

  // Resizing to the reported size, 3000, makes the second query fit exactly.
  buffer.assign(size, 0);
  EXPECT_EQ(RegQueryValueExW(key, u"Large", nullptr, &type, buffer.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3000u);
  EXPECT_EQ(buffer, large);

  // A larger buffer reports the real size.
  buffer.assign(4000, 0);
  size = 4000;
  // A null type pointer is allowed. size shrinks from the 4000 offered to the 3000 actually
  // written.
  EXPECT_EQ(RegQueryValueExW(key, u"Large", nullptr, nullptr, buffer.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3000u);

  // A data buffer with no size pointer cannot be bounds-checked, so it is refused.
  EXPECT_EQ(RegQueryValueExW(key, u"Large", nullptr, nullptr, buffer.data(), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(RegistryTest, AccessRightsAndDeletion) {
  // KEY_SET_VALUE grants writing only. The read two lines down fails because query access was not
  // asked for.
  HKEY writer = create(HKEY_CURRENT_USER, u"Software\\Zarivo", KEY_SET_VALUE);
  ASSERT_EQ(set_string(writer, u"zarivo", "\"C:\\Program Files\\zarivo.exe\" --autostart"),
            ERROR_SUCCESS);
  EXPECT_EQ(read(writer, u"zarivo").status, ERROR_ACCESS_DENIED);

  HKEY reader = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zarivo", 0, KEY_READ, &reader),
            ERROR_SUCCESS);
  // KEY_READ covers querying but neither setting nor deleting values.
  EXPECT_EQ(set_string(reader, u"zarivo", "x"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(reader, u"zarivo"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(read(reader, u"zarivo").status, ERROR_SUCCESS);

  // The name is deleted in upper case, and the reader's handle sees the deletion at once.
  EXPECT_EQ(RegDeleteValueW(writer, u"ZARIVO"), ERROR_SUCCESS);
  EXPECT_EQ(read(reader, u"zarivo").status, ERROR_FILE_NOT_FOUND);
  // A second delete of the same name finds nothing.
  EXPECT_EQ(RegDeleteValueW(writer, u"zarivo"), ERROR_FILE_NOT_FOUND);
  restart();
  HKEY fresh = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zarivo", 0, KEY_READ, &fresh),
            ERROR_SUCCESS);
  EXPECT_EQ(read(fresh, u"zarivo").status, ERROR_FILE_NOT_FOUND);  // the deletion was saved
}

TEST_F(RegistryTest, MissingKeysOtherRootsAndBadHandles) {
  // Preset to a non-null value so the test shows that a failed open clears the output handle to
  // nullptr.
  HKEY key = reinterpret_cast<HKEY>(0x1);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Nothing", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  // The model has no Software key under HKEY_LOCAL_MACHINE. Creating there, or writing under
  // HKEY_USERS, is denied rather than created.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zarivo", 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(set_string(HKEY_USERS, u"x", "y"), ERROR_ACCESS_DENIED);
  // A path starting with a backslash is rejected as a bad path, not looked up.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
  EXPECT_EQ(set_string(reinterpret_cast<HKEY>(0x4242), u"x", "y"), ERROR_INVALID_HANDLE);

  // A fresh profile has the keys every Windows profile has.
  for (LPCWSTR path :
       {u"Control Panel\\Desktop", u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run"}) {
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A second close of the same handle fails, so closed handles are not reused silently.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  }
  // Closing a predefined root succeeds, unlike a second close of an opened key.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);

  // A profile written by hand without the approval key.
  ASSERT_TRUE(files::write_file(folder() / "hand.json", R"({"version": 1, "HKEY_CURRENT_USER":
      {"keys": [{"name": "Software", "keys": [{"name": "Microsoft", "keys": [{"name": "Windows",
       "keys": [{"name": "CurrentVersion", "keys": [{"name": "Run", "values": [
         {"name": "zarivo", "type": "REG_SZ", "text": "z.exe"}]}]}]}]}]}]}})"));
  stand_in::set_registry_file(folder() / "hand.json");
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_CURRENT_USER,
                    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run",
                    0, KEY_READ, &key),
      ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                          0, KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(read(key, u"zarivo").data, registry_string_data("z.exe").bytes);
}

TEST_F(RegistryTest, CorruptFileFailsEveryCallAndStaysUntouched) {
  // Valid JSON up to an unterminated array, so the file cannot be parsed.
  const std::string corrupt = "{\"version\": 1, \"HKEY_CURRENT_USER\": [";
  std::filesystem::create_directories(registry_path().parent_path());
  ASSERT_TRUE(files::write_file(registry_path(), corrupt));
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr),
            ERROR_BADDB);
  EXPECT_EQ(set_string(HKEY_CURRENT_USER, u"x", "y"), ERROR_BADDB);
  // Neither the failed create nor the failed set may rewrite the corrupt file.
  EXPECT_EQ(files::read_file(registry_path()).value(), corrupt);
  EXPECT_EQ(system_error_message(ERROR_BADDB),
            "The configuration registry database is corrupt. (os error 1009)");
}

TEST_F(RegistryTest, FailedWriteKeepsTheTreeAsItWas) {
  // A plain file named not-a-folder means the registry file's parent cannot be created, so every
  // commit fails.
  ASSERT_TRUE(files::write_file(folder() / "not-a-folder", "x"));
  stand_in::set_registry_file(folder() / "not-a-folder" / "registry.json");
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Zarivo", 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, nullptr),
            ERROR_CANTWRITE);
  // The failed create hands out no handle, and the open below shows the key was not kept in memory
  // either.
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zarivo", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  HKEY desktop = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_CURRENT_USER, u"Control Panel\\Desktop", 0, KEY_ALL_ACCESS, &desktop),
      ERROR_SUCCESS);
  // The open of an existing key succeeded, but a set needs a commit, so it fails with
  // ERROR_CANTWRITE and leaves no value behind.
  EXPECT_EQ(set_string(desktop, u"WallpaperStyle", "10"), ERROR_CANTWRITE);
  EXPECT_EQ(read(desktop, u"WallpaperStyle").status, ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, InjectedFailureChangesNothingAndCallsAreLogged) {
  HKEY key = create(HKEY_CURRENT_USER, u"Control Panel\\Desktop");
  // Only the next RegSetValueExW fails. The second set below succeeds with the same arguments.
  stand_in::fail_next_call("RegSetValueExW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(set_string(key, u"WallpaperStyle", "10"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // The injected failure must leave the tree unchanged, so the value is absent.
  EXPECT_EQ(read(key, u"WallpaperStyle").status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(set_string(key, u"WallpaperStyle", "10"), ERROR_SUCCESS);
  BYTE buffer[2048];
  DWORD size = sizeof buffer;
  EXPECT_EQ(RegQueryValueExW(key, u"WallpaperStyle", nullptr, nullptr, buffer, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"WallpaperStyle"), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  // The handle is formatted after it was closed, and must match the text the log recorded for it.
  const std::string handle = stand_in::handle_text(key);
  EXPECT_EQ(handle.rfind("0x", 0), 0u);
  std::vector<std::string> lines;
  for (const auto& call : stand_in::take_call_log()) lines.push_back(call.text());
  // Each call is logged even when it fails. The read of the missing value logs one query with
  // data=null, because read stops after the size query. size=6 is "10" as two UTF-16 units plus a
  // NUL, two bytes each. access=0xf003f is KEY_ALL_ACCESS, the default of create.
  const std::vector<std::string> expected = {
      R"(RegCreateKeyExW(hkey=HKEY_CURRENT_USER, subkey="Control Panel\Desktop", reserved=0, class=null, options=0x0, access=0xf003f, security=null, result=ptr, disposition=null))",
      "RegSetValueExW(hkey=" + handle +
          R"(, name="WallpaperStyle", reserved=0, type=1, data=ptr, size=6))",
      R"(RegQueryValueExW(hkey=)" + handle +
          R"(, name="WallpaperStyle", reserved=null, type=ptr, data=null, size=0))",
      "RegSetValueExW(hkey=" + handle +
          R"(, name="WallpaperStyle", reserved=0, type=1, data=ptr, size=6))",
      "RegQueryValueExW(hkey=" + handle +
          R"(, name="WallpaperStyle", reserved=null, type=null, data=ptr, size=2048))",
      "RegDeleteValueW(hkey=" + handle + R"(, name="WallpaperStyle"))",
      "RegCloseKey(hkey=" + handle + ")",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(RegistryTest, ConcurrentWritersAllLand) {
  // Eight threads each add value0 to value7 to the same key. Every value must be in the file after
  // restart, so a commit must not drop another thread's value.
  constexpr int threads = 8;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([i] {
      HKEY key = create(HKEY_CURRENT_USER, u"Software\\Zarivo");
      const std::u16string name = u"value" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      EXPECT_EQ(set_string(key, name.c_str(), std::to_string(i)), ERROR_SUCCESS);
      RegCloseKey(key);
    });
  }
  for (auto& worker : workers) worker.join();
  restart();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zarivo", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  for (int i = 0; i < threads; ++i) {
    const std::u16string name = u"value" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    EXPECT_EQ(read(key, name.c_str()).data, registry_string_data(std::to_string(i)).bytes);
  }
}

// How many calls of `function` the log has shown since the last look, added to `seen`.
std::size_t count_logged(std::string_view function, std::size_t& seen) {
  // The bool comparison adds 1 per matching call. Taking the log empties it, so each call is
  // counted once across repeated looks.
  for (const auto& call : stand_in::take_call_log()) seen += call.function == function;
  return seen;
}

// Another process saving into the registry file's folder holds its lock: a commit waits for it
// without holding up the other calls, which see its tree at once; of two commits that wait, the
// later tree is the one the file keeps, whichever gets the lock first.
TEST_F(RegistryTest, ACommitWaitingForTheFolderLockHoldsUpNoOtherCallAndTheLaterTreeStays) {
  // Repeated so that either commit may win the race for the lock in some round, and the newer text
  // must stay either way.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    restart();
    HKEY key = create(HKEY_CURRENT_USER, u"Software\\Zarivo");
    const std::string older_text = "浅色-" + std::to_string(round);
    const std::string newer_text = "深色-" + std::to_string(round);
    std::size_t sets = 0;
    (void)count_logged("RegSetValueExW", sets);
    std::future<LSTATUS> older, newer;
    {
      // Holding the lock here stands for another process saving into the folder.
      auto held = FolderLock::take(registry_path().parent_path());
      ASSERT_TRUE(held) << held.error();
      older = std::async(std::launch::async, [&] { return set_string(key, u"Theme", older_text); });
      // Waits until the set has entered the model. The future must still be pending, so the set is
      // blocked on the lock.
      ASSERT_TRUE(
          zarivo::testing::eventually([&] { return count_logged("RegSetValueExW", sets) == 1; }));
      ASSERT_EQ(older.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
          << "the commit did not wait for the folder's lock";
      // The read neither waits nor blocks. It already sees the uncommitted older text, and the
      // older set stays pending.
      const Read seen = read(key, u"Theme");
      ASSERT_EQ(seen.status, ERROR_SUCCESS);
      EXPECT_EQ(seen.data, registry_string_data(older_text).bytes);
      ASSERT_EQ(older.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
          << "another call waited for the commit";

      newer = std::async(std::launch::async, [&] { return set_string(key, u"Theme", newer_text); });
      ASSERT_TRUE(
          zarivo::testing::eventually([&] { return count_logged("RegSetValueExW", sets) == 2; }));
    }
    EXPECT_EQ(older.get(), ERROR_SUCCESS);
    EXPECT_EQ(newer.get(), ERROR_SUCCESS);
    EXPECT_EQ(read(key, u"Theme").data, registry_string_data(newer_text).bytes);
    RegCloseKey(key);

    // Reloading from the file shows which tree was saved last: the newer one.
    restart();  // what the file holds
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Zarivo", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(read(key, u"Theme").data, registry_string_data(newer_text).bytes);
    RegCloseKey(key);
  }
}

TEST_F(RegistryTest, CloseRegistryKeyLeavesPredefinedRootsAlone) {
  // The nine named roots plus the all-ones handle. close_registry_key must make no RegCloseKey
  // call for any of them.
  const HKEY predefined[] = {HKEY_CLASSES_ROOT,
                             HKEY_CURRENT_USER,
                             HKEY_LOCAL_MACHINE,
                             HKEY_USERS,
                             HKEY_PERFORMANCE_DATA,
                             HKEY_CURRENT_CONFIG,
                             HKEY_DYN_DATA,
                             HKEY_PERFORMANCE_TEXT,
                             HKEY_PERFORMANCE_NLSTEXT,
                             reinterpret_cast<HKEY>(~ULONG_PTR{0})};
  for (const HKEY root : predefined) close_registry_key(root);
  EXPECT_TRUE(stand_in::call_log().empty());

  HKEY key = create(HKEY_CURRENT_USER, u"Control Panel\\Desktop");
  stand_in::clear_call_log();
  close_registry_key(key);
  // One below HKEY_CLASSES_ROOT, the lowest predefined value, which checks the range test at its
  // edge.
  const HKEY below_roots =
      reinterpret_cast<HKEY>(reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT) - 1);
  close_registry_key(below_roots);  // not a root: closed (and failing quietly)
  const auto calls = stand_in::call_log();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text(), "RegCloseKey(hkey=" + stand_in::handle_text(key) + ")");
  EXPECT_EQ(calls[1].function, "RegCloseKey");
  // The earlier close_registry_key really closed the key, so closing it again fails.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);  // it was closed
}

TEST(RegistryStringDataTest, IsUtf16LittleEndianWithOneNul) {
  struct Case {
    std::string text;
    std::vector<BYTE> bytes;
  };
  // Each UTF-16 unit is stored low byte first, and one two-byte NUL ends the text. "10" becomes
  // '1',0,'0',0 then 0,0, and empty text is the NUL alone.
  const Case cases[] = {
      {"", {0, 0}},
      {"10", {'1', 0, '0', 0, 0, 0}},
      {"中文", {0x2D, 0x4E, 0x87, 0x65, 0, 0}},
      {"\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},  // U+1F600, a surrogate pair
      {"a\xF0\x9F\x98\x80", {'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
  };
  for (const Case& c : cases) {
    const RegistryData data = registry_string_data(c.text);
    EXPECT_EQ(data.type, REG_SZ);
    EXPECT_EQ(data.bytes, c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace zarivo::win32
