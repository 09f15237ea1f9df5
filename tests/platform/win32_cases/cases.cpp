// The Win32 layer's behaviour that Windows defines, as one table of cases: built against the model
// on Linux and against Windows with the cross compiler (run under Wine), with the same
// expectations. A case that Wine is known to answer unlike Windows runs on the model only.

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "case_runner.h"
#include "case_tables.h"
#include "fixture.h"

namespace zarivo::win32::cases {
namespace {

// The REG_SZ bytes of `text`: UTF-16LE with one NUL unit.
std::vector<BYTE> sz_bytes(const wide_string& text) {
  std::vector<BYTE> bytes;
  for (const WCHAR unit : text) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>((unit >> 8) & 0xFF));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// MapWindowPoints' result for the offsets dx and dy: dx in the low word, dy in the high word.
int offsets(int dx, int dy) {
  return static_cast<int>((static_cast<unsigned>(dx) & 0xFFFFu) |
                          (static_cast<unsigned>(dy) << 16));
}

void registry_value_types_and_sizes(Check& check) {
  HKEY key = create_case_key(check);
  const std::vector<BYTE> text = sz_bytes(ZARIVO_WIDE("\"C:\\程序\\zarivo.exe\" --autostart"));
  const DWORD dword = 10;
  // The launch-at-login approval record: 12 bytes.
  const BYTE binary[12] = {0x02, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  CASE_EQ(RegSetValueExW(key, ZARIVO_WIDE("启动"), 0, REG_SZ, text.data(),
                         static_cast<DWORD>(text.size())),
          ERROR_SUCCESS);
  CASE_EQ(RegSetValueExW(key, ZARIVO_WIDE("Count"), 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&dword), sizeof dword),
          ERROR_SUCCESS);
  CASE_EQ(RegSetValueExW(key, ZARIVO_WIDE("Approved"), 0, REG_BINARY, binary, sizeof binary),
          ERROR_SUCCESS);

  // Without a buffer: the type and the size only.
  DWORD type = REG_NONE;
  DWORD size = 0;
  CASE_EQ(RegQueryValueExW(key, ZARIVO_WIDE("启动"), nullptr, &type, nullptr, &size),
          ERROR_SUCCESS);
  CASE_EQ(type, REG_SZ);
  CASE_EQ(size, text.size());
  // A buffer too small: nothing copied, the size needed.
  std::vector<BYTE> buffer(8, 0xAB);
  size = static_cast<DWORD>(buffer.size());
  CASE_EQ(RegQueryValueExW(key, ZARIVO_WIDE("启动"), nullptr, &type, buffer.data(), &size),
          ERROR_MORE_DATA);
  CASE_EQ(size, text.size());
  // Exactly the size, then the program's first buffer of 2048 bytes.
  buffer.assign(text.size(), 0);
  CASE_EQ(RegQueryValueExW(key, ZARIVO_WIDE("启动"), nullptr, &type, buffer.data(), &size),
          ERROR_SUCCESS);
  CASE_TRUE(buffer == text);
  buffer.assign(2048, 0);
  size = 2048;
  CASE_EQ(RegQueryValueExW(key, ZARIVO_WIDE("启动"), nullptr, &type, buffer.data(), &size),
          ERROR_SUCCESS);
  CASE_EQ(size, text.size());

  DWORD read_dword = 0;
  size = sizeof read_dword;
  CASE_EQ(RegQueryValueExW(key, ZARIVO_WIDE("count"), nullptr, &type,
                           reinterpret_cast<BYTE*>(&read_dword), &size),
          ERROR_SUCCESS);  // names compare without case
  CASE_EQ(type, REG_DWORD);
  CASE_EQ(read_dword, 10u);
  buffer.assign(12, 0);
  size = 12;
  CASE_EQ(RegQueryValueExW(key, ZARIVO_WIDE("Approved"), nullptr, &type, buffer.data(), &size),
          ERROR_SUCCESS);
  CASE_EQ(type, REG_BINARY);
  CASE_TRUE(std::memcmp(buffer.data(), binary, sizeof binary) == 0);

  // Deletion, then the value is gone.
  CASE_EQ(RegDeleteValueW(key, ZARIVO_WIDE("Approved")), ERROR_SUCCESS);
  CASE_EQ(RegDeleteValueW(key, ZARIVO_WIDE("Approved")), ERROR_FILE_NOT_FOUND);
  size = 12;
  CASE_EQ(RegQueryValueExW(key, ZARIVO_WIDE("Approved"), nullptr, &type, buffer.data(), &size),
          ERROR_FILE_NOT_FOUND);
  CASE_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// A string value's data as the bytes RegQueryValueExW hands out.
std::vector<BYTE> read_value(Check& check, HKEY key, const WCHAR* name, DWORD room, DWORD& size) {
  std::vector<BYTE> buffer(room + 8, 0xAB);
  size = room;
  DWORD type = REG_NONE;
  CASE_EQ(RegQueryValueExW(key, name, nullptr, &type, buffer.data(), &size), ERROR_SUCCESS);
  return buffer;
}

std::vector<BYTE> bytes_of(const std::vector<BYTE>& bytes, std::size_t from, std::size_t count) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
          bytes.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

// A string written with a size that leaves out the NUL after it in memory is stored with the NUL
// counted; one cut in its last unit is stored as given, and a read with room for one more unit
// adds a NUL (not counted) after it.
void registry_strings_without_their_nul(Check& check) {
  HKEY key = create_case_key(check);
  // "壁纸 新闻" and NUL units after it, as a caller's wide string goes on in memory.
  const WCHAR units[8] = {0x58C1, 0x7EB8, 0x0020, 0x65B0, 0x95FB, 0, 0, 0};
  const auto* data = reinterpret_cast<const BYTE*>(units);
  const DWORD text = 5 * sizeof(WCHAR);
  const std::vector<BYTE> with_nul = sz_bytes(wide_string(units, 5));
  const struct {
    DWORD type;
    const WCHAR* name;
  } types[] = {{REG_SZ, ZARIVO_WIDE("Sz")},
               {REG_EXPAND_SZ, ZARIVO_WIDE("ExpandSz")},
               {REG_MULTI_SZ, ZARIVO_WIDE("MultiSz")}};
  for (const auto& t : types) {
    const std::string type = "type " + std::to_string(t.type);
    // Without the NUL: stored and reported with it.
    CASE_EQ(RegSetValueExW(key, t.name, 0, t.type, data, text), ERROR_SUCCESS);
    DWORD size = 0;
    CASE_EQ(RegQueryValueExW(key, t.name, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    check.equal(size, text + sizeof(WCHAR), type.c_str(), __LINE__);
    std::vector<BYTE> read = read_value(check, key, t.name, 64, size);
    check.equal(size, text + sizeof(WCHAR), type.c_str(), __LINE__);
    check.that(bytes_of(read, 0, size) == with_nul, type.c_str(), __LINE__);
    check.equal(read[size], 0xAB, type.c_str(), __LINE__);

    // An odd size that ends in the NUL's first byte: the whole NUL is counted.
    CASE_EQ(RegSetValueExW(key, t.name, 0, t.type, data, text + 1), ERROR_SUCCESS);
    read = read_value(check, key, t.name, 64, size);
    check.equal(size, text + 3, type.c_str(), __LINE__);
    check.that(bytes_of(read, 0, text + 3) == std::vector<BYTE>(data, data + text + 3),
               type.c_str(), __LINE__);

    // An odd size that cuts the last unit: stored as given.
    CASE_EQ(RegSetValueExW(key, t.name, 0, t.type, data, text - 1), ERROR_SUCCESS);
    CASE_EQ(RegQueryValueExW(key, t.name, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    check.equal(size, text - 1, type.c_str(), __LINE__);
    // A buffer with room for a NUL after the data gets one, not counted in the size.
    read = read_value(check, key, t.name, text + 1, size);
    check.equal(size, text - 1, type.c_str(), __LINE__);
    check.that(bytes_of(read, 0, text - 1) == std::vector<BYTE>(data, data + text - 1),
               type.c_str(), __LINE__);
    check.that(bytes_of(read, text - 1, 3) == std::vector<BYTE>({0, 0, 0xAB}), type.c_str(),
               __LINE__);
    // One with room for less than a unit after the data does not.
    read = read_value(check, key, t.name, text, size);
    check.equal(size, text - 1, type.c_str(), __LINE__);
    check.equal(read[text - 1], 0xAB, type.c_str(), __LINE__);
  }
  // Binary data is stored as given.
  CASE_EQ(RegSetValueExW(key, ZARIVO_WIDE("Binary"), 0, REG_BINARY, data, text), ERROR_SUCCESS);
  DWORD size = 0;
  const std::vector<BYTE> read = read_value(check, key, ZARIVO_WIDE("Binary"), 64, size);
  CASE_EQ(size, text);
  CASE_EQ(read[text], 0xAB);
  CASE_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

void registry_writes_without_data(Check& check) {
  HKEY key = create_case_key(check);
  // No data with a size: the data cannot be read.
  CASE_EQ(RegSetValueExW(key, ZARIVO_WIDE("Empty"), 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  CASE_EQ(RegSetValueExW(key, ZARIVO_WIDE("Empty"), 0, REG_SZ, nullptr, 2), ERROR_NOACCESS);
  DWORD size = 0;
  CASE_EQ(RegQueryValueExW(key, ZARIVO_WIDE("Empty"), nullptr, nullptr, nullptr, &size),
          ERROR_FILE_NOT_FOUND);
  // No data and no size: an empty value.
  CASE_EQ(RegSetValueExW(key, ZARIVO_WIDE("Empty"), 0, REG_SZ, nullptr, 0), ERROR_SUCCESS);
  DWORD type = REG_NONE;
  size = 99;
  CASE_EQ(RegQueryValueExW(key, ZARIVO_WIDE("Empty"), nullptr, &type, nullptr, &size),
          ERROR_SUCCESS);
  CASE_EQ(type, REG_SZ);
  CASE_EQ(size, 0u);
  CASE_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// Names that differ in case only, letters of every script: one value, one key. UTF-16 units
// outside the Basic Multilingual Plane (surrogates) keep their case.
void registry_names_without_case(Check& check) {
  HKEY key = create_case_key(check);
  const struct {
    const WCHAR* written;
    const WCHAR* read;
    bool same;
  } names[] = {
      {ZARIVO_WIDE("Жук"), ZARIVO_WIDE("жук"), true},
      {ZARIVO_WIDE("ЁЛКА"), ZARIVO_WIDE("ёлка"), true},
      {ZARIVO_WIDE("ΣΟΦΊΑ"), ZARIVO_WIDE("σοφία"), true},
      {ZARIVO_WIDE("ÉTÉ À ÜBERLINGEN"), ZARIVO_WIDE("été à überlingen"), true},
      {ZARIVO_WIDE("ŁÓDŹ"), ZARIVO_WIDE("łódź"), true},
      {ZARIVO_WIDE("ԱՐԱՄ"), ZARIVO_WIDE("արամ"), true},
      {ZARIVO_WIDE("ＺＡＲＩＶＯ"), ZARIVO_WIDE("ｚａｒｉｖｏ"), true},
      {ZARIVO_WIDE("壁纸"), ZARIVO_WIDE("壁紙"), false},
      {ZARIVO_WIDE("Жук"), ZARIVO_WIDE("Жуки"), false},
      {ZARIVO_WIDE("E"), ZARIVO_WIDE("É"), false},
      // Deseret's capital and small long I, as surrogate pairs.
      {ZARIVO_WIDE("\xD801\xDC00"), ZARIVO_WIDE("\xD801\xDC28"), false},
  };
  for (const auto& n : names) {
    const std::string what = from_wide(n.written) + " / " + from_wide(n.read);
    const DWORD value = 7;
    check.equal(RegSetValueExW(key, n.written, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                               sizeof value),
                ERROR_SUCCESS, what.c_str(), __LINE__);
    DWORD size = 0;
    check.equal(RegQueryValueExW(key, n.read, nullptr, nullptr, nullptr, &size),
                n.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND, what.c_str(), __LINE__);
    RegDeleteValueW(key, n.written);

    const wide_string path = wide_string(case_key()) + ZARIVO_WIDE("\\");
    HKEY sub = nullptr;
    DWORD disposition = 0;
    check.equal(
        RegCreateKeyExW(HKEY_CURRENT_USER, (path + n.written).c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &sub, &disposition),
        ERROR_SUCCESS, what.c_str(), __LINE__);
    RegCloseKey(sub);
    check.equal(
        RegCreateKeyExW(HKEY_CURRENT_USER, (path + n.read).c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &sub, &disposition),
        ERROR_SUCCESS, what.c_str(), __LINE__);
    RegCloseKey(sub);
    check.equal(disposition, n.same ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY, what.c_str(),
                __LINE__);
  }
  CASE_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

void registry_keys_and_access(Check& check) {
  HKEY key = create_case_key(check);
  CASE_EQ(RegCloseKey(key), ERROR_SUCCESS);
  DWORD disposition = 0;
  CASE_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, case_key(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS, nullptr, &key, &disposition),
          ERROR_SUCCESS);
  CASE_EQ(disposition, REG_OPENED_EXISTING_KEY);
  CASE_EQ(RegCloseKey(key), ERROR_SUCCESS);

  HKEY missing = nullptr;
  CASE_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, ZARIVO_WIDE("Software\\ZarivoCases\\无"), 0, KEY_READ,
                        &missing),
          ERROR_FILE_NOT_FOUND);
  // A key opened for reading refuses writes.
  HKEY reading = nullptr;
  CASE_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, case_key(), 0, KEY_READ, &reading), ERROR_SUCCESS);
  const DWORD value = 1;
  CASE_EQ(RegSetValueExW(reading, ZARIVO_WIDE("x"), 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&value), sizeof value),
          ERROR_ACCESS_DENIED);
  CASE_EQ(RegCloseKey(reading), ERROR_SUCCESS);
  CASE_EQ(RegCloseKey(reading), ERROR_INVALID_HANDLE);  // closed already
}

void wallpaper_round_trip(Check& check) {
  WCHAR before[MAX_PATH] = {};
  CASE_EQ(SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, before, 0), TRUE);

  wide_string picture = picture_path();
  CASE_EQ(SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, picture.data(),
                                SPIF_UPDATEINIFILE | SPIF_SENDCHANGE),
          TRUE);
  WCHAR current[MAX_PATH] = {};
  CASE_EQ(SystemParametersInfoW(SPI_GETDESKWALLPAPER, MAX_PATH, current, 0), TRUE);
  CASE_EQ(wide_string(current), picture);

  // SPIF_UPDATEINIFILE keeps it as the user's "Wallpaper" value.
  HKEY desktop = nullptr;
  CASE_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, ZARIVO_WIDE("Control Panel\\Desktop"), 0, KEY_READ,
                        &desktop),
          ERROR_SUCCESS);
  WCHAR stored[MAX_PATH] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof stored;
  CASE_EQ(RegQueryValueExW(desktop, ZARIVO_WIDE("Wallpaper"), nullptr, &type,
                           reinterpret_cast<BYTE*>(stored), &size),
          ERROR_SUCCESS);
  CASE_EQ(type, REG_SZ);
  CASE_EQ(wide_string(stored), picture);
  CASE_EQ(size, sizeof(WCHAR) * (picture.size() + 1));
  RegCloseKey(desktop);

  CASE_EQ(SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, before, SPIF_UPDATEINIFILE), TRUE);
}

void work_area(Check& check) {
  RECT area{};
  CASE_EQ(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0), TRUE);
  CASE_TRUE(area.right > area.left && area.bottom > area.top);
}

DATA_BLOB blob_of(std::string& bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
}

void data_protection_round_trip(Check& check) {
  std::string secret = "vip-token 会员令牌 0123456789abcdef";
  std::string entropy = "zarivo vip token";
  DATA_BLOB in = blob_of(secret);
  DATA_BLOB salt = blob_of(entropy);
  DATA_BLOB sealed{};
  CASE_EQ(CryptProtectData(&in, ZARIVO_WIDE("会员"), &salt, nullptr, nullptr,
                           CRYPTPROTECT_UI_FORBIDDEN, &sealed),
          TRUE);
  CASE_TRUE(sealed.cbData > secret.size());

  DATA_BLOB opened{};
  LPWSTR description = nullptr;
  CASE_EQ(CryptUnprotectData(&sealed, &description, &salt, nullptr, nullptr,
                             CRYPTPROTECT_UI_FORBIDDEN, &opened),
          TRUE);
  CASE_EQ(std::string(reinterpret_cast<const char*>(opened.pbData), opened.cbData), secret);
  CASE_EQ(wide_string(description == nullptr ? ZARIVO_WIDE("") : description),
          wide_string(ZARIVO_WIDE("会员")));
  LocalFree(opened.pbData);
  LocalFree(description);

  // Other entropy, or none, is refused.
  std::string other = "zarivo vip tokem";
  DATA_BLOB wrong = blob_of(other);
  CASE_FAILS(CryptUnprotectData(&sealed, nullptr, &wrong, nullptr, nullptr,
                                CRYPTPROTECT_UI_FORBIDDEN, &opened),
             FALSE, ERROR_INVALID_DATA);
  CASE_FAILS(CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr,
                                CRYPTPROTECT_UI_FORBIDDEN, &opened),
             FALSE, ERROR_INVALID_DATA);
  LocalFree(sealed.pbData);
}

void data_protection_tamper(Check& check) {
  std::string secret = "vip-token";
  DATA_BLOB in = blob_of(secret);
  DATA_BLOB sealed{};
  CASE_EQ(
      CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sealed),
      TRUE);
  int accepted = 0;
  for (DWORD i = 0; i < sealed.cbData; ++i) {
    sealed.pbData[i] ^= 0x01;
    DATA_BLOB opened{};
    if (CryptUnprotectData(&sealed, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                           &opened)) {
      ++accepted;
      LocalFree(opened.pbData);
    }
    sealed.pbData[i] ^= 0x01;
  }
  CASE_EQ(accepted, 0);
  LocalFree(sealed.pbData);
}

void parents_and_owners(Check& check) {
  const HWND top = make_window({.rect = {0, 0, 400, 300}});
  const HWND child = make_window({.style = WS_CHILD | WS_VISIBLE, .parent = top});
  const HWND owned = make_window({.parent = top});
  const HWND plain_owned = make_window({.style = WS_OVERLAPPED, .parent = top});
  CASE_TRUE(top != nullptr && child != nullptr && owned != nullptr && plain_owned != nullptr);

  // GetParent: a child's parent, a pop-up's owner, nothing for other windows.
  CASE_EQ(GetParent(child), top);
  CASE_EQ(GetParent(owned), top);
  CASE_EQ(GetParent(top), nullptr);
  CASE_EQ(GetParent(plain_owned), nullptr);
  CASE_EQ(GetWindowLongPtrA(child, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(top));
  CASE_EQ(GetWindowLongPtrA(owned, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(top));
  // The slot holds a top-level window's owner whatever its style.
  CASE_EQ(GetWindowLongPtrA(plain_owned, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(top));
  // GetAncestor and GetWindow answer the tree and the owner whatever the style.
  CASE_EQ(GetAncestor(child, GA_PARENT), top);
  CASE_EQ(GetAncestor(owned, GA_PARENT), GetDesktopWindow());
  CASE_EQ(GetAncestor(child, GA_ROOT), top);
  CASE_EQ(GetAncestor(owned, GA_ROOT), owned);
  CASE_EQ(GetAncestor(owned, GA_ROOTOWNER), top);
  // The root owner follows GetParent's chain: an overlapped window's owner is not in it.
  CASE_EQ(GetAncestor(plain_owned, GA_ROOTOWNER), plain_owned);
  CASE_EQ(GetWindow(owned, GW_OWNER), top);
  CASE_EQ(GetWindow(plain_owned, GW_OWNER), top);
  CASE_EQ(GetWindow(child, GW_OWNER), nullptr);
  CASE_EQ(GetWindow(top, GW_CHILD), child);

  CASE_FAILS(GetParent(no_window), nullptr, ERROR_INVALID_WINDOW_HANDLE);
  CASE_FAILS(GetAncestor(no_window, GA_PARENT), nullptr, ERROR_INVALID_WINDOW_HANDLE);
  CASE_EQ(GetWindow(top, 99), nullptr);
  CASE_FAILS(GetWindow(no_window, GW_OWNER), nullptr, ERROR_INVALID_WINDOW_HANDLE);
}

void owner_slot_writes(Check& check) {
  const HWND first = make_window({});
  const HWND second = make_window({});
  const HWND widget = make_window({});
  // A top-level window's slot is its owner; the write answers the previous owner.
  CASE_EQ(SetWindowLongPtrA(widget, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(first)), 0);
  CASE_EQ(GetWindow(widget, GW_OWNER), first);
  CASE_EQ(SetWindowLongPtrA(widget, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(second)),
          reinterpret_cast<LONG_PTR>(first));
  CASE_EQ(GetParent(widget), second);
  CASE_EQ(GetAncestor(widget, GA_PARENT), GetDesktopWindow());
  CASE_EQ(SetWindowLongPtrA(widget, GWLP_HWNDPARENT, 0), reinterpret_cast<LONG_PTR>(second));
  CASE_EQ(GetWindow(widget, GW_OWNER), nullptr);
}

void set_parent_keeps_coordinates(Check& check) {
  const HWND host = make_window({.rect = {-600, -300, -200, 0}});
  const HWND layer = make_window({.rect = {50, 40, 250, 140}});
  // The previous parent of a top-level window is the desktop window.
  CASE_EQ(SetParent(layer, host), GetDesktopWindow());
  // The rectangle keeps its values, now counted from the new parent's client area.
  CASE_EQ(rect_of(layer), (RECT{-550, -260, -350, -160}));
  CASE_EQ(GetAncestor(layer, GA_PARENT), host);
  CASE_EQ(GetWindow(host, GW_CHILD), layer);
  // A pop-up placed in another window is no child: GetParent answers its owner (none), the
  // GWLP_HWNDPARENT slot its parent.
  CASE_EQ(GetParent(layer), nullptr);
  CASE_EQ(GetWindowLongPtrA(layer, GWLP_HWNDPARENT), reinterpret_cast<LONG_PTR>(host));
  SetLastError(0);
  const LONG style = GetWindowLongA(layer, GWL_STYLE);
  CASE_EQ(SetWindowLongA(layer, GWL_STYLE, (style & ~WS_POPUP) | WS_CHILD), style);
  CASE_EQ(GetParent(layer), host);

  // Back to the desktop: the previous parent comes back, the values are screen coordinates.
  CASE_EQ(SetParent(layer, nullptr), host);
  CASE_EQ(GetAncestor(layer, GA_PARENT), GetDesktopWindow());
  CASE_EQ(rect_of(layer), (RECT{50, 40, 250, 140}));

  CASE_FAILS(SetParent(no_window, host), nullptr, ERROR_INVALID_WINDOW_HANDLE);
  CASE_FAILS(SetParent(layer, no_window), nullptr, ERROR_INVALID_WINDOW_HANDLE);
}

// GA_ROOTOWNER follows GetParent's chain from the window itself.
void root_owners(Check& check) {
  const HWND owner = make_window({.rect = {0, 0, 400, 300}});
  const HWND owned = make_window({.parent = owner});
  const HWND child_of_owned = make_window({.style = WS_CHILD | WS_VISIBLE, .parent = owned});
  const HWND host = make_window({});
  const HWND placed = make_window({});
  const HWND moved = make_window({.style = WS_CHILD | WS_VISIBLE, .parent = host});
  CASE_EQ(GetAncestor(child_of_owned, GA_ROOTOWNER), owner);
  CASE_EQ(GetAncestor(owner, GA_ROOTOWNER), owner);

  // A pop-up placed inside another window is not that window's child: it answers itself.
  CASE_EQ(SetParent(placed, host), GetDesktopWindow());
  CASE_EQ(GetAncestor(placed, GA_ROOT), host);
  CASE_EQ(GetAncestor(placed, GA_ROOTOWNER), placed);
  // A child moved to the desktop has the desktop window as its parent, and answers it.
  CASE_EQ(SetParent(moved, nullptr), host);
  CASE_EQ(GetAncestor(moved, GA_ROOT), moved);
  CASE_EQ(GetAncestor(moved, GA_ROOTOWNER), GetDesktopWindow());
  CASE_EQ(GetAncestor(GetDesktopWindow(), GA_ROOTOWNER), nullptr);
}

// A successful SetParent leaves the last error as it was.
void set_parent_keeps_the_last_error(Check& check) {
  const HWND host = make_window({});
  const HWND layer = make_window({});
  SetLastError(ERROR_SUCCESS);
  CASE_EQ(SetParent(layer, host), GetDesktopWindow());
  CASE_EQ(GetLastError(), ERROR_SUCCESS);
  CASE_EQ(SetParent(layer, nullptr), host);
  CASE_EQ(GetLastError(), ERROR_SUCCESS);
}

void child_rectangles_and_mapping(Check& check) {
  // A top-level window at a negative position, as on a monitor left of and above the primary one.
  const HWND top = make_window({.rect = {-600, -300, -200, 0}});
  const HWND child =
      make_window({.style = WS_CHILD | WS_VISIBLE, .rect = {10, 20, 110, 70}, .parent = top});
  CASE_EQ(rect_of(top), (RECT{-600, -300, -200, 0}));
  CASE_EQ(rect_of(child), (RECT{-590, -280, -490, -230}));
  RECT client{};
  CASE_EQ(GetClientRect(child, &client), TRUE);
  CASE_EQ(client, (RECT{0, 0, 100, 50}));

  POINT points[2] = {{0, 0}, {5, -5}};
  CASE_EQ(MapWindowPoints(child, nullptr, points, 2), offsets(-590, -280));
  CASE_EQ(points[0], (POINT{-590, -280}));
  CASE_EQ(points[1], (POINT{-585, -285}));
  POINT origin{0, 0};
  CASE_EQ(MapWindowPoints(nullptr, top, &origin, 1), offsets(600, 300));
  CASE_EQ(origin, (POINT{600, 300}));
  POINT inside{0, 0};
  CASE_EQ(MapWindowPoints(top, child, &inside, 1), offsets(-10, -20));
  CASE_EQ(inside, (POINT{-10, -20}));

  // MoveWindow and SetWindowPos place a child in its parent's client coordinates.
  CASE_EQ(MoveWindow(child, 600, 300, 50, 40, TRUE), TRUE);
  CASE_EQ(rect_of(child), (RECT{0, 0, 50, 40}));
  CASE_EQ(SetWindowPos(child, nullptr, -5, -6, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE),
          TRUE);
  CASE_EQ(rect_of(child), (RECT{-605, -306, -555, -266}));

  RECT rect{};
  CASE_FAILS(GetWindowRect(no_window, &rect), FALSE, ERROR_INVALID_WINDOW_HANDLE);
  CASE_FAILS(MapWindowPoints(no_window, nullptr, points, 1), 0, ERROR_INVALID_WINDOW_HANDLE);
  CASE_FAILS(MoveWindow(no_window, 0, 0, 1, 1, TRUE), FALSE, ERROR_INVALID_WINDOW_HANDLE);
}

void z_order_of_owned_windows(Check& check) {
  const HWND owner = make_window({});
  const HWND owned = make_window({.parent = owner});
  const HWND other = make_window({});
  // Created last, on top.
  CASE_EQ(GetWindow(other, GW_HWNDNEXT), owned);
  CASE_EQ(GetWindow(owned, GW_HWNDNEXT), owner);

  // HWND_BOTTOM: below every other top-level window.
  CASE_EQ(SetWindowPos(other, HWND_BOTTOM, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(GetWindow(owner, GW_HWNDLAST), other);
  // An owner sent to the bottom leaves what it owns where it was, above it.
  CASE_EQ(SetWindowPos(owner, HWND_BOTTOM, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(GetWindow(other, GW_HWNDLAST), owner);
  CASE_EQ(GetWindow(owner, GW_HWNDPREV), other);
  CASE_TRUE(above(owned, other));
  // An owned window stays above its owner.
  CASE_EQ(SetWindowPos(owned, HWND_BOTTOM, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(GetWindow(owned, GW_HWNDNEXT), owner);
  // Raising the owner raises what it owns above it.
  CASE_EQ(SetWindowPos(owner, HWND_TOP, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(GetWindow(owner, GW_HWNDPREV), owned);
  CASE_TRUE(above(owner, other));

  // Topmost comes and goes with SetWindowPos.
  CASE_EQ(SetWindowPos(other, HWND_TOPMOST, 0, 0, 0, 0, keep_place), TRUE);
  CASE_TRUE((GetWindowLongA(other, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0);
  CASE_EQ(SetWindowPos(other, HWND_NOTOPMOST, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(is_topmost(other), false);
  CASE_FAILS(SetWindowPos(no_window, HWND_BOTTOM, 0, 0, 0, 0, keep_place), FALSE,
             ERROR_INVALID_WINDOW_HANDLE);
}

// Placed between two topmost windows, a window is topmost; placed after a window that is not
// topmost, it is not.
void z_order_after_topmost_windows(Check& check) {
  const HWND lower = make_window({.ex_style = WS_EX_TOPMOST});
  const HWND upper = make_window({.ex_style = WS_EX_TOPMOST});
  const HWND plain = make_window({});
  const HWND other = make_window({});
  // From the top: upper, lower (topmost), other, plain.
  CASE_EQ(SetWindowPos(plain, upper, 0, 0, 0, 0, keep_place), TRUE);
  CASE_TRUE(is_topmost(plain));
  CASE_EQ(GetWindow(upper, GW_HWNDNEXT), plain);
  CASE_EQ(GetWindow(plain, GW_HWNDNEXT), lower);
  // After the last topmost window (the model's taskbar is one): the top of the others.
  HWND last = lower;
  while (is_topmost(GetWindow(last, GW_HWNDNEXT))) last = GetWindow(last, GW_HWNDNEXT);
  CASE_EQ(SetWindowPos(other, last, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(is_topmost(other), false);
  CASE_EQ(GetWindow(last, GW_HWNDNEXT), other);

  // A topmost window placed after one that is not topmost leaves the band.
  CASE_EQ(SetWindowPos(upper, other, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(is_topmost(upper), false);
  CASE_EQ(GetWindow(other, GW_HWNDNEXT), upper);
  // So does one sent to the bottom.
  CASE_EQ(SetWindowPos(plain, HWND_BOTTOM, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(is_topmost(plain), false);
  CASE_EQ(GetWindow(upper, GW_HWNDLAST), plain);
}

// Without SWP_NOACTIVATE, SetWindowPos activates the window, and an activated window comes to the
// top of its band whatever place was asked.
void z_order_of_activated_windows(Check& check) {
  const HWND first = make_window({});
  const HWND second = make_window({});
  const HWND third = make_window({});
  CASE_EQ(SetWindowPos(first, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE), TRUE);
  CASE_EQ(GetForegroundWindow(), first);
  CASE_EQ(GetWindow(first, GW_HWNDNEXT), third);
  CASE_TRUE(above(first, second));
  CASE_EQ(SetWindowPos(second, first, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE), TRUE);
  CASE_EQ(GetForegroundWindow(), second);
  CASE_EQ(GetWindow(second, GW_HWNDNEXT), first);
  // With SWP_NOACTIVATE the window goes where it was asked to.
  CASE_EQ(SetWindowPos(second, HWND_BOTTOM, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(GetWindow(first, GW_HWNDLAST), second);
  CASE_EQ(GetForegroundWindow(), second);
  // Also when the z-order is to be kept, and for a topmost window asked for the bottom.
  CASE_EQ(SetWindowPos(third, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER), TRUE);
  CASE_EQ(GetForegroundWindow(), third);
  CASE_EQ(GetWindow(third, GW_HWNDNEXT), first);
  const HWND topmost = make_window({.ex_style = WS_EX_TOPMOST});
  CASE_EQ(SetWindowPos(topmost, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE), TRUE);
  CASE_TRUE(is_topmost(topmost));
  CASE_TRUE(above(topmost, third));
  // HWND_NOTOPMOST is kept: the top of the others.
  CASE_EQ(SetWindowPos(topmost, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE), TRUE);
  CASE_EQ(is_topmost(topmost), false);
  CASE_EQ(GetWindow(topmost, GW_HWNDNEXT), third);
  // Child windows are not activated.
  const HWND child_a = make_window({.style = WS_CHILD | WS_VISIBLE, .parent = first});
  const HWND child_b = make_window({.style = WS_CHILD | WS_VISIBLE, .parent = first});
  CASE_EQ(SetWindowPos(child_a, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE), TRUE);
  CASE_EQ(GetWindow(child_b, GW_HWNDNEXT), child_a);
}

// Making an owner topmost makes the windows it owns topmost, above it; making it not topmost
// again takes them along.
void topmost_owners(Check& check) {
  const HWND owner = make_window({});
  const HWND owned = make_window({.parent = owner});
  const HWND other = make_window({});
  CASE_EQ(SetWindowPos(owner, HWND_TOPMOST, 0, 0, 0, 0, keep_place), TRUE);
  CASE_TRUE(is_topmost(owner));
  CASE_TRUE(is_topmost(owned));
  CASE_EQ(GetWindow(owned, GW_HWNDNEXT), owner);
  CASE_TRUE(above(owner, other));
  CASE_EQ(is_topmost(other), false);

  CASE_EQ(SetWindowPos(owner, HWND_NOTOPMOST, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(is_topmost(owner), false);
  CASE_EQ(is_topmost(owned), false);
  CASE_EQ(GetWindow(owned, GW_HWNDNEXT), owner);
  CASE_TRUE(above(owner, other));
}

void z_order_of_children(Check& check) {
  const HWND parent = make_window({.rect = {0, 0, 300, 300}});
  const WindowSpec child_spec{.style = WS_CHILD | WS_VISIBLE, .parent = parent};
  const HWND first = make_window(child_spec);
  const HWND second = make_window(child_spec);
  const HWND third = make_window(child_spec);
  // New children come below their siblings: the first made is on top.
  CASE_EQ(GetWindow(parent, GW_CHILD), first);
  CASE_EQ(GetWindow(first, GW_HWNDNEXT), second);
  CASE_EQ(GetWindow(first, GW_HWNDLAST), third);

  CASE_EQ(SetWindowPos(third, HWND_TOP, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(GetWindow(parent, GW_CHILD), third);
  // Inserted after a sibling: directly below it.
  CASE_EQ(SetWindowPos(third, first, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(GetWindow(first, GW_HWNDNEXT), third);
  CASE_EQ(GetWindow(third, GW_HWNDNEXT), second);
  CASE_EQ(SetWindowPos(first, HWND_BOTTOM, 0, 0, 0, 0, keep_place), TRUE);
  CASE_EQ(GetWindow(parent, GW_CHILD), third);
  CASE_EQ(GetWindow(third, GW_HWNDLAST), first);
  // SWP_NOZORDER keeps the order.
  CASE_EQ(SetWindowPos(first, HWND_TOP, 1, 2, 3, 4, SWP_NOZORDER | SWP_NOACTIVATE), TRUE);
  CASE_EQ(GetWindow(third, GW_HWNDLAST), first);
}

void styles(Check& check) {
  const HWND window = make_window({.ex_style = WS_EX_APPWINDOW});
  const LONG kinds = WS_POPUP | WS_CHILD | WS_VISIBLE | WS_MINIMIZE;
  CASE_EQ(GetWindowLongA(window, GWL_STYLE) & kinds, WS_POPUP | WS_VISIBLE);
  CASE_EQ(GetWindowLongA(window, GWL_EXSTYLE) & (WS_EX_APPWINDOW | WS_EX_TOOLWINDOW),
          WS_EX_APPWINDOW);

  // The widgets' tool-window style: the write answers the previous value.
  const LONG before = GetWindowLongA(window, GWL_EXSTYLE);
  const LONG tool = (before & ~WS_EX_APPWINDOW) | WS_EX_TOOLWINDOW;
  CASE_EQ(SetWindowLongA(window, GWL_EXSTYLE, tool | WS_EX_TOPMOST), before);
  // Topmost is SetWindowPos's business: the bit is not taken from SetWindowLongA.
  CASE_EQ(GetWindowLongA(window, GWL_EXSTYLE), tool);

  // A value of 0 reads as 0 and leaves the last error alone.
  CASE_EQ(SetWindowLongPtrA(window, GWLP_USERDATA, 0x1234), 0);
  SetLastError(ERROR_SUCCESS);
  CASE_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), 0x1234);
  CASE_EQ(SetWindowLongPtrA(window, GWLP_USERDATA, 0), 0x1234);
  CASE_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), 0);
  CASE_EQ(GetLastError(), ERROR_SUCCESS);

  char name[64] = {};
  CASE_EQ(GetClassNameA(window, name, sizeof name), 10);
  CASE_EQ(std::string(name), std::string("ZarivoCase"));

  CASE_FAILS(GetWindowLongA(window, 4000), 0, ERROR_INVALID_INDEX);
  CASE_FAILS(SetWindowLongA(window, 4000, 1), 0, ERROR_INVALID_INDEX);
  CASE_FAILS(GetWindowLongA(no_window, GWL_STYLE), 0, ERROR_INVALID_WINDOW_HANDLE);
  CASE_FAILS(SetWindowLongPtrA(no_window, GWL_EXSTYLE, 0), 0, ERROR_INVALID_WINDOW_HANDLE);
}

void visibility(Check& check) {
  const HWND hidden = make_window({.style = WS_POPUP});
  const HWND child = make_window({.style = WS_CHILD | WS_VISIBLE, .parent = hidden});
  // Visible only with every ancestor visible.
  CASE_EQ(IsWindowVisible(hidden), FALSE);
  CASE_EQ(IsWindowVisible(child), FALSE);
  CASE_EQ(ShowWindow(hidden, SW_SHOWNA), FALSE);  // was hidden
  CASE_TRUE(IsWindowVisible(child));
  CASE_TRUE(ShowWindow(hidden, SW_SHOWNA));  // was visible

  CASE_EQ(IsIconic(hidden), FALSE);
  CASE_TRUE(ShowWindow(hidden, SW_SHOWMINNOACTIVE));
  CASE_TRUE(IsIconic(hidden));
  CASE_TRUE((GetWindowLongA(hidden, GWL_STYLE) & WS_MINIMIZE) != 0);
  CASE_TRUE(ShowWindow(hidden, SW_SHOWNOACTIVATE));
  CASE_EQ(IsIconic(hidden), FALSE);

  CASE_TRUE(ShowWindow(hidden, SW_HIDE));
  CASE_EQ(IsWindowVisible(hidden), FALSE);
  CASE_EQ(ShowWindow(hidden, SW_HIDE), FALSE);
  CASE_EQ(IsWindowVisible(no_window), FALSE);
  CASE_EQ(IsIconic(no_window), FALSE);
}

wide_string field(const WCHAR* text, std::size_t size) {
  const wide_string all(text, size);
  return all.substr(0, all.find(WCHAR{0}));
}

void display_devices(Check& check) {
  DISPLAY_DEVICEW adapter{};
  adapter.cb = sizeof adapter;
  CASE_EQ(EnumDisplayDevicesW(nullptr, 0, &adapter, 0), TRUE);
  CASE_EQ(field(adapter.DeviceName, std::size(adapter.DeviceName)),
          wide_string(ZARIVO_WIDE("\\\\.\\DISPLAY1")));
  const DWORD primary = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE;
  CASE_EQ(adapter.StateFlags & primary, primary);

  // The adapter's monitor, by the adapter's name.
  DISPLAY_DEVICEW monitor{};
  monitor.cb = sizeof monitor;
  CASE_EQ(EnumDisplayDevicesW(adapter.DeviceName, 0, &monitor, 0), TRUE);
  CASE_EQ(field(monitor.DeviceName, std::size(monitor.DeviceName)),
          wide_string(ZARIVO_WIDE("\\\\.\\DISPLAY1\\Monitor0")));
  CASE_EQ(monitor.StateFlags & (DISPLAY_DEVICE_ACTIVE | DISPLAY_DEVICE_ATTACHED),
          DISPLAY_DEVICE_ACTIVE | DISPLAY_DEVICE_ATTACHED);
  CASE_EQ(EnumDisplayDevicesW(adapter.DeviceName, 1, &monitor, 0), FALSE);
  CASE_EQ(EnumDisplayDevicesW(nullptr, 99, &adapter, 0), FALSE);
  CASE_EQ(EnumDisplayDevicesW(ZARIVO_WIDE("\\\\.\\DISPLAY99"), 0, &monitor, 0), FALSE);
}

void win_event_hooks(Check& check) {
  const HWINEVENTHOOK hook = SetWinEventHook(
      EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr,
      [](HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {}, 0, 0, WINEVENT_OUTOFCONTEXT);
  CASE_TRUE(hook != nullptr);
  CASE_EQ(UnhookWinEvent(hook), TRUE);
  CASE_EQ(UnhookWinEvent(hook), FALSE);  // removed already
}

// The codes the layer reports, as Windows numbers them.
void error_codes(Check& check) {
  const struct {
    const char* name;
    DWORD code;
    DWORD windows;
  } codes[] = {
      {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, 2},
      {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, 5},
      {"ERROR_INVALID_HANDLE", ERROR_INVALID_HANDLE, 6},
      {"ERROR_INVALID_DATA", ERROR_INVALID_DATA, 13},
      {"ERROR_INVALID_PARAMETER", ERROR_INVALID_PARAMETER, 87},
      {"ERROR_INSUFFICIENT_BUFFER", ERROR_INSUFFICIENT_BUFFER, 122},
      {"ERROR_BAD_FILE_TYPE", ERROR_BAD_FILE_TYPE, 222},
      {"ERROR_MORE_DATA", ERROR_MORE_DATA, 234},
      {"ERROR_NOACCESS", ERROR_NOACCESS, 998},
      {"ERROR_BADDB", ERROR_BADDB, 1009},
      {"ERROR_CANTWRITE", ERROR_CANTWRITE, 1013},
      {"ERROR_KEY_DELETED", ERROR_KEY_DELETED, 1018},
      {"ERROR_INVALID_WINDOW_HANDLE", ERROR_INVALID_WINDOW_HANDLE, 1400},
      {"ERROR_INVALID_HOOK_HANDLE", ERROR_INVALID_HOOK_HANDLE, 1404},
      {"ERROR_INVALID_INDEX", ERROR_INVALID_INDEX, 1413},
      {"ERROR_INVALID_GW_COMMAND", ERROR_INVALID_GW_COMMAND, 1443},
      {"ERROR_INVALID_FILTER_PROC", ERROR_INVALID_FILTER_PROC, 1427},
      {"ERROR_HOOK_NEEDS_HMOD", ERROR_HOOK_NEEDS_HMOD, 1428},
      {"ERROR_INVALID_THREAD_ID", ERROR_INVALID_THREAD_ID, 1444},
      {"ERROR_TIMEOUT", ERROR_TIMEOUT, 1460},
  };
  for (const auto& c : codes) check.equal(c.code, c.windows, c.name, __LINE__);
  CASE_EQ(system_error_description(ERROR_INVALID_GW_COMMAND), std::string("Invalid GW_* command."));
}

// Windows names no error for an unknown GetWindow command in its documentation; the model gives
// ERROR_INVALID_GW_COMMAND.
void unknown_get_window_command(Check& check) {
  const HWND window = make_window({});
  CASE_FAILS(GetWindow(window, 99), nullptr, ERROR_INVALID_GW_COMMAND);
}

std::vector<Case> all_cases() {
  std::vector<Case> all = {
      {"error codes", error_codes},
      {"GetWindow with an unknown command", unknown_get_window_command,
       "Wine leaves the last error unchanged"},
      {"registry value types and sizes", registry_value_types_and_sizes},
      {"registry strings without their NUL", registry_strings_without_their_nul, nullptr,
       "Windows reads the caller's memory past the size given"},
      {"registry writes without data", registry_writes_without_data},
      {"registry names without case", registry_names_without_case},
      {"registry keys and access", registry_keys_and_access},
      {"wallpaper round trip", wallpaper_round_trip},
      {"work area", work_area},
      {"data protection round trip and wrong entropy", data_protection_round_trip},
      // Wine's CryptUnprotectData does not authenticate the blob's header: it opens blobs with some
      // of those bits flipped, where Windows refuses every changed blob.
      {"data protection refuses every changed bit", data_protection_tamper,
       "Wine does not authenticate the blob's header"},
      {"parents and owners", parents_and_owners},
      {"owner slot writes", owner_slot_writes},
      {"SetParent keeps coordinates", set_parent_keeps_coordinates},
      // Wine's SetParent succeeds with ERROR_ACCESS_DENIED left as the last error; Windows leaves
      // the last error as it was, as after any call that succeeds.
      {"SetParent keeps the last error", set_parent_keeps_the_last_error,
       "Wine leaves ERROR_ACCESS_DENIED after a successful SetParent"},
      {"root owners", root_owners},
      {"child rectangles and mapping", child_rectangles_and_mapping},
      {"z-order of owned windows", z_order_of_owned_windows},
      {"z-order after topmost windows", z_order_after_topmost_windows},
      {"z-order of activated windows", z_order_of_activated_windows},
      // Wine makes the owned windows topmost but places the owner after them without making it
      // topmost, and keeps them topmost when the owner stops being so; SetWindowPos's documentation
      // has owned windows follow their owner both ways.
      {"topmost owners", topmost_owners,
       "Wine does not make the owner topmost along with the windows it owns"},
      {"z-order of children", z_order_of_children},
      {"styles", styles},
      {"display devices", display_devices},
      {"WinEvent hooks", win_event_hooks},
      {"visibility", visibility},
  };
  for (auto table : {registry_string_size_cases, registry_key_path_cases, window_order_cases}) {
    for (Case& c : table()) all.push_back(std::move(c));
  }
  return all;
}

}  // namespace
}  // namespace zarivo::win32::cases

int main() {
  using namespace zarivo::win32::cases;
  start_run();
  int passed = 0, skipped = 0, failed = 0;
  for (const Case& c : all_cases()) {
    if (c.model_only != nullptr && !on_model()) {
      std::printf("skip %s: %s\n", c.name.c_str(), c.model_only);
      ++skipped;
      continue;
    }
    if (c.windows_only != nullptr && on_model()) {
      std::printf("skip %s: %s\n", c.name.c_str(), c.windows_only);
      ++skipped;
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    start_case();
    Check check;
    c.run(check);
    end_case();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    if (check.failures().empty()) {
      std::printf("ok %s (%lld ms)\n", c.name.c_str(), static_cast<long long>(ms));
      ++passed;
      continue;
    }
    std::printf("FAIL %s (%lld ms)\n", c.name.c_str(), static_cast<long long>(ms));
    for (const auto& failure : check.failures()) std::printf("  %s\n", failure.c_str());
    ++failed;
  }
  std::printf("# pass %d\n# skip %d\n# fail %d\n", passed, skipped, failed);
  std::fflush(stdout);
  return failed == 0 && passed > 0 ? 0 : 1;
}
