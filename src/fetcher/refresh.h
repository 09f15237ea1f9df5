#pragma once
// The refresh: asks the service for every enabled source's feed (conditionally, with the stored
// entity tag), stores changed feeds in the file cache, rebuilds the unified item list from the
// cached feeds (or reloads "items.json" when nothing changed), puts it into the state, tells the
// pages, and starts the wallpaper update and the background downloads without waiting for them.

#include <string>
#include <vector>

#include "common/result.h"
#include "fetcher/pipeline_options.h"
#include "model/channel_item.h"
#include "platform/host/app_handle.h"
#include "runtime/runtime.h"
#include "state/app_state.h"

namespace zarivo {

// The tasks it starts keep using `app` and `state`, which must outlive them (they live for the
// whole process in the program).
runtime::Task<Result<ItemList>> refresh_items(host::AppHandle& app, AppState& state,
                                              bool force_rebuild, PipelineOptions options = {});

// The command: the new list as a JSON array, or the error text.
runtime::Task<Result<std::string>> refresh_items_command(host::AppHandle& app, AppState& state,
                                                         bool force_rebuild);

// Orders items (by reference, so that none is moved) by publish time, newest first (byte-wise on
// the text; none sorts as the empty text, last), keeping the order of equal keys.
void sort_items_by_publish_time(std::vector<ChannelItem*>& items);

}  // namespace zarivo
