/*
 * Tests TrustAnchors, which parses one or more PEM certificates from text or a file and adds them
 * to an OpenSSL X509_STORE. Each test generates its own authorities with tls::LocalAuthority.
 * Trust is judged by verifying a loopback server certificate that each authority issues against
 * the store. Error texts are compared exactly, except for the operating system's reason after a
 * failed read.
 */
#include "updater/trust_anchors.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/files.h"
#include "local_authority/local_authority.h"
#include "support/temp_dir.h"

namespace zarivo::updater {
namespace {

tls::LocalAuthority authority(const std::string& name) {
  auto made = tls::LocalAuthority::create(name);
  EXPECT_TRUE(made) << made.error();
  return std::move(*made);
}

// An empty string on failure is rejected by parse as holding no certificate.
std::string pem_of(const tls::LocalAuthority& authority) {
  auto pem = authority.certificate_pem();
  EXPECT_TRUE(pem) << pem.error();
  return pem.value_or("");
}

// Whether `store` trusts a server certificate that `issuer` made.
bool trusts_server_of(X509_STORE* store, tls::LocalAuthority& issuer) {
  auto server = issuer.issue_loopback_certificate();
  EXPECT_TRUE(server) << server.error();
  if (!server) return false;
  // unique_ptr frees the context on every return path.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          &X509_STORE_CTX_free);
  // No untrusted chain is passed, so the server certificate verifies only if its issuer itself is
  // in the store.
  X509_STORE_CTX_init(context.get(), store, server->certificate.get(), nullptr);
  // X509_verify_cert returns 1 only when a chain to a trusted anchor is built; 0 and negative
  // results both count as not trusted.
  return X509_verify_cert(context.get()) == 1;
}

TEST(TrustAnchors, AreAddedBesideTheAuthoritiesTheStoreHolds) {
  tls::LocalAuthority system_authority = authority("系统证书库中的机构");
  tls::LocalAuthority demo_authority = authority("zarivo 演示服务");
  tls::LocalAuthority stranger = authority("unknown authority");
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  auto system_anchor = TrustAnchors::parse(pem_of(system_authority));
  // The store already holds one authority before the file's authority is added beside it.
  ASSERT_TRUE(system_anchor && system_anchor->add_to(store.get()));

  zarivo::testing::TempDir temp;
  ASSERT_TRUE(files::write_file(temp / "demo-ca.pem", pem_of(demo_authority)));
  auto extra = TrustAnchors::read(temp / "demo-ca.pem");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->size(), 1u);
  ASSERT_TRUE(extra->add_to(store.get()));
  // Adding the same certificate again must still succeed, so a duplicate in the store is not an
  // error.
  ASSERT_TRUE(extra->add_to(store.get()));  // again: already held

  EXPECT_TRUE(trusts_server_of(store.get(), system_authority));
  EXPECT_TRUE(trusts_server_of(store.get(), demo_authority));
  // An authority never added is rejected, showing the store does not accept arbitrary issuers.
  EXPECT_FALSE(trusts_server_of(store.get(), stranger));
}

TEST(TrustAnchors, AFileOfSeveralAuthoritiesGivesThemAll) {
  tls::LocalAuthority first = authority("第一个机构");
  tls::LocalAuthority second = authority("第二个机构");
  // Text outside the PEM blocks, such as the leading comment line, is skipped.
  auto anchors = TrustAnchors::parse("# zarivo demo\n" + pem_of(first) + "\n" + pem_of(second));
  ASSERT_TRUE(anchors) << anchors.error();
  EXPECT_EQ(anchors->size(), 2u);
}

TEST(TrustAnchors, FilesWithoutReadableCertificatesAreErrors) {
  const std::string pem = pem_of(authority("zarivo 演示服务"));
  std::string broken = pem;
  // Eight characters starting ten past the first newline lie inside the Base64 body. Replacing
  // them with characters outside Base64 keeps the markers but makes the block undecodable.
  broken.replace(broken.find('\n') + 10, 8, "!!!!!!!!");
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "证书文件中没有证书"},
      {"no PEM", "ZARIVO_UPDATE_CA_FILE=/tmp/ca.pem\n", "证书文件中没有证书"},
      {"a broken body", broken, "证书文件格式错误"},
      {"a broken second one", pem + broken, "证书文件格式错误"},
  };
  // No PEM block at all and an undecodable block give different messages, and one bad block fails
  // the whole text even after a good one.
  for (const Case& c : cases) {
    auto anchors = TrustAnchors::parse(c.text);
    ASSERT_FALSE(anchors) << c.what;
    EXPECT_EQ(anchors.error(), c.error) << c.what;
  }

  zarivo::testing::TempDir temp;
  auto missing = TrustAnchors::read(temp / "missing.pem");
  ASSERT_FALSE(missing);
  // rfind(prefix, 0) is 0 only when the error starts with the message and the path, so the
  // system's reason after the colon may vary.
  EXPECT_EQ(missing.error().rfind("无法读取证书文件 " + (temp / "missing.pem").string() + ": ", 0),
            0u)
      << missing.error();
}

}  // namespace
}  // namespace zarivo::updater
