#pragma once
// The channel commands: the service's catalogue, a feed's first items and channel description,
// and making another item of the unified list current. Each answers compact JSON text or an
// error text.

#include <cstdint>
#include <string>

#include "common/result.h"
#include "fetcher/service.h"
#include "platform/host/app_handle.h"
#include "runtime/runtime.h"
#include "state/app_state.h"

namespace zarivo {

// The catalogue groups of "<service base>/feeds/thumb.json" (no Authorization header), retried
// like a feed, their site-relative addresses joined to the base.
runtime::Task<Result<std::string>> fetch_discover_channels(AppState& state,
                                                           FetchOptions options = {});

// At most the first three items of the feed at `url` (a '/'-relative address is joined to the
// service base), as read, with their site-relative addresses joined to the base.
runtime::Task<Result<std::string>> preview_source(AppState& state, std::string url,
                                                  FetchOptions options = {});

// The channel description of the feed at `url` (addressed as for `preview_source`).
runtime::Task<Result<std::string>> get_channel_info(AppState& state, std::string url,
                                                    FetchOptions options = {});

// Makes the item at `index` current (no display is counted), shows it with `set_wallpaper` and
// tells the pages "data-updated" / "refresh". Answers null; "Index out of bounds" changes
// nothing; a failing wallpaper leaves the new index without telling the pages. Never suspends.
Result<std::string> set_current_index(host::AppHandle& app, AppState& state, uint64_t index);

}  // namespace zarivo
