// The VIP commands against the fake picture service, a temporary data folder and the headless host.

#include "fetcher/vip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fetcher/service.h"
#include "fetcher/service_fixture.h"
#include "model/config_file.h"
#include "platform/host/headless_app.h"
#include "support/capture_output.h"
#include "support/platform_files.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using picture_service::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class VipTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    use_service_endpoints();
  }

  // Drives vip_login through the fixture's runtime on its own state and headless app, with default
  // client id and phone.
  Result<std::string> login(std::string client_id = "10086", std::string phone = "13800000000") {
    return run(vip_login(state_, app_, std::move(client_id), std::move(phone)));
  }
  // A copy taken under the lock, so checks see the in-memory config rather than the saved file.
  AppConfig live() { return *state_.config.lock(); }

  testing::PlatformFiles platform_files_;
  testing::TempDir data_;
  AppState state_;
  // Declared after data_, so the folder exists before the app is built on its path.
  host::HeadlessApp app_{data_.path()};
};

constexpr const char* kLoginPath = "/admin/api/user/login";

TEST_F(VipTest, LoginStoresTheTokenSavesAndSendsExactlyThisBody) {
  testing::CaptureOutput output;
  service->add_account(" 10086 ", "138", "tok-1");
  {
    auto config = state_.config.lock();
    config->vip_username = "old user";
    config->vip_password = "old password";
  }
  // The client id keeps its surrounding spaces everywhere: in the request body, in the account
  // match and in the log line. A successful login returns the token as a JSON string, clears the
  // stored username and password, and saves the config file.
  auto answer = login(" 10086 ", "138");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "\"tok-1\"");
  EXPECT_EQ(live().vip_token, "tok-1");
  EXPECT_EQ(live().vip_username, "");
  EXPECT_EQ(live().vip_password, "");
  EXPECT_EQ(load_config_file(data_.path())->vip_token, "tok-1");
  EXPECT_THAT(output.out(), ElementsAre("[VIP登录] 用户  10086  登录成功"));

  const auto requests = service->requests_to(kLoginPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"client_id":" 10086 ","device":"windows_client","phone":"138"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(http::kUserAgent));
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  // The default route sends the login to the cdn listener, without Authorization.
  EXPECT_EQ(requests[0].listener, Listener::cdn);
}

TEST_F(VipTest, LoginAnswers) {
  struct Case {
    const char* name;
    Answer answer;
    std::string error;
  };
  // The token must be a non-empty string and "ok" the boolean true. A string "message" becomes the
  // error, otherwise "登录失败" is used; any non-200 status becomes "客户号或手机号错误"; an HTML body gives
  // the parse error.
  const Case cases[] = {
      {"token a number", Answer(200, R"({"ok":true,"token":5})"), "响应中缺少 token"},
      {"token missing", Answer(200, R"({"ok":true})"), "响应中缺少 token"},
      {"token empty", Answer(200, R"({"ok":true,"token":""})"), "响应中缺少 token"},
      {"ok as text", Answer(200, R"({"ok":"true","message":"账户已冻结"})"), "账户已冻结"},
      {"ok as number", Answer(200, R"({"ok":1,"token":"t"})"), "登录失败"},
      {"message a number", Answer(200, R"({"ok":false,"message":5})"), "登录失败"},
      {"not an object", Answer(200, R"([true])"), "登录失败"},
      {"refused 401", Answer(401, R"({"ok":true,"token":"t"})"), "客户号或手机号错误"},
      {"server error", Answer(500, "oops"), "客户号或手机号错误"},
      {"html", Answer(200, "<html>portal</html>").with_content_type("text/html"),
       "解析响应失败: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->set_script(kLoginPath, {c.answer});
    auto answer = login();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(live().vip_token, "");
    // No failed login stores a token or writes config.json.
    EXPECT_FALSE(std::filesystem::exists(data_ / "config.json"));
  }
}

TEST_F(VipTest, LoginTransportFailureAndRoute) {
  set_service_endpoints({"http://127.0.0.1:1", service->base_url(Listener::direct), ""});
  auto answer = login();
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), StartsWith("登录请求失败: "));

  service->add_account("1", "2", "direct-token");
  // With use_vip_route on, the login goes to the direct listener instead of the unreachable cdn
  // one.
  state_.config.lock()->use_vip_route = true;
  ASSERT_TRUE(login("1", "2"));
  EXPECT_EQ(service->requests_to(kLoginPath).back().listener, Listener::direct);
}

TEST_F(VipTest, LoginSaveFailureKeepsTheTokenInMemory) {
  service->add_account("1", "2", "tok");
  // Saving fails, so login reports that error but keeps the token it already put in memory.
  app_.set_data_dir_failure("no folder");
  auto answer = login("1", "2");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "no folder");
  EXPECT_EQ(live().vip_token, "tok");
}

TEST_F(VipTest, ValidateAuth) {
  testing::CaptureOutput output;
  // Without a token no request is made and nothing is logged.
  EXPECT_EQ(*run(validate_vip_auth(state_)), "false");
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(output.out().empty());

  state_.config.lock()->vip_token = "tok";
  EXPECT_EQ(*run(validate_vip_auth(state_)), "false");  // the service does not know the token
  service->add_token("tok");
  // Each validation logs its URL line and then its status line; the unknown token got 401 and
  // "false", and the scripted 204 counts as success.
  service->set_script("/vip/verify.json", {Answer(204)});
  EXPECT_EQ(*run(validate_vip_auth(state_)), "true");
  const auto requests = service->requests_to("/vip/verify.json");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
  // Each verify address carries a "_=" query of 13 digits.
  EXPECT_THAT(requests[1].query, MatchesRegex("_=[0-9]{13}"));
  const auto lines = output.out();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], StartsWith("[VIP验证] URL: " + url("/vip/verify.json?_=")));
  EXPECT_EQ(lines[1], "[VIP验证] 响应状态: 401 Unauthorized");
  EXPECT_EQ(lines[3], "[VIP验证] 响应状态: 204 No Content");
  EXPECT_EQ(live().vip_token, "tok");

  // A transport failure returns an error and logs it, but leaves the token alone.
  set_service_endpoints({"http://127.0.0.1:1", "http://127.0.0.1:1", ""});
  auto failed = run(validate_vip_auth(state_));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("VIP 验证请求失败: "));
  EXPECT_THAT(output.out().back(), StartsWith("[VIP验证] 请求失败: "));
}

TEST_F(VipTest, LogoutClearsAndSaves) {
  testing::CaptureOutput output;
  state_.config.lock()->vip_token = "tok";
  // Logout returns "null", clears the token and saves the config even when no token was set,
  // logging each time.
  EXPECT_EQ(*run(vip_logout(state_, app_)), "null");
  EXPECT_EQ(live().vip_token, "");
  ASSERT_TRUE(std::filesystem::exists(data_ / "config.json"));
  EXPECT_EQ(*run(vip_logout(state_, app_)), "null");  // logged out already: still saves
  EXPECT_THAT(output.out(), ElementsAre("[VIP登出] 已清除 token", "[VIP登出] 已清除 token"));
}

}  // namespace
}  // namespace zarivo
