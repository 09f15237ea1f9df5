#pragma once
// The VIP token at rest: "config.json" holds it protected for the current user by the platform's
// data protection, as "dpapi:" followed by the base64 of the protected blob. A value without that
// marker is a token in plain text (written before protection existed).

#include <string>
#include <string_view>

#include "common/result.h"

namespace zarivo {

inline constexpr std::string_view kProtectedTokenMarker = "dpapi:";

// The text stored in the file for `token`: "" for an empty token, else the protected form.
// Fails with the system's text when the platform cannot protect it; the token is then never
// written in the clear.
Result<std::string> protect_vip_token(std::string_view token);

// The token behind a stored value. A plain value is the token itself; a protected value that
// cannot be unprotected (another user's, damaged) gives the empty token.
std::string unprotect_vip_token(std::string_view stored);

}  // namespace zarivo
