// Behind an HTTPS proxy, the proxy's reply to CONNECT is never the server's answer: when the
// tunnel is refused or breaks, every caller reports that no answer came.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fetcher/loopback_proxy.h"
#include "fetcher/service.h"
#include "fetcher/service_fixture.h"
#include "fetcher/vip.h"
#include "platform/host/headless_app.h"
#include "runtime/eventually.h"
#include "support/capture_output.h"
#include "support/platform_files.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct ProxyCase {
  const char* name;
  const char* reply;
};

const ProxyCase kProxies[] = {
    // Opens the tunnel, then closes it: the TLS handshake with the service fails.
    {"tunnel opened then closed", "HTTP/1.1 200 Connection established\r\n\r\n"},
    {"proxy wants credentials",
     "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"office\"\r\n"
     "Content-Length: 0\r\n\r\n"},
};

class ProxyTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The service's endpoints as https origins, which the proxy is asked to tunnel to.
    auto https = [&](Listener listener) {
      return "https://127.0.0.1:" + std::to_string(service->port(listener));
    };
    set_service_endpoints({https(Listener::cdn), https(Listener::direct), https(Listener::other)});
    state_.config.lock()->vip_token = "tok";
  }

  testing::CaptureOutput output_;
  testing::PlatformFiles platform_files_;
  testing::TempDir data_;
  AppState state_;
  host::HeadlessApp app_{data_.path()};
};

TEST_F(ProxyTest, AProxysReplyIsNoAnswer) {
  const std::string base = service_endpoints().cdn;
  for (const auto& proxy_case : kProxies) {
    SCOPED_TRACE(proxy_case.name);
    testing::LoopbackProxy proxy(proxy_case.reply);

    auto response = run(http::build_http_client(testing::kPatience)->get(base + "/feeds/a.json"));
    EXPECT_FALSE(response) << "answered with status " << response->status;

    auto valid = run(validate_vip_auth(state_));
    ASSERT_FALSE(valid) << "answered " << *valid;
    EXPECT_THAT(valid.error(), StartsWith("VIP 验证请求失败: "));
    EXPECT_THAT(output_.out().back(), StartsWith("[VIP验证] 请求失败: "));

    auto login = run(vip_login(state_, app_, "10086", "13800000000"));
    ASSERT_FALSE(login);
    EXPECT_THAT(login.error(), StartsWith("登录请求失败: "));

    FetchOptions options;
    options.retry = {0};
    options.request_timeout = testing::kPatience;
    auto document = run(fetch_json_with_retry(base + "/feeds/a.json", "tok", options));
    ASSERT_FALSE(document);
    EXPECT_THAT(document.error(), StartsWith("请求失败 (" + base + "/feeds/a.json): "));

    EXPECT_EQ(proxy.connects(), 4);
    EXPECT_TRUE(service->requests().empty());  // nothing reached the service
  }
}

}  // namespace
}  // namespace zarivo
