#pragma once
// Standard base64 (RFC 4648, with padding).

#include <optional>
#include <string>
#include <string_view>

namespace zarivo::base64 {

std::string encode(std::string_view bytes);
// nullopt when `text` is not canonical padded base64.
std::optional<std::string> decode(std::string_view text);

}  // namespace zarivo::base64
