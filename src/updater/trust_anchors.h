#pragma once
// Certificate authorities trusted beside the system's own: read from a PEM file and added to the
// store that a TLS connection checks its peer's certificate against. The store keeps the
// authorities it already holds; the peer is still verified as before.

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zarivo::updater {

class TrustAnchors {
 public:
  // Every certificate of the PEM text; fails when there is none or one does not read.
  static Result<TrustAnchors> parse(std::string_view pem);
  // The same for a file.
  static Result<TrustAnchors> read(const std::filesystem::path& pem_file);

  size_t size() const { return certificates_.size(); }

  // Adds the certificates to `store` (one it already holds counts as added).
  Result<> add_to(X509_STORE* store) const;

 private:
  std::vector<std::shared_ptr<X509>> certificates_;
};

}  // namespace zarivo::updater
