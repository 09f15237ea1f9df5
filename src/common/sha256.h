#pragma once
// SHA-256 of a byte string, computed here: a cache name needs no cryptography library, whose
// set-up (its configuration file and providers) would otherwise come first.

#include <array>
#include <cstdint>
#include <string_view>

namespace zarivo::sha256 {

using Digest = std::array<uint8_t, 32>;

Digest of(std::string_view bytes);

}  // namespace zarivo::sha256
