/*
 * Tests the HTTP layer with gtest: the status phrase and charset decoding helpers, the checks
 * HttpClient::create makes on its settings, and how requests behave against a local picture
 * service that the fixture runs and scripts by path. Most tests build a client and give the
 * service a document, script, delay or redirect. They then request through the fixture's get or
 * run helpers and compare the answer with the requests the service logged. Tests of concurrency
 * spawn coroutine tasks on a runtime and poll with eventually until shared counters show every
 * task has ended. A death test runs in a fresh process so that libcurl set-up starts from nothing
 * there, and the last test reads /proc/self/task to find the engine's thread and the time-out of
 * the poll it sleeps in.
 */
#include "fetcher/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "fetcher/curl_setup.h"
#include "fetcher/service.h"
#include "fetcher/service_fixture.h"
#include "runtime/eventually.h"
#include "support/death_test.h"

namespace zarivo::http {
namespace {

using namespace std::chrono_literals;
using picture_service::Answer;
using ::testing::HasSubstr;

using testing::eventually;
using testing::kPatience;

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The value-initialized sockaddr_in leaves sin_port at zero, so bind asks the kernel for a free
  // ephemeral port and getsockname reads back which one. The socket is closed without ever
  // listening, so a connection to that port is refused rather than answered.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Known codes get the standard reason phrase after the number. Any code without one, even inside a
// known class such as 299 or 599, gets the fixed unknown marker.
TEST(StatusText, StandardPhraseOrUnknown) {
  struct Case {
    int status;
    const char* text;
  };
  for (const Case& c :
       {Case{200, "200 OK"}, Case{304, "304 Not Modified"}, Case{401, "401 Unauthorized"},
        Case{404, "404 Not Found"}, Case{418, "418 I'm a teapot"},
        Case{503, "503 Service Unavailable"}, Case{299, "299 <unknown status code>"},
        Case{599, "599 <unknown status code>"}}) {
    EXPECT_EQ(status_text(c.status), c.text);
  }
}

// Each case gives raw bytes and a Content-Type header, and decode_text must return UTF-8. Charset
// names match in any case, with or without quotes or a space after the semicolon. A missing
// charset and one the decoder does not know both leave UTF-8 bytes as they are.
TEST(DecodeText, ByTheCharsetOfTheContentType) {
  struct Case {
    std::string bytes;
    std::string content_type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},  // UTF-8 by default
      {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain;charset=\"latin1\"", "caf\xC3\xA9"},
      {"\x80 5", "text/plain; charset=us-ascii", "\xE2\x82\xAC 5"},  // windows-1252
      {"\xD6\xD0\xCE\xC4", "text/html; charset=GBK", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"\xD6\xD0\xCE\xC4", "text/html; charset=gb2312", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"\x81\x30\x81\x30", "text/html; charset=gb18030", "\xC2\x80"},  // four-byte form
      {"a\xFF"
       "b",
       "text/plain; charset=utf-8",
       "a\xEF\xBF\xBD"
       "b"},                                         // invalid: U+FFFD
      {"\xEF\xBB\xBF{}", "application/json", "{}"},  // BOM dropped
      {"caf\xC3\xA9", "text/plain; charset=no-such-charset", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    // The content type is printed on failure because several cases share the same bytes.
    EXPECT_EQ(decode_text(c.bytes, c.content_type), c.text) << c.content_type;
  }
}

// Every name `iconv -l` prints, without its trailing slashes.
std::vector<std::string> iconv_charsets() {
  std::vector<std::string> names;
  FILE* list = ::popen("iconv -l", "r");
  // If popen fails the list stays empty, and the caller's check for more than a hundred names then
  // fails rather than silently testing no charsets.
  if (!list) return names;
  char line[256];
  while (std::fgets(line, sizeof line, list)) {
    std::string name(line);
    // fgets keeps the line's newline. The loop strips trailing newlines, slashes and commas so
    // that each name can go into a charset= parameter as it stands.
    while (!name.empty() && (name.back() == '\n' || name.back() == '/' || name.back() == ','))
      name.pop_back();
    if (!name.empty()) names.push_back(name);
  }
  ::pclose(list);
  return names;
}

// Each case names a charset iconv accepts whose output, taken as is, would not be valid UTF-8. The
// expected text marks each undecodable byte with a run of three zero bytes, and these runs are
// turned into U+FFFD before comparing.
TEST(DecodeText, GivesValidUtf8ForCharsetsOnlyIconvKnows) {
  struct Case {
    std::string bytes;
    std::string charset;
    std::string text;
  };
  // U+FFFD in UTF-8 takes three bytes, which is why each placeholder run is three zeros long.
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      // 0x7FFFFFFF, which iconv writes as a six-byte form.
      {std::string("\0\0\x4E\x2D\x7F\xFF\xFF\xFF", 8), "UCS-4",
       "\xE4\xB8\xAD" + std::string(6 * 3, '\0')},
      {std::string("\xFF\xFF\xFF\x7F", 4), "WCHAR_T", std::string(6 * 3, '\0')},
      // A five-byte form passed on by iconv's own names for UTF-8.
      {"\xE6\x96\xB0\xF8\x88\x80\x80\x80", "iso-ir-193", "\xE6\x96\xB0" + std::string(5 * 3, '\0')},
      {"\xE9\x97\xBB\xFC\x84\x80\x80\x80\x80", "UTF8\x01",
       "\xE9\x97\xBB" + std::string(6 * 3, '\0')},
  };
  // Each case is taken by value so that its expected text can be rewritten in place.
  for (Case c : cases) {
    // Each byte of a form that does not decode is one replacement character.
    for (size_t at = c.text.find('\0'); at != std::string::npos; at = c.text.find('\0', at + 3))
      c.text.replace(at, 3, replacement);
    const std::string text = decode_text(c.bytes, "text/plain; charset=" + c.charset);
    // Validity is checked before equality, so a failure shows whether the output is broken UTF-8
    // or just different text.
    EXPECT_TRUE(text::is_valid_utf8(text)) << c.charset;
    EXPECT_EQ(text, c.text) << c.charset;
  }
}

// Runs decode_text over every charset the local iconv lists, with four inputs made of bytes and
// sequences that many decoders reject. It requires only that each result is valid UTF-8, not any
// particular text.
TEST(DecodeText, GivesValidUtf8WhateverTheCharset) {
  const auto charsets = iconv_charsets();
  // Fewer than a hundred names means iconv -l did not run or printed little, which would let the
  // loop below pass while checking almost nothing.
  ASSERT_GT(charsets.size(), 100u) << "iconv -l lists the charsets";
  std::string every_byte;
  // All 256 byte values in order, so every single-byte value is tried in each charset.
  for (int byte = 0; byte < 256; ++byte) every_byte.push_back(static_cast<char>(byte));
  const std::vector<std::string> inputs = {
      every_byte, std::string("\x7F\xFF\xFF\xFF\xFF\xFF\xFF\x7F\0\0\xD8\0\0\xD8\0\0", 16),
      "\xF8\x88\x80\x80\x80\xFC\x84\x80\x80\x80\x80\xED\xA0\x80\xC0\x80",
      "\x1B$B\x30\x21\x1B(B+2AA-~{\x30\x21~}",  // shift sequences
  };
  for (const auto& charset : charsets) {
    for (const auto& input : inputs) {
      const std::string type = "text/plain; charset=" + charset;
      // ASSERT stops at the first charset whose output is not valid UTF-8 and names it, instead of
      // repeating failures for later ones.
      ASSERT_TRUE(text::is_valid_utf8(decode_text(input, type))) << charset;
    }
  }
}

// Settings the client cannot carry out must make create fail, not give a client that ignores them.
// These are a user agent with a line break, a negative time-out, a protocol list with file or with
// nothing in it, and a body limit of zero.
TEST(HttpClientSettings, CreateRefusesSettingsItCannotApply) {
  HttpSettings line_break = service_http_settings(1s);
  line_break.user_agent = "agent\r\nX-Injected: 1";
  HttpSettings negative = service_http_settings(-1s);
  HttpSettings file_scheme = service_http_settings(1s);
  file_scheme.allowed_protocols = "http,https,file";
  HttpSettings no_scheme = service_http_settings(1s);
  no_scheme.allowed_protocols = "";
  for (const HttpSettings& settings : {line_break, negative, file_scheme, no_scheme}) {
    EXPECT_FALSE(HttpClient::create(settings));
  }
  HttpSettings no_body = service_http_settings(1s);
  no_body.max_body_bytes = 0;
  EXPECT_FALSE(HttpClient::create(no_body));
  // The untouched settings from service_http_settings are accepted, so each refusal above comes
  // from the one field changed.
  EXPECT_TRUE(HttpClient::create(service_http_settings(1s)));
}

using HttpClientTest = testing::ServiceTest;

TEST_F(HttpClientTest, TheRealSettingsAreSentOnEveryRequest) {
  HttpClient client = *build_http_client(kRequestTimeout);
  const HttpSettings& settings = client.settings();
  EXPECT_EQ(settings.user_agent, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
  EXPECT_EQ(settings.user_agent.size(), 60u);
  EXPECT_EQ(settings.connect_timeout, 10s);
  EXPECT_EQ(settings.request_timeout, 30s);
  EXPECT_EQ(settings.max_idle_connections, 5u);
  // Only the request time-out depends on the factory's argument: kDownloadRequestTimeout gives 60
  // s where kRequestTimeout gives 30 s.
  EXPECT_EQ(build_http_client(kDownloadRequestTimeout)->settings().request_timeout, 60s);

  service->set_document("/feeds/a.json", "{}");
  ASSERT_TRUE(get(client, url("/feeds/a.json")));
  auto logged = service->requests_to("/feeds/a.json");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].header("User-Agent"), std::string(kUserAgent));
}

// Run in a process of its own (the test binary again), where libcurl was never set up.
using HttpSetUpDeathTest = testing::ThreadsafeDeathTest<testing::ServiceTest>;

// The background set-up is made on its own thread, with no client or request asking for it; a
// request made at once, while it runs, waits for it and is answered.
TEST_F(HttpSetUpDeathTest, TheBackgroundSetUpIsMadeOnItsOwnAndARequestMeanwhileWaitsForIt) {
  const auto set_up_alone = [] {
    // Exit code 2 means the child already had libcurl set up, so the check would prove nothing.
    // Code 1 means the background set-up never finished within eventually's wait.
    if (curl::is_set_up()) std::_Exit(2);
    set_up_in_background();
    // std::_Exit ends the child at once, skipping destructors and atexit handlers, so only the
    // exit code carries the result.
    std::_Exit(eventually([] { return curl::is_set_up(); }) ? 0 : 1);
  };
  // The empty pattern accepts any stderr output; only the exit code is checked.
  EXPECT_EXIT(set_up_alone(), ::testing::ExitedWithCode(0), "");

  service->set_document("/feeds/a.json", R"({"a":1})");
  const auto request_meanwhile = [this] {
    // The request follows the set-up call at once, so it may start while set-up still runs and
    // must wait for it rather than fail.
    set_up_in_background();
    auto response = get(*build_http_client(kPatience), url("/feeds/a.json"));
    std::_Exit(response && response->bytes() == R"({"a":1})" ? 0 : 1);
  };
  EXPECT_EXIT(request_meanwhile(), ::testing::ExitedWithCode(0), "");
}

// A client that cannot be made is an error, never a client without the limits and time-outs
// asked for; a service request reports it as a request that could not be sent, and sends none.
TEST_F(HttpClientTest, AClientThatCannotBeMadeIsReported) {
  // A negative time-out makes the factory return an error message instead of a client.
  const auto made = build_http_client(-1s);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "negative time-out");

  service->set_document("/feeds/a.json", R"({"a":1})");
  FetchOptions options;
  // The fetch path builds its client from FetchOptions, so the same negative time-out fails there
  // too.
  options.request_timeout = -1s;
  const std::string address = url("/feeds/a.json");
  const auto fetched = run(fetch_json_with_retry(address, "", options));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "请求失败 (" + address + "): negative time-out");
  // The service log stays empty, showing that no request was sent for the failed client.
  EXPECT_TRUE(service->requests_to("/feeds/a.json").empty());
}

// Set-up ahead of the first request, in the background or on the runtime, changes nothing of it.
TEST_F(HttpClientTest, RequestsAfterASetUpAheadOfThemAreAnsweredAsAnyOther) {
  // Set-up is started twice and ready() is awaited twice. Repeats must be harmless, and the
  // following request is answered once, like any other.
  set_up_in_background();
  set_up_in_background();
  service->set_document("/feeds/a.json", R"({"a":1})");
  HttpClient client = *build_http_client(kPatience);
  run(client.ready());
  run(client.ready());
  auto response = get(client, url("/feeds/a.json"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->bytes(), R"({"a":1})");
  EXPECT_EQ(service->requests_to("/feeds/a.json").size(), 1u);
}

TEST_F(HttpClientTest, AnswerWithStatusHeadersAndBody) {
  HttpClient client = *build_http_client(kPatience);
  // The third argument is the document's ETag. The request sends a different one, so the service
  // answers 200 with the full body.
  service->set_document("/feeds/a.json", R"({"a":1})", "\"v1\"");
  auto response = get(client, url("/feeds/a.json"), {{"If-None-Match", "\"v0\""}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->reason, "OK");
  EXPECT_TRUE(response->is_success());
  // Header lookup ignores case: the names are asked for in lower and upper case.
  EXPECT_EQ(response->header("etag"), "\"v1\"");
  EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response->bytes(), R"({"a":1})");
  EXPECT_EQ(response->url, url("/feeds/a.json"));

  auto logged = service->requests_to("/feeds/a.json");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "GET");
  EXPECT_EQ(logged[0].header("If-None-Match"), "\"v0\"");
  // The client adds no Authorization header of its own.
  EXPECT_EQ(logged[0].header("Authorization"), std::nullopt);

  // Sending the current ETag gets 304, and this is still a successful result because a status is
  // an answer, not a failure.
  auto unchanged = get(client, url("/feeds/a.json"), {{"If-None-Match", "\"v1\""}});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);
  EXPECT_EQ(unchanged->status_text(), "304 Not Modified");
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotFailures) {
  HttpClient client = *build_http_client(kPatience);
  // The script answers the first two requests in order. The third finds the script used up and
  // gets 404, as the last check shows.
  service->set_script("/x", {Answer(503).with_header("X-Why", "busy"), Answer(299)});
  auto busy = get(client, url("/x"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status_text(), "503 Service Unavailable");
  // The headers of an error answer are kept and can be read like any other.
  EXPECT_EQ(busy->header("x-why"), "busy");
  auto odd = get(client, url("/x"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status_text(), "299 <unknown status code>");
  auto missing = get(client, url("/x"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status_text(), "404 Not Found");
}

TEST_F(HttpClientTest, TextIsDecodedByTheAnswersCharset) {
  HttpClient client = *build_http_client(kPatience);
  // The fourth argument is the Content-Type the service sends. bytes() gives the body untouched,
  // while text() decodes it by that charset.
  service->set_document("/gbk.txt", "\xD6\xD0\xCE\xC4", "", "text/plain; charset=GBK");
  service->set_document("/plain.txt", "caf\xC3\xA9", "", "text/plain");
  auto gbk = get(client, url("/gbk.txt"));
  ASSERT_TRUE(gbk);
  EXPECT_EQ(gbk->bytes(), "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(gbk->text(), "\xE4\xB8\xAD\xE6\x96\x87");
  auto plain = get(client, url("/plain.txt"));
  ASSERT_TRUE(plain);
  // With text/plain and no charset, the bytes are taken as UTF-8 and come back unchanged.
  EXPECT_EQ(plain->text(), "caf\xC3\xA9");
}

TEST_F(HttpClientTest, PostSendsTheBodyByteForByte) {
  HttpClient client = *build_http_client(kPatience);
  const std::string body =
      R"({"client_id":"8800123","device":"windows_client","phone":"13800000000"})";
  auto response =
      run(client.post(url("/admin/api/user/login"), {{"Content-Type", "application/json"}}, body));
  ASSERT_TRUE(response) << response.error();
  auto logged = service->requests_to("/admin/api/user/login");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "POST");
  EXPECT_EQ(logged[0].body, body);
  EXPECT_EQ(logged[0].header("Content-Type"), "application/json");
  EXPECT_EQ(logged[0].header("Expect"), std::nullopt);

  // With no headers at all, the body still goes through byte for byte.
  ASSERT_TRUE(run(client.post(url("/echo"), {}, "raw")));
  auto bare = service->requests_to("/echo");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].body, "raw");
  EXPECT_EQ(bare[0].header("Content-Type"), std::nullopt);  // no form type made up
}

TEST_F(HttpClientTest, NoAnswerFailsTheRequest) {
  HttpClient client = *build_http_client(kPatience);
  // closed_port gives a loopback port with no listener, so the connection is refused and get fails
  // with a non-empty message instead of an answer.
  auto refused = get(client, "http://127.0.0.1:" + std::to_string(closed_port()) + "/feeds/a.json");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());

  // A string that is not a URL also gives an error rather than an answer.
  auto bad_url = get(client, "not a url");
  EXPECT_FALSE(bad_url);
}

TEST_F(HttpClientTest, ABodyCutOffFailsOnlyWhenTheBodyIsRead) {
  HttpClient client = *build_http_client(kPatience);
  std::string body(1000, 'x');
  // The service breaks this 1000-byte body off after the status and headers have been sent.
  service->set_script("/cut", {Answer(200, body).breaking_body(100)});
  auto response = get(client, url("/cut"));
  ASSERT_TRUE(response) << response.error();  // the status and headers arrived
  EXPECT_EQ(response->status, 200);
  // The cut is recorded in body_error instead of failing get. bytes() and text() then both fail,
  // and bytes() fails with that same message.
  ASSERT_TRUE(response->body_error);
  EXPECT_FALSE(response->bytes());
  EXPECT_FALSE(response->text());
  EXPECT_EQ(response->bytes().error(), *response->body_error);
}

// The client's limit is set to 1000 bytes, and each case sends a different scripted answer on the
// same path.
TEST_F(HttpClientTest, BodiesBeyondTheLimitAreRefusedWithoutBeingKept) {
  HttpSettings settings = service_http_settings(kPatience);
  settings.max_body_bytes = 1000;
  auto client = HttpClient::create(settings);
  ASSERT_TRUE(client) << client.error();
  struct Case {
    const char* name;
    Answer answer;
    std::optional<std::string> error;  // none: the body arrives whole
  };
  // Exactly 1000 bytes passes and 1001 fails, with or without a Content-Length. The message gives
  // the size only when the length was announced, and a 500 page is held to the same limit.
  const Case cases[] = {
      {"announced at the limit", Answer(200, std::string(1000, 'a')), std::nullopt},
      {"announced beyond it", Answer(200, std::string(1001, 'b')),
       "the response body of 1001 bytes is larger than the limit of 1000 bytes"},
      // The length is checked before the body is sent: here the body never comes.
      {"announced, never sent", Answer(200, std::string(5000, 'c')).breaking_body(0, 10min),
       "the response body of 5000 bytes is larger than the limit of 1000 bytes"},
      {"unannounced at the limit", Answer(200, std::string(1000, 'd')).without_length(),
       std::nullopt},
      {"unannounced beyond it", Answer(200, std::string(100000, 'e')).without_length(),
       "the response body is larger than the limit of 1000 bytes"},
      {"an error page beyond it", Answer(500, std::string(2000, 'f')),
       "the response body of 2000 bytes is larger than the limit of 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the script, so every request gets only that case's answer.
    service->set_script("/big", {c.answer});
    auto response = get(*client, url("/big"));
    ASSERT_TRUE(response) << response.error();  // the status and headers are an answer
    EXPECT_EQ(response->status, c.answer.status);
    auto body = response->bytes();
    if (c.error) {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error(), *c.error);
      // Even a refused body is not kept beyond the limit: the unannounced 100000-byte body leaves
      // at most 1000 bytes stored.
      EXPECT_LE(response->body.size(), 1000u);
    } else {
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(*body, c.answer.body);
    }
  }
}

TEST_F(HttpClientTest, TheProgramsLimitsForDocumentsAndPictures) {
  // Both the program's factory and default-constructed settings use the document limit, and
  // pictures are allowed more.
  EXPECT_EQ(build_http_client(kPatience)->settings().max_body_bytes, kMaxDocumentBytes);
  EXPECT_EQ(HttpClient::create({})->settings().max_body_bytes, kMaxDocumentBytes);
  EXPECT_GE(kMaxDocumentBytes, 16u * 1024 * 1024);
  EXPECT_GT(kMaxPictureBytes, kMaxDocumentBytes);
  // An 80 MB catalogue is refused by its announced length alone.
  service->set_script("/feeds/thumb.json",
                      {Answer(200, std::string(80'000'000, ' ')).breaking_body(0, 10min)});
  // 80,000,000 bytes is past 16 MiB (16,777,216 bytes). The body does not arrive for ten minutes,
  // so a prompt answer shows the refusal came from the Content-Length header alone. The message
  // gives the limit in MiB.
  auto response = get(*build_http_client(kPatience), url("/feeds/thumb.json"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->bytes().error(),
            "the response body of 80000000 bytes is larger than the limit of 16 MiB");
}

// Calling text() or bytes() on an rvalue response moves the body out. Decoding still follows the
// answer's Content-Type after the move.
TEST_F(HttpClientTest, MovingTheBodyOutKeepsItsBytesAndDecoding) {
  service->set_document("/utf8", "新闻 标题");
  service->set_document("/latin1", "caf\xE9", {}, "text/plain; charset=iso-8859-1");
  HttpClient client = *build_http_client(kPatience);
  auto utf8 = get(client, url("/utf8"));
  ASSERT_TRUE(utf8);
  EXPECT_EQ(*std::move(*utf8).text(), "新闻 标题");
  auto latin1 = get(client, url("/latin1"));
  ASSERT_TRUE(latin1);
  EXPECT_EQ(*std::move(*latin1).text(), "café");
  auto bytes = get(client, url("/latin1"));
  ASSERT_TRUE(bytes);
  // bytes() on the moved response still gives the raw ISO-8859-1 bytes, undecoded.
  EXPECT_EQ(*std::move(*bytes).bytes(), "caf\xE9");
}

TEST_F(HttpClientTest, TimeOutBeforeTheAnswerOrWhileReadingTheBody) {
  // Short enough to run out long before the service answers; long enough for the headers of
  // "/stall" to arrive in time on a loaded machine.
  HttpClient client = *build_http_client(3s);
  // /slow answers only after ten minutes, so the client's 3 s request time-out must end the
  // request first, well within the five-minute bound checked below.
  service->set_document("/slow", "{}");
  service->set_delay("/slow", 10min);  // the service's end cuts it short
  auto started = std::chrono::steady_clock::now();
  auto slow = get(client, url("/slow"));
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5min);

  // This answer's headers arrive but its body stalls, so get succeeds and reading the body fails
  // when the same 3 s time-out runs out.
  service->set_script("/stall",
                      {Answer(200, std::string(1000, 'x')).breaking_body(100, 10min, false)});
  auto stalled = get(client, url("/stall"));
  ASSERT_TRUE(stalled) << stalled.error();
  ASSERT_FALSE(stalled->bytes());
  EXPECT_THAT(stalled->bytes().error(), HasSubstr("timed out"));
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpokenAlsoAfterRedirects) {
  HttpClient client = *build_http_client(kPatience);
  // Each address uses a scheme other than http or https and must fail without an answer.
  for (const char* address : {"file:///etc/passwd", "ftp://127.0.0.1/x", "dict://127.0.0.1/x",
                              "gopher://127.0.0.1/x", "smb://127.0.0.1/share/x"}) {
    auto response = get(client, address);
    EXPECT_FALSE(response) << address;
  }

  // A redirect to a file URL is refused too. The error names the scheme, and the service sees only
  // the first request.
  service->set_redirect("/to-file", "file:///etc/passwd");
  auto redirected = get(client, url("/to-file"));
  ASSERT_FALSE(redirected);
  EXPECT_THAT(redirected.error(), HasSubstr("file"));
  EXPECT_EQ(service->requests_to("/to-file").size(), 1u);
}

TEST_F(HttpClientTest, CredentialsNeverFollowARedirectToAnotherHost) {
  HttpClient client = *build_http_client(kPatience);
  service->set_document("/landing", "{}");
  // url with Listener::other points at the service's second listener, which counts as another
  // host. The other two redirects stay on the default listener, once with an absolute URL and once
  // with a relative one and status 307.
  service->set_redirect("/elsewhere", url("/landing", Listener::other));
  service->set_redirect("/same-absolute", url("/landing"));
  service->set_redirect("/same-relative", "/landing", 307);
  const Headers headers = {{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}, {"X-Trace", "7"}};

  auto away = get(client, url("/elsewhere"), headers);
  ASSERT_TRUE(away) << away.error();
  EXPECT_EQ(away->status, 200);
  EXPECT_EQ(away->url, url("/landing", Listener::other));
  auto arrived = service->requests_to("/landing");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].listener, Listener::other);
  // Authorization and Cookie are dropped on the way to the other host, while an ordinary header
  // such as X-Trace still goes along.
  EXPECT_EQ(arrived[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(arrived[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(arrived[0].header("X-Trace"), "7");

  for (const char* path : {"/same-absolute", "/same-relative"}) {
    // Clearing the log lets each pass of the loop see only its own request to /landing.
    service->clear_requests();
    ASSERT_TRUE(get(client, url(path), headers)) << path;
    auto kept = service->requests_to("/landing");
    ASSERT_EQ(kept.size(), 1u) << path;
    // Both same-host redirects arrive on the cdn listener with the credentials intact.
    EXPECT_EQ(kept[0].listener, Listener::cdn);
    EXPECT_EQ(kept[0].header("Authorization"), "Bearer secret") << path;
  }
}

TEST_F(HttpClientTest, RedirectedPostKeepsOrDropsItsBodyByStatus) {
  HttpClient client = *build_http_client(kPatience);
  service->set_redirect("/found", "/target", 302);
  service->set_redirect("/temporary", "/target", 307);
  struct Case {
    const char* path;
    const char* method;
    const char* body;
  };
  // A 302 turns the POST into a GET with no body at /target, while a 307 keeps the method and the
  // body.
  for (const Case& c : {Case{"/found", "GET", ""}, Case{"/temporary", "POST", "payload"}}) {
    service->clear_requests();
    ASSERT_TRUE(run(client.post(url(c.path), {{"Content-Type", "text/plain"}}, "payload")));
    auto target = service->requests_to("/target");
    ASSERT_EQ(target.size(), 1u) << c.path;
    EXPECT_EQ(target[0].method, c.method) << c.path;
    EXPECT_EQ(target[0].body, c.body) << c.path;
  }
}

TEST_F(HttpClientTest, RedirectLoopsEndAfterTenRedirects) {
  HttpClient client = *build_http_client(kPatience);
  // /loop redirects to itself without end.
  service->set_redirect("/loop", "/loop");
  auto response = get(client, url("/loop"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "Maximum (10) redirects followed");
  // The first request plus ten followed redirects makes eleven logged requests; the next redirect
  // is refused with the message above.
  EXPECT_EQ(service->requests_to("/loop").size(), 11u);
}

TEST_F(HttpClientTest, HeaderValuesCannotInjectLines) {
  HttpClient client = *build_http_client(kPatience);
  // A header value with CR LF would start a header line of its own. The request must fail before
  // anything reaches the service, so the service log stays empty.
  auto response = get(client, url("/feeds/a.json"), {{"If-None-Match", "\"v\"\r\nX-Injected: 1"}});
  EXPECT_FALSE(response);
  EXPECT_TRUE(service->requests().empty());
}

// Runs `count` GETs of `address` at once on `client`; returns the client ports the service saw.
std::set<int> concurrent_round(runtime::Runtime& runtime, picture_service::PictureService& service,
                               const HttpClient& client, const std::string& address, int count) {
  // Each task decrements remaining when it ends and counts bad results in failed. Both counters
  // outlive the tasks because the function waits below until remaining reaches zero.
  std::atomic<int> remaining = count;
  std::atomic<int> failed = 0;
  // The lambda captures nothing and takes client and address by value, so each coroutine frame
  // holds its own copies rather than references to the caller's locals.
  auto one = [](HttpClient client, std::string address, std::atomic<int>& remaining,
                std::atomic<int>& failed) -> runtime::Task<void> {
    auto response = co_await client.get(address);
    if (!response || response->status != 200) ++failed;
    --remaining;
  };
  // Clearing the log first keeps the collected ports to this round's requests.
  service.clear_requests();
  for (int i = 0; i < count; ++i) runtime.spawn(one(client, address, remaining, failed));
  EXPECT_TRUE(eventually([&] { return remaining == 0; }));
  EXPECT_EQ(failed, 0);
  std::set<int> ports;
  // Each distinct remote_port is one TCP connection the client used.
  for (const auto& request : service.requests()) ports.insert(request.remote_port);
  return ports;
}

TEST_F(HttpClientTest, AtMostFiveIdleConnectionsAreKeptForReuse) {
  HttpClient client = *build_http_client(kPatience);
  service->set_document("/file.png", "png");
  service->set_delay("/file.png", 200ms);  // keeps the eight requests of a round in flight together
  // Eight requests in flight at once need eight connections, hence eight distinct ports.
  std::set<int> first = concurrent_round(runtime, *service, client, url("/file.png"), 8);
  EXPECT_EQ(first.size(), 8u);
  std::set<int> second = concurrent_round(runtime, *service, client, url("/file.png"), 8);
  EXPECT_EQ(second.size(), 8u);
  std::size_t reused = 0;
  for (int port : second) reused += first.count(port);
  // After the first round the client keeps only kMaxIdleConnections of its eight connections. The
  // second round reuses those and opens the rest anew, so with five kept, five ports repeat and
  // three are new.
  EXPECT_EQ(reused, kMaxIdleConnections);
}

// A client with a limit keeps that many of its requests in flight and starts a waiting one as soon
// as one has been answered; each request's time-out runs from its own start, so the last ones,
// which wait longer than the time-out for their turn, still end well.
TEST_F(HttpClientTest, ALimitedClientKeepsItsRequestsInFlightAtTheLimit) {
  // Worked through: with two in flight and each answer taking 1 s, the pairs start at about 0, 1
  // and 2 s. The last pair ends at about 3 s, past the 2.5 s time-out, so it would fail if the
  // time-out ran from the spawn rather than from the request's own start.
  constexpr auto kLatency = 1000ms;
  constexpr auto kTimeout = 2500ms;  // shorter than the last pair's wait for its turn plus its own
  auto client = HttpClient::create(
      service_http_settings(kTimeout, kConnectTimeout, kMaxDocumentBytes, /*in flight*/ 2));
  ASSERT_TRUE(client) << client.error();
  for (int i = 0; i < 6; ++i) {
    const std::string path = "/picture/" + std::to_string(i) + ".png";
    service->set_document(path, "png " + std::to_string(i));
    service->set_delay(path, kLatency);
  }
  std::atomic<int> remaining = 6;
  std::mutex mutex;
  std::vector<std::string> failures;
  auto one = [](HttpClient client, std::string address, std::atomic<int>& remaining,
                std::mutex& mutex, std::vector<std::string>& failures) -> runtime::Task<void> {
    // As in concurrent_round, the task holds copies or references to objects that live until
    // remaining reaches zero. Failures are added under the mutex because several tasks may finish
    // at once.
    auto response = co_await client.get(address);
    if (!response || response->status != 200) {
      std::lock_guard lock(mutex);
      failures.push_back(address + ": " + (response ? response->status_text() : response.error()));
    }
    --remaining;
  };
  for (int i = 0; i < 6; ++i) {
    runtime.spawn(
        one(*client, url("/picture/" + std::to_string(i) + ".png"), remaining, mutex, failures));
  }
  ASSERT_TRUE(eventually([&] { return remaining == 0; }));
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 6u);
  // Sorting by arrival lets each request be compared only with those that arrived before it.
  std::sort(requests.begin(), requests.end(),
            [](const auto& a, const auto& b) { return a.received < b.received; });
  for (size_t i = 0; i < requests.size(); ++i) {
    // Requests still unanswered when this one arrived: fewer than the limit.
    size_t open = 0;
    for (size_t k = 0; k < i; ++k) {
      // An earlier request counts as open if its answer came after this one arrived. One with no
      // answered time gets this request's arrival time instead, which is not later, so it is not
      // counted.
      if (requests[k].answered.value_or(requests[i].received) > requests[i].received) ++open;
    }
    // With a limit of two, at most one other request may still be open when a new one arrives.
    EXPECT_LT(open, 2u) << "request " << i;
  }
  // Request 5 can start only after two rounds of answers, so it arrives at least 2 s after request
  // 0.
  EXPECT_GE(requests[5].received - requests[0].received, 2 * kLatency);
}

TEST_F(HttpClientTest, ASlowRequestDoesNotHoldUpTheEventLoop) {
  // This runtime has a single worker: if the pending request blocked that worker, the timer could
  // never run.
  runtime::Runtime single(1);
  HttpClient client = *build_http_client(kPatience);
  service->set_document("/slow", "{}");
  service->set_delay("/slow", 10min);  // answered only when the service stops
  std::mutex mutex;
  std::vector<std::string> order;
  auto request = [](HttpClient client, std::string address, std::mutex& mutex,
                    std::vector<std::string>& order) -> runtime::Task<void> {
    auto response = co_await client.get(address);
    std::lock_guard lock(mutex);
    order.push_back(response ? "request" : "request failed");
  };
  auto timer = [](std::mutex& mutex, std::vector<std::string>& order) -> runtime::Task<void> {
    co_await runtime::sleep_for(50ms);
    std::lock_guard lock(mutex);
    order.push_back("timer");
  };
  single.spawn(request(client, url("/slow"), mutex, order));
  // Waiting until the service has logged /slow makes sure the request is in flight before the
  // timer is spawned.
  ASSERT_TRUE(eventually([&] { return !service->requests_to("/slow").empty(); }));
  single.spawn(timer(mutex, order));
  // The timer ends on the only worker while the request is still waiting for its answer.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !order.empty();
  }));
  std::lock_guard lock(mutex);
  // Only the timer has finished, because the request is still waiting for its ten-minute answer.
  EXPECT_EQ(order, (std::vector<std::string>{"timer"}));
}

TEST_F(HttpClientTest, StoppingTheRuntimeDropsAPendingRequest) {
  service->set_document("/slow", "{}");
  service->set_delay("/slow", 10min);
  std::atomic<bool> resumed = false;
  auto started = std::chrono::steady_clock::now();
  {
    // This runtime lives only for the block, and leaving the block destroys it while the request
    // to /slow is still waiting.
    runtime::Runtime own(1);
    auto request = [](HttpClient client, std::string address,
                      std::atomic<bool>& resumed) -> runtime::Task<void> {
      co_await client.get(address);
      resumed = true;
    };
    // The request ends with the runtime, not through its 30 s time-out or the service's delay, so
    // the coroutine never gets past its co_await.
    own.spawn(request(*build_http_client(30s), url("/slow"), resumed));
    ASSERT_TRUE(eventually([&] { return !service->requests_to("/slow").empty(); }));
  }
  EXPECT_FALSE(resumed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5min);  // not the service's delay
}

// The folders under /proc/self/task of this process's threads named `name`.
std::vector<std::filesystem::path> threads_named(const std::string& name) {
  std::vector<std::filesystem::path> found;
  // Each folder under /proc/self/task is one thread of this process, and its comm file holds that
  // thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found.push_back(task.path());
  }
  return found;
}

// How long the thread of `task` is to sleep in the poll it is blocked in, from the call's own
// arguments as /proc shows them: none while it is not in a poll, -1 ms for no limit.
std::optional<std::chrono::milliseconds> poll_time_out_of(const std::filesystem::path& task) {
  // The syscall file gives the call number in decimal followed by its arguments in hex. If it
  // holds no number, or the number is neither poll nor ppoll, the result is nullopt.
  std::ifstream file(task / "syscall");
  long number = -1;
  unsigned long long arguments[3] = {};
  if (!(file >> number >> std::hex >> arguments[0] >> arguments[1] >> arguments[2]))
    return std::nullopt;
#ifdef SYS_poll
  // poll's third argument is the time-out in milliseconds. Casting to int turns an all-ones value
  // into -1, poll's value for no limit.
  if (number == SYS_poll)  // poll(fds, count, milliseconds)
    return std::chrono::milliseconds(static_cast<int>(arguments[2]));
#endif
  if (number == SYS_ppoll) {  // ppoll(fds, count, timespec*, mask): the timespec is ours to read
    // ppoll with a null timespec waits without limit, which is reported as -1 ms.
    if (arguments[2] == 0) return std::chrono::milliseconds(-1);
    const auto* limit = reinterpret_cast<const timespec*>(arguments[2]);
    // The result is seconds plus nanoseconds truncated to milliseconds, so 1 s and 500000000 ns
    // give 1500 ms.
    return std::chrono::seconds(limit->tv_sec) +
           std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::nanoseconds(limit->tv_nsec));
  }
  return std::nullopt;
}

// With no transfer the engine's thread sleeps until work comes (it woke every second before),
// and work that comes after that sleep is taken at once.
TEST_F(HttpClientTest, TheEngineThreadSleepsWhileNoTransferRuns) {
  // A first request makes sure the engine's thread exists and has run a transfer before the test
  // looks for it.
  HttpClient client = *build_http_client(kPatience);
  service->set_document("/feeds/a.json", R"({"a":1})");
  ASSERT_TRUE(get(client, url("/feeds/a.json")));
  const auto threads = threads_named("zarivo-http");
  // Exactly one thread carries the engine's name.
  ASSERT_EQ(threads.size(), 1u);
  // Once libcurl has nothing left to time, the thread's poll has no limit of a second or less.
  std::optional<std::chrono::milliseconds> time_out;
  EXPECT_TRUE(eventually([&] {
    time_out = poll_time_out_of(threads.front());
    // A negative time-out means no limit. Anything over a minute also shows the thread is no
    // longer waking every second or sooner.
    return time_out && (*time_out < 0ms || *time_out > 1min);
  })) << "the engine's thread never slept longer than "
      << (time_out ? std::to_string(time_out->count()) + " ms" : "an unknown time");
  // The second request must be answered within half of kPatience, so new work has to end the long
  // sleep at once.
  const auto started = std::chrono::steady_clock::now();
  auto response = get(client, url("/feeds/a.json"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPatience / 2);
}

}  // namespace
}  // namespace zarivo::http
