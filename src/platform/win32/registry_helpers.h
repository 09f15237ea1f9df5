#pragma once
// Small registry routines shared by the wallpaper style and launch at login.

#include <string_view>
#include <vector>

#include "platform/win32/win32.h"

namespace zarivo::win32 {

// Closes `key` with RegCloseKey unless it is a predefined root (HKEY_CLASSES_ROOT and every handle
// value above it, compared as unsigned pointer-sized numbers), which stays open. Never fails.
void close_registry_key(HKEY key);

struct RegistryData {
  std::vector<BYTE> bytes;
  DWORD type = REG_NONE;
};

// The REG_SZ data of `text` (UTF-8): its UTF-16 units and one NUL unit as little-endian bytes, so
// 2 x (units + 1) bytes, with the type REG_SZ. Invalid UTF-8 becomes U+FFFD.
RegistryData registry_string_data(std::string_view text);

}  // namespace zarivo::win32
