/*
 * Closes registry keys other than the predefined roots, and turns UTF-8 text into REG_SZ data made
 * of little-endian UTF-16 bytes with a closing NUL unit.
 */
#include "platform/win32/registry_helpers.h"

#include <string>

#include "common/text.h"

namespace zarivo::win32 {

void close_registry_key(HKEY key) {
  if (reinterpret_cast<ULONG_PTR>(key) >= reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT)) return;
  RegCloseKey(key);
}

RegistryData registry_string_data(std::string_view text) {
  const std::u16string units = zarivo::text::to_utf16(text);
  RegistryData data;
  data.type = REG_SZ;
  // For example, "10" becomes two units, so 2 × 3 = 6 bytes.
  data.bytes.reserve(2 * (units.size() + 1));
  for (const char16_t unit : units) {
    // The low byte goes first, which makes the data little-endian.
    data.bytes.push_back(static_cast<BYTE>(unit & 0xff));
    data.bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  // These two zero bytes form the NUL unit that REG_SZ data ends with.
  data.bytes.push_back(0);
  data.bytes.push_back(0);
  return data;
}

}  // namespace zarivo::win32
