#pragma once
// Text encodings: UTF-8 checks and UTF-8 <-> UTF-16 (char16_t) conversion.

#include <string>
#include <string_view>

namespace zarivo::text {

bool is_valid_utf8(std::string_view bytes);

// UTF-8 to UTF-16. Invalid UTF-8 sequences become U+FFFD.
std::u16string to_utf16(std::string_view utf8);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::u16string_view utf16);

// Appends the UTF-8 form of a code point (which must not be a surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace zarivo::text
