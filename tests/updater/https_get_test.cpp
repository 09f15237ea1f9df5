/*
 * Tests https_get against a local TLS server whose certificate comes from a test authority that is
 * written to a temporary file and set as the only CA file. Each request is run to completion on a
 * two-thread runtime, and the server's list of requested paths shows whether a request reached it.
 * The tests cover the scheme check, following redirects, unreadable authority files, the redirect
 * limit and a timeout that spans the whole exchange.
 */
#include "updater/https_get.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "updater/https_test_server.h"

namespace zarivo::updater {
namespace {

using ::testing::StartsWith;

TEST(HttpsAddress, OnlyTheHttpsSchemeCounts) {
  for (const char* yes : {"https://zarivo.app/client/desktop/update.json", "HTTPS://zarivo.app/",
                          "https://127.0.0.1:8443/a?b#c"}) {
    EXPECT_TRUE(is_https_url(yes)) << yes;
  }
  for (const char* no :
       {"http://zarivo.app/client/desktop/update.json", "ftp://zarivo.app/a", "file:///etc/passwd",
        "zarivo.app/client/desktop/update.json", "", "https://", "https:zarivo.app"}) {
    EXPECT_FALSE(is_https_url(no)) << no;
  }
}

class HttpsGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authority.write_certificate(temp / "test-ca.pem");
    options.ca_file = temp / "test-ca.pem";
    // Bodies are capped at 1 << 20 = 1048576 bytes.
    options.max_body_bytes = 1 << 20;
  }

  // block_on waits on the calling thread until the request finishes and hands back its result.
  Result<HttpsReply> get(const std::string& path) {
    return runtime.block_on(https_get(server.url(path), options));
  }

  zarivo::testing::TempDir temp;
  zarivo::testing::TestCertificateAuthority authority{"zarivo test authority"};
  zarivo::testing::TestWebServer server{&authority};
  HttpsGetOptions options;
  runtime::Runtime runtime{2};
};

// The redirect is followed and reply->url names where it ended; a 404 is a reply, not an error,
// here with an empty body.
TEST_F(HttpsGetTest, AnswersTheStatusTheFinalAddressAndTheBody) {
  server.set_file("/new/update.json", R"({"version": "0.4.0"})");
  server.set_redirect("/update.json", server.url("/new/update.json"));
  auto reply = get("/update.json");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->url, server.url("/new/update.json"));
  EXPECT_EQ(reply->body, R"({"version": "0.4.0"})");

  reply = get("/missing.json");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "");
}

// Each bad authority file fails with its path in the message, and the server saw no paths, so the
// file is read before any connection.
TEST_F(HttpsGetTest, AnUnreadableAuthorityFileFailsBeforeAnyRequest) {
  server.set_file("/update.json", R"({"version": "0.4.0"})");
  struct Case {
    const char* what;
    std::filesystem::path file;
    std::string error;
  };
  ASSERT_TRUE(files::write_file(temp / "empty.pem", ""));
  for (const Case& c : {Case{"missing", temp / "missing.pem",
                             "无法读取证书文件 " + (temp / "missing.pem").string()},
                        Case{"empty", temp / "empty.pem",
                             "证书文件中没有证书: " + (temp / "empty.pem").string()}}) {
    options.ca_file = c.file;
    auto reply = get("/update.json");
    ASSERT_FALSE(reply) << c.what;
    EXPECT_THAT(reply.error(), StartsWith(c.error)) << c.what;
  }
  EXPECT_TRUE(server.requested_paths().empty());
}

// /a and /b point at each other: the first request plus ten followed redirects make 11 requests
// before the next redirect is refused.
TEST_F(HttpsGetTest, ARedirectLoopEndsAfterTenRedirects) {
  server.set_redirect("/a", server.url("/b"));
  server.set_redirect("/b", server.url("/a"));
  auto reply = get("/a");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Maximum (10) redirects followed");
  EXPECT_EQ(server.requested_paths().size(), 11u);
}

TEST_F(HttpsGetTest, TheTimeOutCoversTheWholeExchange) {
  // The body stalls after 100 bytes, so only the limit on the whole exchange ends it. On a loaded
  // machine the handshake alone may outlast a short limit; the limit is then doubled until the
  // request reaches the server.
  server.set_stalled_file("/update.json", std::string(4096, ' '), 100);
  // Limits run 1, 2, 4, 8, 16 and 32 s; when even the 32 s attempt never reaches the server, the
  // assertion below fails the test.
  for (std::chrono::milliseconds limit = std::chrono::seconds(1);; limit *= 2) {
    options.timeout = limit;
    auto reply = get("/update.json");
    ASSERT_FALSE(reply);
    // Only once the server has seen the request does the error show that the stalled body, not the
    // handshake, ran past the limit.
    if (!server.requested_paths().empty()) {
      EXPECT_THAT(reply.error(), StartsWith("Operation timed out after "));
      break;
    }
    ASSERT_LT(limit, std::chrono::seconds(30))
        << "the request never reached the server: " << reply.error();
  }
}

}  // namespace
}  // namespace zarivo::updater
