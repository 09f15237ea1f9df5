#pragma once
// A certificate authority made at run time, held in memory only, that issues certificates for
// HTTPS servers on 127.0.0.1. A client trusts its servers by adding the authority's certificate
// (PEM) to its trusted authorities.

#include <openssl/types.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace zarivo::tls {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
struct CertificateDeleter {
  void operator()(X509* certificate) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// A server's certificate and its private key.
struct ServerCredentials {
  Certificate certificate;
  Key key;
};

class LocalAuthority {
 public:
  // A fresh EC P-256 authority named `name`, valid from an hour ago for a day.
  static Result<LocalAuthority> create(const std::string& name);

  LocalAuthority(LocalAuthority&&) noexcept;
  LocalAuthority& operator=(LocalAuthority&&) noexcept;
  ~LocalAuthority();

  // The authority's certificate as PEM, the form of a client's CA file.
  Result<std::string> certificate_pem() const;

  // A certificate for 127.0.0.1 and localhost (server use only) with a fresh key, each with a
  // serial number of its own.
  Result<ServerCredentials> issue_loopback_certificate();

 private:
  LocalAuthority() = default;
  Key key_;
  Certificate certificate_;
  long next_serial_ = 2;
};

}  // namespace zarivo::tls
