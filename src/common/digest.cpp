#include "common/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "common/output.h"

namespace zarivo::digest {
namespace {

// Fetching resolves the algorithm through OpenSSL's providers (and, the first time, reads its
// configuration); done once, not at each digest.
const EVP_MD* fetched_sha256() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256 sha256(std::string_view bytes) {
  Sha256 out{};
  unsigned int size = 0;
  const EVP_MD* md = fetched_sha256();
  // Neither fails short of a broken OpenSSL installation, without which the program cannot run
  // at all (its updates are verified by the same library).
  if (md == nullptr ||
      EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, md, nullptr) != 1 ||
      size != out.size()) {
    output::err("OpenSSL cannot compute SHA-256");
    std::abort();
  }
  return out;
}

}  // namespace zarivo::digest
