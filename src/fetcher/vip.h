#pragma once
// The VIP account: log in with a brokerage client number and the phone number registered with it,
// check the stored token with the service, log out. Each answers compact JSON text or an error.

#include <string>

#include "common/result.h"
#include "platform/host/app_handle.h"
#include "runtime/runtime.h"
#include "state/app_state.h"

namespace zarivo {

// The new token (a JSON string); stores it and saves "config.json".
runtime::Task<Result<std::string>> vip_login(AppState& state, host::AppHandle& app,
                                             std::string client_id, std::string phone);

// true or false: whether the service accepts the stored token (false without a request when
// none is stored).
runtime::Task<Result<std::string>> validate_vip_auth(AppState& state);

// null; clears the token and saves "config.json".
runtime::Task<Result<std::string>> vip_logout(AppState& state, host::AppHandle& app);

}  // namespace zarivo
