#pragma once
// The background downloads after a refresh: pictures, depth maps (while the depth layer is on)
// and channel icons that the items name but the cache lacks, at most five at a time, each into
// the file cache and recorded in the cache database; then the paths go into the live list, which
// is saved, the pages hear "data-updated" / "images-downloaded" and the wallpaper is set again.
// A run fetches each address once: every item that names it (the items of a channel share its
// icon) gets the one file's path. The download gate in the app's managed state (download_gate.h),
// when there is one, holds a run's steps back while it is paused.

#include <filesystem>
#include <string>

#include "cache_db/cache_db.h"
#include "common/result.h"
#include "fetcher/http_client.h"
#include "fetcher/pipeline_options.h"
#include "platform/host/app_handle.h"
#include "runtime/runtime.h"
#include "state/app_state.h"

namespace zarivo {

struct DownloadTask {
  std::string item_key;  // the item's uuid, "" without one
  std::string file_url;
  std::string kind;  // "image", "depth" or "favicon"; also the recorded file type
};

// The jobs of a list, in list order and per item image, depth, favicon.
std::vector<DownloadTask> download_tasks(const ItemList& items, bool depth_enabled);

runtime::Task<void> download_missing_files(host::AppHandle& app, AppState& state,
                                           PipelineOptions options = {});

// Sets the wallpaper for the new current item, printing a failure.
runtime::Task<void> set_wallpaper_after_refresh(AppState& state);

// One job: reuses a valid file already at today's path, else downloads it (with retries) through a
// temporary file that must hold a picture before it takes the target's name. The client's limit
// of requests in flight bounds the run's. Answers the path.
runtime::Task<Result<std::string>> download_file_to_cache(const http::HttpClient& client,
                                                          const DownloadTask& task,
                                                          const std::filesystem::path& data_folder,
                                                          DatabaseSlot& database,
                                                          const std::string& token,
                                                          const PipelineOptions& options);

}  // namespace zarivo
