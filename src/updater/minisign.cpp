#include "updater/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/base64.h"

namespace zarivo::updater::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of `text`, each without its "\n"; a final line break adds no empty line. What a
// carriage return means depends on the line (see below).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// As minisign reads a signature line: one carriage return may end it ("\r\n").
std::string_view without_final_return(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// As minisign reads a key line, a trusted comment and its signature: the line ends at its first
// carriage return, so that "\r\r\n" (a CRLF file saved again as CRLF) ends it too.
std::string_view up_to_return(std::string_view line) { return line.substr(0, line.find('\r')); }

template <size_t N>
void copy_bytes(std::array<uint8_t, N>& into, std::string_view from) {
  std::memcpy(into.data(), from.data(), N);
}

std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool ed25519_verifies(const PublicKey& key, const std::array<uint8_t, 64>& signature,
                      std::string_view message) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b_512(std::string_view bytes) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_blake2b512(), nullptr) != 1) {
    return std::nullopt;
  }
  digest.resize(size);
  return digest;
}

}  // namespace

Result<PublicKey> read_public_key_file(std::string_view text) {
  // As minisign reads it: the first line, whatever it says (a byte-order mark, a comment without
  // "untrusted comment: "), is passed over, the key is the second, and what follows it is not
  // looked at.
  const auto lines = lines_of(text);
  if (lines.size() < 2) return fail("公钥文件应为两行：注释行和密钥行");
  const auto bytes = base64::decode(up_to_return(lines[1]));
  if (!bytes) return fail("公钥不是 Base64 文本");
  if (bytes->size() != 42 || !bytes->starts_with("Ed"))
    return fail("公钥不是 minisign 的 Ed25519 公钥");
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<PublicKey> read_public_key_setting(std::string_view base64_text) {
  const auto file = base64::decode(base64_text);
  if (!file) return fail("公钥设置不是 Base64 文本");
  return read_public_key_file(*file);
}

Result<Signature> read_signature(std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
    return fail("缺少签名");
  }
  // As minisign reads it: four lines, and whatever follows them (an empty line an editor added,
  // for one) is not looked at.
  const auto lines = lines_of(text);
  if (lines.size() < 4) return fail("签名文件格式错误：应为四行");
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return fail("签名文件格式错误：第一行应以 \"untrusted comment: \" 开头");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return fail("签名文件格式错误：第三行应以 \"trusted comment: \" 开头");
  }
  const auto signature = base64::decode(without_final_return(lines[1]));
  if (!signature || signature->size() != 74) return fail("签名文件格式错误：签名行无法解码");
  const auto global = base64::decode(up_to_return(lines[3]));
  if (!global || global->size() != 64) return fail("签名文件格式错误：可信注释的签名无法解码");

  Signature result;
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm == "ED") {
    result.algorithm = Algorithm::prehashed;
  } else if (algorithm == "Ed") {
    result.algorithm = Algorithm::legacy;
  } else {
    return fail("签名算法不受支持");
  }
  copy_bytes(result.key_id, std::string_view(*signature).substr(2, 8));
  copy_bytes(result.signature, std::string_view(*signature).substr(10, 64));
  result.trusted_comment = std::string(up_to_return(lines[2]).substr(kTrustedPrefix.size()));
  copy_bytes(result.global_signature, *global);
  return result;
}

std::string key_id_text(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number in hexadecimal, without leading
  // zeros.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    text += kHex[*byte >> 4];
    text += kHex[*byte & 15];
  }
  const auto first = text.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : text.substr(first);
}

Result<> check_key_id(const PublicKey& key, const Signature& signature) {
  if (signature.key_id == key.key_id) return {};
  return fail("签名的密钥 ID " + key_id_text(signature.key_id) + " 与配置的公钥 " +
              key_id_text(key.key_id) + " 不符");
}

Result<> verify(const PublicKey& key, const Signature& signature, std::string_view file_bytes) {
  if (auto same_key = check_key_id(key, signature); !same_key) return same_key;
  std::optional<std::string> digest;
  std::string_view message = file_bytes;
  if (signature.algorithm == Algorithm::prehashed) {
    digest = blake2b_512(file_bytes);
    if (!digest) return fail("无法计算 BLAKE2b-512 摘要");
    message = *digest;
  }
  if (!ed25519_verifies(key, signature.signature, message)) return fail("签名与文件内容不符");

  std::string signed_comment(as_text(signature.signature.data(), signature.signature.size()));
  signed_comment += signature.trusted_comment;
  if (!ed25519_verifies(key, signature.global_signature, signed_comment)) {
    return fail("可信注释的签名无效");
  }
  return {};
}

}  // namespace zarivo::updater::minisign
