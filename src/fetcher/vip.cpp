/*
 * Logs in, checks and logs out the VIP account against the service whose base address comes from a
 * copy of the live configuration. Login posts the client number and phone as JSON, checks the HTTP
 * status, then the reply's "ok" and "token". It stores the token through change_and_save, which
 * edits the live configuration under its lock and then gives save_config_file a fresh copy and the
 * app data folder. Validation sends the stored token as a bearer header and answers from the HTTP
 * status alone. Logout only clears the token and saves.
 */
#include "fetcher/vip.h"

#include <chrono>

#include "common/output.h"
#include "fetcher/service.h"
#include "model/config_file.h"
#include "model/json_reader.h"
#include "model/json_writer.h"

namespace zarivo {
namespace {

// Applies `change` to the live configuration and saves the result, serialised with every other
// save from the change to the rename.
template <class Change>
Result<> change_and_save(AppState& state, host::AppHandle& app, Change change) {
  // The lock is held only while `change` runs; what is saved is a copy taken after it, with the
  // lock released.
  return save_config_file([&]() -> Result<ConfigSave> {
    {
      auto config = state.config.lock();
      // A poisoned lock fails before `change` runs, so nothing is changed or saved.
      if (config.poisoned()) return fail(std::string(kPoisonedLockText));
      change(*config);
    }
    auto folder = app.app_data_dir();
    if (!folder) return fail(folder.error());
    auto copy = copy_live_config(state);
    if (!copy) return fail(copy.error());
    return ConfigSave{std::move(*copy), std::move(*folder)};
  });
}

int64_t unix_milliseconds() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, answered as 0.
  return ms < 0 ? 0 : ms;
}

}  // namespace

runtime::Task<Result<std::string>> vip_login(AppState& state, host::AppHandle& app,
                                             std::string client_id, std::string phone) {
  auto config = copy_live_config(state);
  if (!config) co_return fail(config.error());
  const std::string url = service_base_url(*config) + "/admin/api/user/login";

  std::string body;
  json::Writer(body)
      .begin_object()
      .key("client_id")
      .str(client_id)
      .key("device")
      .str("windows_client")
      .key("phone")
      .str(phone)
      .end_object();
  const auto client = http::build_http_client(http::kRequestTimeout);
  if (!client) co_return fail("登录请求失败: " + client.error());
  http::Headers headers;
  headers.emplace_back("Content-Type", "application/json");
  auto response = co_await client->post(url, std::move(headers), std::move(body));
  if (!response) co_return fail("登录请求失败: " + response.error());
  // Any non-success status is reported as a wrong client number or phone, whatever the body says.
  if (!response->is_success()) co_return fail("客户号或手机号错误");

  auto text = std::move(*response).text();
  if (!text) co_return fail("解析响应失败: " + text.error());
  // Parsed without exceptions: malformed text yields a discarded value instead of throwing.
  const auto reply = json::Value::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) co_return fail("解析响应失败: error decoding response body");

  // Only a JSON boolean true counts: "ok": "true" or "ok": 1 is a failure.
  const bool ok = reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean() &&
                  reply["ok"].get<bool>();
  if (!ok) {
    // The service's message becomes the error only when it is a string; otherwise a fixed text is
    // used.
    if (reply.is_object() && reply.contains("message") && reply["message"].is_string()) {
      co_return fail(reply["message"].get<std::string>());
    }
    co_return fail("登录失败");
  }
  // An empty token would store nothing usable yet report success: it counts as missing.
  if (!reply.contains("token") || !reply["token"].is_string() ||
      reply["token"].get_ref<const std::string&>().empty()) {
    co_return fail("响应中缺少 token");
  }
  const std::string token = reply["token"].get<std::string>();

  // Storing the token clears the username and password, leaving the token as the only stored
  // credential.
  auto saved = change_and_save(state, app, [&](AppConfig& live) {
    live.vip_token = token;
    live.vip_username.clear();
    live.vip_password.clear();
  });
  if (!saved) co_return fail(saved.error());
  output::out("[VIP登录] 用户 " + client_id + " 登录成功");
  std::string answer;
  // The answer is the token written as a JSON string literal, quoted and escaped.
  json::append_string(answer, token);
  co_return answer;
}

runtime::Task<Result<std::string>> validate_vip_auth(AppState& state) {
  auto config = copy_live_config(state);
  if (!config) co_return fail(config.error());
  // Without a stored token no request is made; the answer is the JSON text false.
  if (config->vip_token.empty()) co_return std::string("false");

  const std::string url =
      service_base_url(*config) + "/vip/verify.json?_=" + std::to_string(unix_milliseconds());
  output::out("[VIP验证] URL: " + url);
  const auto client = http::build_http_client(http::kRequestTimeout);
  if (!client) co_return fail("VIP 验证请求失败: " + client.error());
  auto response = co_await client->get(url, bearer_headers(url, config->vip_token));
  if (!response) {
    output::out("[VIP验证] 请求失败: " + response.error());
    co_return fail("VIP 验证请求失败: " + response.error());
  }
  output::out("[VIP验证] 响应状态: " + response->status_text());
  // The body is not read; a success status alone means the token is accepted.
  co_return std::string(response->is_success() ? "true" : "false");
}

runtime::Task<Result<std::string>> vip_logout(AppState& state, host::AppHandle& app) {
  auto saved = change_and_save(state, app, [](AppConfig& live) { live.vip_token.clear(); });
  if (!saved) co_return fail(saved.error());
  output::out("[VIP登出] 已清除 token");
  // The answer is the JSON text null.
  co_return std::string("null");
}

}  // namespace zarivo
