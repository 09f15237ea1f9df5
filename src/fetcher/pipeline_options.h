#pragma once
// Time-outs, retries and clocks of the refresh and the background downloads. The defaults are the
// program's; tests shorten them.

#include <chrono>
#include <cstddef>
#include <functional>

#include "fetcher/http_client.h"
#include "fetcher/service.h"

namespace zarivo {

struct PipelineOptions {
  FetchOptions feed;  // the feed requests of a refresh
  std::chrono::milliseconds download_timeout = http::kDownloadRequestTimeout;
  std::chrono::milliseconds connect_timeout = http::kConnectTimeout;
  RetryPolicy download_retry = kDownloadRetries;
  std::size_t parallel_downloads = 5;
  // The wall clock that names the cache's date folders.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

}  // namespace zarivo
