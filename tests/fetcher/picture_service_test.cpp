/*
 * Checks the fake picture service that the fetcher tests run against. It serves set documents and
 * files on three listeners, answers If-None-Match by entity tag, guards /vip paths with bearer
 * tokens, grants tokens through a login endpoint, logs each request and lets scripted answers or a
 * document source take over. Each test first shapes the service state, then sends requests through
 * the fixture's client and checks statuses, headers, bodies or the request log. Precedence, as the
 * tests show it: a script first, then the VIP rule, then a set document, then the document source,
 * else 404.
 */
#include "picture_service/picture_service.h"

#include <gtest/gtest.h>

#include "fetcher/service_fixture.h"
#include "runtime/eventually.h"

namespace zarivo::picture_service {
namespace {

using namespace std::chrono_literals;
using http::Headers;
using http::HttpClient;

class PictureServiceTest : public testing::ServiceTest {
 protected:
  // Built once per test object and shared by every helper call; dereferencing assumes the build
  // succeeded.
  HttpClient client = *http::build_http_client(testing::kPatience);

  // Yields -1 when no response came, after a non-fatal failure carrying the error text, so a
  // transport failure shows up as a status mismatch rather than aborting the test.
  int status_of(const std::string& address, Headers headers = {}) {
    auto response = get(client, address, std::move(headers));
    EXPECT_TRUE(response) << response.error();
    return response ? response->status : -1;
  }
};

TEST_F(PictureServiceTest, BothEndpointsServeTheSameFeedWithEntityTags) {
  service->set_document("/feeds/news.json", R"({"channel":{}})", "\"abc\"");
  // The three listeners need distinct ports; only cdn and direct are expected to serve the feed
  // here.
  EXPECT_NE(service->port(Listener::cdn), service->port(Listener::direct));
  EXPECT_NE(service->port(Listener::direct), service->port(Listener::other));
  for (Listener listener : {Listener::cdn, Listener::direct}) {
    auto fresh = get(client, url("/feeds/news.json", listener));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
    EXPECT_EQ(fresh->header("ETag"), "\"abc\"");
    EXPECT_EQ(fresh->bytes(), R"({"channel":{}})");
  }
  struct Case {
    const char* if_none_match;
    int status;
  };
  // The exact tag, its weak form, a list that contains it and the wildcard all get 304; only the
  // tag that does not match gets the full 200.
  for (const Case& c : {Case{"\"abc\"", 304}, Case{"W/\"abc\"", 304}, Case{"\"x\", \"abc\"", 304},
                        Case{"*", 304}, Case{"\"old\"", 200}}) {
    EXPECT_EQ(status_of(url("/feeds/news.json"), {{"If-None-Match", c.if_none_match}}), c.status)
        << c.if_none_match;
  }
  // A document without an entity tag never answers 304.
  service->set_document("/feeds/plain.json", "{}");
  // Even the wildcard gets 200, because there is no tag to match.
  EXPECT_EQ(status_of(url("/feeds/plain.json"), {{"If-None-Match", "*"}}), 200);
  EXPECT_EQ(status_of(url("/feeds/missing.json")), 404);
}

TEST_F(PictureServiceTest, VipPathsNeedAValidBearerToken) {
  service->set_document("/vip/feeds/gold.json", "{}");
  service->add_token("good");
  // A missing header, an unknown token and a known token without the "Bearer " scheme are each
  // refused with 401.
  EXPECT_EQ(status_of(url("/vip/feeds/gold.json")), 401);
  EXPECT_EQ(status_of(url("/vip/feeds/gold.json"), {{"Authorization", "Bearer bad"}}), 401);
  EXPECT_EQ(status_of(url("/vip/feeds/gold.json"), {{"Authorization", "good"}}), 401);
  EXPECT_EQ(status_of(url("/vip/feeds/gold.json"), {{"Authorization", "Bearer good"}}), 200);
  EXPECT_EQ(
      status_of(url("/vip/feeds/gold.json", Listener::direct), {{"Authorization", "Bearer good"}}),
      200);

  // The token check answers 2xx exactly while the token is valid.
  EXPECT_EQ(status_of(url("/vip/verify.json?_=1700000000000"), {{"Authorization", "Bearer good"}}),
            200);
  EXPECT_EQ(status_of(url("/vip/verify.json?_=1"), {{"Authorization", "Bearer bad"}}), 401);
  service->revoke_token("good");
  EXPECT_EQ(status_of(url("/vip/verify.json?_=2"), {{"Authorization", "Bearer good"}}), 401);
  // The log is filtered by path alone, so all three verify calls count whatever their query, and
  // the query is kept verbatim.
  auto checks = service->requests_to("/vip/verify.json");
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].query, "_=1700000000000");
}

// The account ties a client id and a phone to token tok-1; a wrong phone still gets 200 but with
// ok false, and a body that is not JSON gets 400.
TEST_F(PictureServiceTest, LoginGrantsTheAccountsToken) {
  service->add_account("8800123", "13800000000", "tok-1");
  auto login = [&](const std::string& body) {
    auto response = run(
        client.post(url("/admin/api/user/login"), {{"Content-Type", "application/json"}}, body));
    EXPECT_TRUE(response);
    // Status and body are joined by a space so that one comparison checks both; an empty string
    // marks a failed request.
    return response ? std::to_string(response->status) + " " + response->bytes().value_or("")
                    : std::string();
  };
  EXPECT_EQ(login(R"({"client_id":"8800123","device":"windows_client","phone":"13800000000"})"),
            R"(200 {"ok":true,"token":"tok-1"})");
  EXPECT_EQ(login(R"({"client_id":"8800123","device":"windows_client","phone":"1"})"),
            "200 {\"message\":\"客户号或手机号错误\",\"ok\":false}");
  EXPECT_EQ(login("not json").substr(0, 3), "400");
  // The granted token opens VIP paths.
  service->set_document("/vip/feeds/gold.json", "{}");
  EXPECT_EQ(status_of(url("/vip/feeds/gold.json"), {{"Authorization", "Bearer tok-1"}}), 200);
}

TEST_F(PictureServiceTest, ADocumentSourceAnswersPathsWithoutASetDocument) {
  service->set_document_source([](std::string_view path) -> std::optional<Document> {
    // Returning nullopt for any other path leaves it to the 404 answer.
    if (!path.starts_with("/made/") && !path.starts_with("/vip/made/")) return std::nullopt;
    return Document{"made " + std::string(path), "text/plain", "\"m1\""};
  });
  service->set_document("/made/fixed", "fixed");
  auto made = get(client, url("/made/a"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200);
  EXPECT_EQ(made->bytes(), "made /made/a");
  EXPECT_EQ(made->header("Content-Type"), "text/plain");
  EXPECT_EQ(status_of(url("/made/a"), {{"If-None-Match", "\"m1\""}}), 304);
  EXPECT_EQ(get(client, url("/made/fixed"))->bytes(), "fixed");  // a set document comes first
  EXPECT_EQ(status_of(url("/other")), 404);
  // The VIP rule still comes before the source.
  service->add_token("good");
  EXPECT_EQ(status_of(url("/vip/made/b")), 401);
  EXPECT_EQ(status_of(url("/vip/made/b"), {{"Authorization", "Bearer good"}}), 200);
  // Clearing the source makes its paths fall back to 404.
  service->set_document_source(nullptr);
  EXPECT_EQ(status_of(url("/made/a")), 404);
}

// Uses its own service and runtime instead of the fixture, because log_requests must be set before
// start; with it off, a served request leaves the log empty.
TEST(PictureServiceLog, CanBeTurnedOff) {
  PictureService::Options options;
  options.log_requests = false;
  auto started = PictureService::start(options);
  ASSERT_TRUE(started) << started.error();
  (*started)->set_document("/a.json", "{}");
  runtime::Runtime runtime{1};
  auto response =
      runtime.block_on(http::build_http_client(5s)->get((*started)->url(Listener::cdn, "/a.json")));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE((*started)->requests().empty());
}

TEST_F(PictureServiceTest, ScriptedAnswersComeFirstThenTheUsualContent) {
  service->set_document("/feeds/thumb.json", R"({"groups":[]})");
  // A script is a queue of answers per path, consumed one per request whichever listener receives
  // it; once both 503s are used up, the set document is served again.
  service->set_script("/feeds/thumb.json", {Answer(503), Answer(503)});
  EXPECT_EQ(status_of(url("/feeds/thumb.json")), 503);
  EXPECT_EQ(status_of(url("/feeds/thumb.json", Listener::direct)), 503);  // one script per path
  auto third = get(client, url("/feeds/thumb.json"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(third->bytes(), R"({"groups":[]})");

  // A script overrides the VIP rule too.
  service->set_script("/vip/feeds/x.json", {Answer(200, "scripted")});
  EXPECT_EQ(status_of(url("/vip/feeds/x.json")), 200);
  // The script held one answer; after it is used, the VIP rule applies again and the request
  // without a token gets 401.
  EXPECT_EQ(status_of(url("/vip/feeds/x.json")), 401);
}

TEST_F(PictureServiceTest, EveryRequestIsLoggedWithItsHeadersAndBody) {
  service->set_document("/feeds/a.json", "{}");
  ASSERT_TRUE(get(client, url("/feeds/a.json?x=1&y=%20", Listener::direct),
                  {{"Authorization", "Bearer t"}, {"If-None-Match", "\"e\""}}));
  ASSERT_TRUE(run(client.post(url("/upload", Listener::other), {{"Content-Type", "text/plain"}},
                              "body bytes")));
  auto log = service->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].listener, Listener::direct);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/feeds/a.json");
  EXPECT_EQ(log[0].query, "x=1&y=%20");
  EXPECT_EQ(log[0].target, "/feeds/a.json?x=1&y=%20");
  // Header lookup ignores case, since the logged Authorization header is found as "authorization".
  EXPECT_EQ(log[0].header("authorization"), "Bearer t");
  EXPECT_EQ(log[0].header("If-None-Match"), "\"e\"");
  // Only headers the client sent are logged; no server-side value such as REMOTE_ADDR is added.
  EXPECT_EQ(log[0].header("REMOTE_ADDR"), std::nullopt);
  EXPECT_GT(log[0].remote_port, 0);
  EXPECT_EQ(log[1].listener, Listener::other);
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].body, "body bytes");
  service->clear_requests();
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(PictureServiceTest, PictureFilesCarryRealSignatures) {
  struct Case {
    const char* path;
    std::string bytes;
    const char* content_type;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"/img/a.png", sample_png(4, 3), "image/png", "\x89PNG\r\n\x1A\n"},
      {"/img/a.jpg", sample_jpeg(), "image/jpeg", "\xFF\xD8\xFF"},
      {"/img/a.webp", sample_webp(), "image/webp", "RIFF"},
      {"/img/a.gif", sample_gif(), "image/gif", "GIF89a"},
  };
  for (const Case& c : cases) {
    service->set_file(c.path, c.bytes, c.content_type);
    auto response = get(client, url(c.path));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("Content-Type"), c.content_type);
    auto bytes = response->bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.bytes);
    // Twelve bytes cover each signature and the WEBP form type at offsets 8 to 11.
    EXPECT_GE(bytes->size(), 12u);
    EXPECT_TRUE(bytes->starts_with(c.signature)) << c.path;
  }
  std::string webp = sample_webp();
  // Offsets 0 to 3 hold RIFF, 4 to 7 the size field, and 8 to 11 the form type.
  EXPECT_EQ(webp.substr(8, 4), "WEBP");
  // RIFF size field: the file length less eight.
  EXPECT_EQ(static_cast<unsigned char>(webp[4]) + 8u, webp.size());
  std::string png = sample_png(4, 3);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // The 8-byte signature and the 4-byte chunk length come before IHDR; width 4 and height 3 follow
  // as big-endian 32-bit values 00 00 00 04 and 00 00 00 03.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x04\0\0\0\x03", 8));  // width, height
  // A JPEG ends with the end-of-image marker FF D9.
  EXPECT_TRUE(sample_jpeg().ends_with("\xFF\xD9"));
}

}  // namespace
}  // namespace zarivo::picture_service
