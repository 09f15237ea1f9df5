/*
 * Makes a temporary certificate authority in memory with OpenSSL and issues loopback server
 * certificates from it. create makes a P-256 key and a self-signed authority certificate with
 * serial 1. issue_loopback_certificate makes a fresh key on each call and a certificate signed
 * with the authority's key, numbered from next_serial_. certificate_pem exports the authority's
 * certificate for clients to trust. Keys and certificates live in unique pointers whose deleters
 * free them through OpenSSL.
 */
#include "local_authority/local_authority.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zarivo::tls {

void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void CertificateDeleter::operator()(X509* certificate) const { X509_free(certificate); }

namespace {

std::unexpected<std::string> openssl_failed(const char* what) {
  return fail(std::string("OpenSSL failed: ") + what);
}

bool add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // Giving the issuer lets "keyid:always" read the issuer's key identifier. The values use
  // OpenSSL's configuration syntax, such as "critical,CA:TRUE".
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

Result<Key> make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return openssl_failed("EC key generation");
  return key;
}

// A certificate for `key` named `common_name`, valid from an hour ago for a day. Self-signed (an
// authority) when `issuer` is null, else a server certificate for 127.0.0.1 and localhost.
Result<Certificate> make_certificate(EVP_PKEY* key, const std::string& common_name, long serial,
                                     X509* issuer, EVP_PKEY* issuer_key) {
  Certificate certificate(X509_new());
  X509* cert = certificate.get();
  if (cert == nullptr) return openssl_failed("X509_new");
  // Version value 2 means X.509 v3, which extensions need. The && chain runs each step only if
  // every earlier one succeeded, and one flag reports them all.
  bool ok = X509_set_version(cert, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) != nullptr &&
            X509_set_pubkey(cert, key) == 1 &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                       -1, -1, 0) == 1;
  // When self-signed, the certificate is its own signer, so its issuer name equals its subject
  // name.
  X509* signer = issuer != nullptr ? issuer : cert;
  ok = ok && X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1 &&
       add_extension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    ok = ok && add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // "keyid:always" copies the authority's subject key identifier, which create added when it
    // made the authority's certificate.
    ok = ok && add_extension(cert, signer, NID_authority_key_identifier, "keyid:always") &&
         add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert, signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert, signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (!ok) return openssl_failed("building the certificate");
  // Signed with the issuer's key when given, else with the certificate's own key.
  if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    return openssl_failed("X509_sign");
  }
  return certificate;
}

}  // namespace

LocalAuthority::LocalAuthority(LocalAuthority&&) noexcept = default;
LocalAuthority& LocalAuthority::operator=(LocalAuthority&&) noexcept = default;
LocalAuthority::~LocalAuthority() = default;

Result<LocalAuthority> LocalAuthority::create(const std::string& name) {
  LocalAuthority authority;
  auto key = make_key();
  if (!key) return fail(key.error());
  auto certificate = make_certificate(key->get(), name, 1, nullptr, nullptr);
  if (!certificate) return fail(certificate.error());
  authority.key_ = std::move(*key);
  authority.certificate_ = std::move(*certificate);
  return authority;
}

Result<std::string> LocalAuthority::certificate_pem() const {
  // The memory BIO is freed when bio goes out of scope. data points into the BIO, so it is copied
  // into the string before that.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), certificate_.get()) != 1) {
    return openssl_failed("PEM_write_bio_X509");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

Result<ServerCredentials> LocalAuthority::issue_loopback_certificate() {
  auto key = make_key();
  if (!key) return fail(key.error());
  auto certificate =
      make_certificate(key->get(), "127.0.0.1", next_serial_++, certificate_.get(), key_.get());
  if (!certificate) return fail(certificate.error());
  return ServerCredentials{std::move(*certificate), std::move(*key)};
}

}  // namespace zarivo::tls
