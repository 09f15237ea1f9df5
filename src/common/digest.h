#pragma once
// Message digests through OpenSSL's EVP interface.

#include <array>
#include <cstdint>
#include <string_view>

namespace zarivo::digest {

using Sha256 = std::array<uint8_t, 32>;

// The SHA-256 of `bytes`. The digest's implementation is fetched from OpenSSL once, at the first
// call, and kept for the life of the program.
Sha256 sha256(std::string_view bytes);

}  // namespace zarivo::digest
