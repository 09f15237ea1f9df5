/*
 * Converts between UTF-8 and WCHAR strings through the common UTF-16 helpers, copying unit by unit
 * because WCHAR is wchar_t on Windows and char16_t elsewhere.
 */
#include <string>

#include "common/text.h"
#include "platform/win32/win32.h"

namespace zarivo::win32 {

wide_string to_wide(std::string_view utf8) {
  const std::u16string units = zarivo::text::to_utf16(utf8);
  return wide_string(units.begin(), units.end());
}

std::string from_wide(std::basic_string_view<WCHAR> text) {
  return zarivo::text::to_utf8(std::u16string(text.begin(), text.end()));
}

}  // namespace zarivo::win32
