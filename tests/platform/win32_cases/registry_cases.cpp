// Registry cases in tables: string data whose size leaves out, cuts or overruns its NUL, and subkey
// paths of every odd form next to names at the length limit.

#include <optional>
#include <string>
#include <vector>

#include "case_tables.h"

namespace zarivo::win32::cases {
namespace {

// The caller's memory as the bytes RegSetValueExW may read.
std::vector<BYTE> bytes_of(const std::vector<WCHAR>& units) {
  std::vector<BYTE> bytes;
  for (const WCHAR unit : units) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>((unit >> 8) & 0xFF));
  }
  return bytes;
}

// A write of `size` bytes of `memory`, the units a caller's buffer holds (those after the size
// included, since Windows reads there for a NUL the size left out).
struct StringWrite {
  const char* name;
  DWORD type;
  std::vector<WCHAR> memory;
  DWORD size;
  DWORD stored;    // the size kept: the first bytes of `memory`
  bool nul_added;  // whether a read with room for a unit more writes a NUL after the data
};

constexpr WCHAR bi = 0x58C1, zhi = 0x7EB8, xin = 0x65B0, wen = 0x95FB;  // 壁纸新闻

// clang-format off
const StringWrite string_writes[] = {
    // name, then type, memory, size, stored, nul_added
    {"REG_SZ without its NUL, a letter after it",
     REG_SZ, {bi, zhi, xin, wen, 0}, 6, 6, true},
    {"REG_EXPAND_SZ without its NUL, a letter after it",
     REG_EXPAND_SZ, {bi, zhi, xin, 0}, 4, 4, true},
    {"REG_MULTI_SZ without its NUL, a letter after it",
     REG_MULTI_SZ, {bi, 0, zhi, xin, 0}, 6, 6, true},
    {"REG_SZ without its NUL, the NUL after it",
     REG_SZ, {bi, zhi, 0}, 4, 6, false},
    {"REG_MULTI_SZ without its last NUL",
     REG_MULTI_SZ, {bi, 0, zhi, 0, 0}, 8, 8, false},
    {"REG_SZ of one letter without its NUL",
     REG_SZ, {'A', 0}, 2, 4, false},
    {"REG_SZ of a NUL alone",
     REG_SZ, {0, 'A'}, 2, 2, false},
    {"REG_SZ of no bytes",
     REG_SZ, {bi, 0}, 0, 0, false},
    // Odd sizes: the last byte given starts a unit.
    {"REG_SZ of an odd size, a NUL unit and a letter from its last byte on",
     REG_SZ, {bi, zhi, 0, 'A'}, 5, 7, true},
    {"REG_SZ of an odd size, a unit with a letter's high byte from its last byte on",
     REG_SZ, {bi, zhi, 0x4100, 0}, 5, 5, true},
    {"REG_SZ of an odd size ending in a letter",
     REG_SZ, {bi, zhi, 'A', 0}, 5, 5, true},
    {"REG_SZ of three bytes, a NUL unit and a letter from its last byte on",
     REG_SZ, {'A', 0, 'B'}, 3, 5, true},
    {"REG_SZ of an odd size whose last two bytes are 0",
     REG_SZ, {bi, 'A', 0x4100, 0}, 5, 5, false},
    {"REG_EXPAND_SZ of an odd size, a NUL unit and a letter from its last byte on",
     REG_EXPAND_SZ, {bi, 0, 'A'}, 3, 5, true},
    {"REG_BINARY without a NUL, a NUL after it",
     REG_BINARY, {bi, 0}, 2, 2, false},
};
// clang-format on

// The data and size a read with `room` bytes gives; the buffer has 8 bytes of 0xAB beyond.
struct Read {
  LSTATUS status;
  DWORD size;
  std::vector<BYTE> buffer;
};
Read read(HKEY key, DWORD room) {
  Read r{0, room, std::vector<BYTE>(room + 8, 0xAB)};
  r.status =
      RegQueryValueExW(key, ZARIVO_WIDE("Value"), nullptr, nullptr, r.buffer.data(), &r.size);
  return r;
}

void write_and_read(Check& check, const StringWrite& w) {
  HKEY key = create_case_key(check);
  const std::vector<BYTE> memory = bytes_of(w.memory);
  const std::vector<BYTE> kept(memory.begin(), memory.begin() + w.stored);
  CASE_EQ(RegSetValueExW(key, ZARIVO_WIDE("Value"), 0, w.type, memory.data(), w.size),
          ERROR_SUCCESS);
  DWORD type = REG_NONE;
  DWORD size = 0;
  CASE_EQ(RegQueryValueExW(key, ZARIVO_WIDE("Value"), nullptr, &type, nullptr, &size),
          ERROR_SUCCESS);
  CASE_EQ(type, w.type);
  CASE_EQ(size, w.stored);
  if (w.stored > 0) {
    const Read small = read(key, w.stored - 1);
    CASE_EQ(small.status, ERROR_MORE_DATA);
    CASE_EQ(small.size, w.stored);
  }
  // Room for the data, then for one byte more: the data alone.
  for (const DWORD more : {0u, 1u}) {
    const Read r = read(key, w.stored + more);
    CASE_EQ(r.status, ERROR_SUCCESS);
    CASE_EQ(r.size, w.stored);
    CASE_TRUE(std::vector<BYTE>(r.buffer.begin(), r.buffer.begin() + w.stored) == kept);
    CASE_EQ(r.buffer[w.stored], 0xAB);
  }
  // Room for a unit more, and plenty: a NUL after data that does not end in one.
  for (const DWORD more : {2u, 64u}) {
    const Read r = read(key, w.stored + more);
    CASE_EQ(r.status, ERROR_SUCCESS);
    CASE_EQ(r.size, w.stored);
    CASE_TRUE(std::vector<BYTE>(r.buffer.begin(), r.buffer.begin() + w.stored) == kept);
    const std::vector<BYTE> after(r.buffer.begin() + w.stored, r.buffer.begin() + w.stored + 3);
    CASE_TRUE(after ==
              (w.nul_added ? std::vector<BYTE>{0, 0, 0xAB} : std::vector<BYTE>{0xAB, 0xAB, 0xAB}));
  }
  CASE_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// ---- Subkey paths

std::optional<wide_string> text(const WCHAR* path) { return wide_string(path); }

wide_string repeated(WCHAR unit, std::size_t count) { return wide_string(count, unit); }

const wide_string long_name = repeated('k', 255);
const wide_string too_long_name = repeated('k', 256);
const wide_string long_chinese = repeated(0x58C1, 255);
const wide_string too_long_chinese = repeated(0x58C1, 256);

// Thirty names of ten letters: a path of 329 units, each name short.
wide_string long_path() {
  wide_string path;
  for (int i = 0; i < 30; ++i) {
    if (i > 0) path += ZARIVO_WIDE("\\");
    path += repeated(static_cast<WCHAR>('a' + i % 26), 10);
  }
  return path;
}

// RegOpenKeyExW or RegCreateKeyExW of `subkey` (nullopt: a null pointer) below an open handle of
// the case key, which has the subkeys "Sub", "Sub\Deep" and one of a 255-letter name.
struct KeyPath {
  std::string name;
  bool create;
  std::optional<wide_string> subkey;
  LSTATUS status;
  DWORD disposition = 0;                 // a create that succeeds (0: not checked)
  std::optional<wide_string> reaches{};  // the key the new handle names, below the case key
  std::optional<wide_string> absent{};   // a key that must not exist afterwards
  const char* model_only = nullptr;
};

// Windows documents 255 characters as the longest key name and refuses a longer one; Wine's limit
// is one higher: it creates a name of 256 and refuses 257 (with Windows' error).
constexpr const char* wine_takes_256 = "Wine creates a key name of 256 characters";

std::vector<KeyPath> key_paths() {
  const bool open = false, create = true;
  return {
      {"open with a trailing backslash", open, text(ZARIVO_WIDE("Sub\\")), ERROR_SUCCESS, 0,
       text(ZARIVO_WIDE("Sub"))},
      {"open with two trailing backslashes", open, text(ZARIVO_WIDE("Sub\\\\")), ERROR_SUCCESS, 0,
       text(ZARIVO_WIDE("Sub"))},
      {"open with a leading backslash", open, text(ZARIVO_WIDE("\\Sub")), ERROR_BAD_PATHNAME},
      {"open with a doubled backslash inside", open, text(ZARIVO_WIDE("Sub\\\\Deep")),
       ERROR_SUCCESS, 0, text(ZARIVO_WIDE("Sub\\Deep"))},
      {"open of an empty subkey", open, text(ZARIVO_WIDE("")), ERROR_SUCCESS, 0,
       text(ZARIVO_WIDE(""))},
      {"open of a null subkey", open, std::nullopt, ERROR_SUCCESS, 0, text(ZARIVO_WIDE(""))},
      {"open of a backslash alone", open, text(ZARIVO_WIDE("\\")), ERROR_BAD_PATHNAME},
      {"open of a missing key with a trailing backslash", open, text(ZARIVO_WIDE("Missing\\")),
       ERROR_FILE_NOT_FOUND},
      {"open of a 255-letter name", open, long_name, ERROR_SUCCESS, 0, long_name},
      {"open of a 256-letter name", open, too_long_name, ERROR_FILE_NOT_FOUND},
      {"create with a trailing backslash", create, text(ZARIVO_WIDE("New\\")), ERROR_SUCCESS,
       REG_CREATED_NEW_KEY, text(ZARIVO_WIDE("New"))},
      {"create with two trailing backslashes", create, text(ZARIVO_WIDE("New\\\\")), ERROR_SUCCESS,
       REG_CREATED_NEW_KEY, text(ZARIVO_WIDE("New"))},
      {"create with a leading backslash", create, text(ZARIVO_WIDE("\\New")), ERROR_BAD_PATHNAME, 0,
       std::nullopt, text(ZARIVO_WIDE("New"))},
      {"create with a doubled backslash inside", create, text(ZARIVO_WIDE("Sub\\\\Fresh")),
       ERROR_SUCCESS, REG_CREATED_NEW_KEY, text(ZARIVO_WIDE("Sub\\Fresh"))},
      // The disposition of these two is left unchecked: Wine reports REG_CREATED_NEW_KEY for the
      // key that exists, and the layer keeps REG_OPENED_EXISTING_KEY.
      {"create of an empty subkey", create, text(ZARIVO_WIDE("")), ERROR_SUCCESS, 0,
       text(ZARIVO_WIDE(""))},
      {"create of a null subkey", create, std::nullopt, ERROR_SUCCESS, 0, text(ZARIVO_WIDE(""))},
      {"create of a backslash alone", create, text(ZARIVO_WIDE("\\")), ERROR_BAD_PATHNAME},
      {"create of a 255-letter name", create, repeated('n', 255), ERROR_SUCCESS,
       REG_CREATED_NEW_KEY, repeated('n', 255)},
      {"create of a 256-letter name", create, repeated('n', 256), ERROR_INVALID_PARAMETER, 0,
       std::nullopt, repeated('n', 256), wine_takes_256},
      {"create of a 257-letter name", create, repeated('n', 257), ERROR_INVALID_PARAMETER, 0,
       std::nullopt, repeated('n', 257)},
      {"open of a 257-letter name", open, repeated('k', 257), ERROR_INVALID_PARAMETER},
      {"create of 255 Chinese characters", create, long_chinese, ERROR_SUCCESS, REG_CREATED_NEW_KEY,
       long_chinese},
      {"create of 256 Chinese characters", create, too_long_chinese, ERROR_INVALID_PARAMETER, 0,
       std::nullopt, too_long_chinese.substr(0, 255), wine_takes_256},
      {"create of a 255-letter name inside a path", create,
       ZARIVO_WIDE("Sub\\") + repeated('n', 255) + ZARIVO_WIDE("\\Leaf"), ERROR_SUCCESS,
       REG_CREATED_NEW_KEY, ZARIVO_WIDE("Sub\\") + repeated('n', 255) + ZARIVO_WIDE("\\Leaf")},
      {"create of a 256-letter name before a leaf", create,
       repeated('n', 256) + ZARIVO_WIDE("\\Leaf"), ERROR_INVALID_PARAMETER, 0, std::nullopt,
       repeated('n', 256), wine_takes_256},
      {"create of a path of 329 characters in short names", create, long_path(), ERROR_SUCCESS,
       REG_CREATED_NEW_KEY, long_path()},
  };
}

// Opens `path` below the case key from HKEY_CURRENT_USER.
LSTATUS open_below_case_key(const wide_string& path, HKEY& key) {
  wide_string full = case_key();
  if (!path.empty()) full += ZARIVO_WIDE("\\") + path;
  return RegOpenKeyExW(HKEY_CURRENT_USER, full.c_str(), 0, KEY_READ, &key);
}

void open_or_create(Check& check, const KeyPath& k) {
  HKEY case_handle = create_case_key(check);
  for (const wide_string& made : {wide_string(ZARIVO_WIDE("Sub\\Deep")), long_name}) {
    HKEY sub = nullptr;
    CASE_EQ(RegCreateKeyExW(case_handle, made.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_SUCCESS);
    RegCloseKey(sub);
  }
  const WCHAR* subkey = k.subkey ? k.subkey->c_str() : nullptr;
  HKEY result = nullptr;
  DWORD disposition = 0;
  const LSTATUS status =
      k.create ? RegCreateKeyExW(case_handle, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &result, &disposition)
               : RegOpenKeyExW(case_handle, subkey, 0, KEY_ALL_ACCESS, &result);
  CASE_EQ(status, k.status);
  if (status == ERROR_SUCCESS) {
    CASE_TRUE(result != nullptr && result != case_handle);
    if (k.disposition != 0) CASE_EQ(disposition, k.disposition);
    // A value written through the new handle is in the key it names.
    const DWORD marker = 0x5A5A;
    CASE_EQ(RegSetValueExW(result, ZARIVO_WIDE("Marker"), 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&marker), sizeof marker),
            ERROR_SUCCESS);
    CASE_EQ(RegCloseKey(result), ERROR_SUCCESS);
    HKEY reached = nullptr;
    CASE_EQ(open_below_case_key(k.reaches.value_or(wide_string()), reached), ERROR_SUCCESS);
    DWORD value = 0;
    DWORD size = sizeof value;
    CASE_EQ(RegQueryValueExW(reached, ZARIVO_WIDE("Marker"), nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
    CASE_EQ(value, marker);
    RegCloseKey(reached);
  } else {
    CASE_EQ(result, nullptr);
  }
  if (k.absent) {
    HKEY found = nullptr;
    CASE_TRUE(open_below_case_key(*k.absent, found) != ERROR_SUCCESS);
  }
  CASE_EQ(RegCloseKey(case_handle), ERROR_SUCCESS);
}

// HKEY_CURRENT_USER's own subkeys: a leading backslash is refused, a trailing one is not.
void paths_below_the_root(Check& check) {
  HKEY key = create_case_key(check);
  RegCloseKey(key);
  const wide_string path = case_key();
  HKEY opened = nullptr;
  CASE_EQ(
      RegOpenKeyExW(HKEY_CURRENT_USER, (ZARIVO_WIDE("\\") + path).c_str(), 0, KEY_READ, &opened),
      ERROR_BAD_PATHNAME);
  CASE_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (ZARIVO_WIDE("\\") + path).c_str(), 0, nullptr,
                          REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &opened, nullptr),
          ERROR_BAD_PATHNAME);
  CASE_EQ(
      RegOpenKeyExW(HKEY_CURRENT_USER, (path + ZARIVO_WIDE("\\")).c_str(), 0, KEY_READ, &opened),
      ERROR_SUCCESS);
  CASE_EQ(RegCloseKey(opened), ERROR_SUCCESS);
}

}  // namespace

std::vector<Case> registry_string_size_cases() {
  std::vector<Case> all;
  for (const StringWrite& w : string_writes) {
    // Where Windows keeps more than the size given, it read a NUL from the caller's memory past
    // the size; the stand-in reads no further than the size, since that memory need not exist.
    const char* windows_only =
        w.stored > w.size ? "Windows reads the caller's memory past the size given" : nullptr;
    all.push_back({std::string("registry size: ") + w.name,
                   [&w](Check& check) { write_and_read(check, w); }, nullptr, windows_only});
  }
  return all;
}

std::vector<Case> registry_key_path_cases() {
  std::vector<Case> all;
  for (KeyPath& k : key_paths()) {
    const char* model_only = k.model_only;
    all.push_back({"registry path: " + k.name,
                   [k = std::move(k)](Check& check) { open_or_create(check, k); }, model_only});
  }
  all.push_back({"registry path: subkeys of HKEY_CURRENT_USER with backslashes at an end",
                 paths_below_the_root});
  return all;
}

}  // namespace zarivo::win32::cases
