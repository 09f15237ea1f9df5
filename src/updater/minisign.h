#pragma once
// minisign's public keys and signatures, and their verification: Ed25519 signatures over the
// BLAKE2b-512 digest of a file (the prehashed form, algorithm "ED") or over the file itself (the
// legacy form, "Ed"), plus the global signature over the signature and its trusted comment.
//
// A public-key file is two lines: "untrusted comment: ...", then the Base64 of "Ed", the 8-byte key
// id and the 32-byte Ed25519 key. A signature file is four lines: "untrusted comment: ...", the
// Base64 of the algorithm, the key id and the 64-byte signature, "trusted comment: <text>", and the
// Base64 of the 64-byte signature of the signature followed by <text>. Both are read as minisign
// reads them: whatever follows the key line or the fourth line is ignored, the first line of a key
// file is not looked at, the signature line may end in one carriage return, and the key line, the
// trusted comment and its signature end at their first carriage return.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarivo::updater::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

enum class Algorithm { prehashed, legacy };

struct Signature {
  Algorithm algorithm = Algorithm::prehashed;
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The key from the text of a public-key file.
Result<PublicKey> read_public_key_file(std::string_view text);
// The key from the Base64 text of a public-key file (the form the updater's settings hold).
Result<PublicKey> read_public_key_setting(std::string_view base64_text);

// The signature from the text of a signature file. Empty text fails with "缺少签名".
Result<Signature> read_signature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

// Fails, naming both ids, unless `signature` was made with the secret key of `key`.
Result<> check_key_id(const PublicKey& key, const Signature& signature);

// Checks, in this order, that `signature` was made by `key` (same key id), that it signs
// `file_bytes`, and that its global signature covers its trusted comment. The error names the
// first check that failed.
Result<> verify(const PublicKey& key, const Signature& signature, std::string_view file_bytes);

}  // namespace zarivo::updater::minisign
