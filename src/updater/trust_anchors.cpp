/*
 * Reads PEM text into OpenSSL certificates owned by shared pointers that free them with X509_free,
 * then adds them to a verification store. parse reads until OpenSSL reports an error and tells the
 * normal end of text from a broken block by that error's library and reason. read feeds a file's
 * contents to parse and adds the file name to its error.
 */
#include "updater/trust_anchors.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/files.h"

namespace zarivo::updater {

Result<TrustAnchors> TrustAnchors::parse(std::string_view pem) {
  // Cleared first so that an error queued by earlier OpenSSL use is not taken as the reason
  // reading stopped.
  ERR_clear_error();
  // The buffer reads `pem` in place; bio is freed before return, so the text outlives it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return fail("could not read the certificates");
  TrustAnchors anchors;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    anchors.certificates_.emplace_back(certificate, &X509_free);
  }
  // Reading stops with "no start line" at the end of the text; any other error is a broken one.
  const unsigned long error = ERR_peek_last_error();
  const bool at_end =
      ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  // Cleared again so the expected end-of-text error is not left for later OpenSSL callers.
  ERR_clear_error();
  if (!at_end) return fail("证书文件格式错误");
  if (anchors.certificates_.empty()) return fail("证书文件中没有证书");
  return anchors;
}

Result<TrustAnchors> TrustAnchors::read(const std::filesystem::path& pem_file) {
  const auto text = files::read_file(pem_file);
  if (!text) return fail("无法读取证书文件 " + pem_file.string() + ": " + text.error());
  auto anchors = parse(*text);
  if (!anchors) return fail(anchors.error() + ": " + pem_file.string());
  return anchors;
}

Result<> TrustAnchors::add_to(X509_STORE* store) const {
  for (const auto& certificate : certificates_) {
    // Stops at the first failure; certificates added before it stay in the store.
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      ERR_clear_error();
      return fail("could not add a trusted certificate");
    }
  }
  return {};
}

}  // namespace zarivo::updater
