// libFuzzer target: minisign signature files and public keys (a signature arrives in the update
// manifest, a key in the settings). The input is read as a signature file, a public-key file and
// a key setting; the package, its key and its real signatures (made by minisign) are fixtures.
//
// - A key or a signature read is written back in minisign's form and reads back the same; a key
//   id is shown as at most 16 upper-case hexadecimal digits without leading zeros.
// - Only the real signatures verify the package under its key, and only its key verifies them:
//   a signature or key read from the input that verifies is the real one, comment and all.

#include <array>
#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "reader_fuzz.h"
#include "updater/minisign.h"

#ifndef ZARIVO_MINISIGN_FIXTURES
#error "ZARIVO_MINISIGN_FIXTURES names the folder of the package, its key and its signatures"
#endif

namespace zarivo::fuzz {
namespace {

namespace minisign = updater::minisign;

std::string file_text(const char* name) {
  std::ifstream file(std::string(ZARIVO_MINISIGN_FIXTURES) + "/" + name, std::ios::binary);
  if (!file) broken("a minisign fixture is missing");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Fixtures {
  std::string package = file_text("zarivo-0.4.0-linux-x86_64.tar.gz");
  minisign::PublicKey key;
  std::array<minisign::Signature, 2> signatures;  // prehashed, legacy

  Fixtures() {
    auto read_key = minisign::read_public_key_file(file_text("minisign.pub"));
    auto prehashed = minisign::read_signature(file_text("prehashed.minisig"));
    auto legacy = minisign::read_signature(file_text("legacy.minisig"));
    if (!read_key || !prehashed || !legacy) broken("a minisign fixture does not read");
    key = *read_key;
    signatures = {*prehashed, *legacy};
    for (const auto& signature : signatures) {
      if (!minisign::verify(key, signature, package)) broken("a real signature does not verify");
    }
  }
};

const Fixtures& fixtures() {
  static const Fixtures made;
  return made;
}

bool same(const minisign::PublicKey& a, const minisign::PublicKey& b) {
  return a.key_id == b.key_id && a.key == b.key;
}

bool same(const minisign::Signature& a, const minisign::Signature& b) {
  return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

template <size_t N>
std::string_view bytes_of(const std::array<uint8_t, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

std::string key_file(const minisign::PublicKey& key) {
  std::string bytes = "Ed";
  bytes += bytes_of(key.key_id);
  bytes += bytes_of(key.key);
  return "untrusted comment: minisign public key " + minisign::key_id_text(key.key_id) + "\n" +
         base64::encode(bytes) + "\n";
}

std::string signature_file(const minisign::Signature& signature) {
  std::string bytes = signature.algorithm == minisign::Algorithm::prehashed ? "ED" : "Ed";
  bytes += bytes_of(signature.key_id);
  bytes += bytes_of(signature.signature);
  return "untrusted comment: signature from minisign secret key\n" + base64::encode(bytes) +
         "\ntrusted comment: " + signature.trusted_comment + "\n" +
         base64::encode(bytes_of(signature.global_signature)) + "\n";
}

void check_key_id_text(const minisign::KeyId& id) {
  const std::string shown = minisign::key_id_text(id);
  require(!shown.empty() && shown.size() <= 16, "a key id is shown with no or too many digits");
  require(shown.find_first_not_of("0123456789ABCDEF") == std::string::npos,
          "a key id is shown with other than upper-case hexadecimal digits");
  require(shown == "0" || shown.front() != '0', "a key id is shown with a leading zero");
}

void check_key(const minisign::PublicKey& key) {
  check_key_id_text(key.key_id);
  const auto again = minisign::read_public_key_file(key_file(key));
  require(again && same(*again, key), "a public key changed on the way round");
  const auto setting = minisign::read_public_key_setting(base64::encode(key_file(key)));
  require(setting && same(*setting, key), "a public key setting changed on the way round");
  for (const auto& signature : fixtures().signatures) {
    if (minisign::verify(key, signature, fixtures().package))
      require(same(key, fixtures().key), "another key verifies the package's signature");
  }
}

void check_signature(const minisign::Signature& signature) {
  check_key_id_text(signature.key_id);
  // The trusted comment's line ends at its first "\r", so no comment read holds one.
  require(signature.trusted_comment.find('\r') == std::string::npos,
          "a trusted comment holds a carriage return");
  const auto again = minisign::read_signature(signature_file(signature));
  require(again && same(*again, signature), "a signature changed on the way round");
  if (minisign::verify(fixtures().key, signature, fixtures().package)) {
    require(same(signature, fixtures().signatures[0]) || same(signature, fixtures().signatures[1]),
            "a signature that is not the real one verifies the package");
  }
}

}  // namespace
}  // namespace zarivo::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zarivo::fuzz::fixtures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarivo::fuzz;
  const auto text = as_text(data, size);
  if (auto signature = minisign::read_signature(text)) check_signature(*signature);
  if (auto key = minisign::read_public_key_file(text)) check_key(*key);
  if (auto key = minisign::read_public_key_setting(text)) check_key(*key);
  return 0;
}
