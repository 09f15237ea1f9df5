#pragma once
// One HTTPS GET on libcurl's easy interface, run on a thread of its own so that a long download
// never holds a worker of the runtime; the awaiting task resumes on its own runtime when the
// transfer has ended. The body is handed on as it arrives, so the caller can report progress.
//
// Only https is spoken, also after redirects (followed here, at most 10), with the peer's
// certificate and host name checked. When the runtime is destroyed, running transfers are stopped
// and their threads joined before its pending tasks are destroyed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "runtime/runtime.h"

namespace zarivo::updater {

struct HttpsGetOptions {
  std::string user_agent;                        // empty: no User-Agent header
  std::chrono::milliseconds connect_timeout{0};  // zero: libcurl's default
  std::chrono::milliseconds timeout{0};  // the whole exchange, redirects included; zero: none
  std::chrono::milliseconds stall_timeout{
      0};  // fails when nothing arrived for this long; zero: none
  // Authorities (PEM) trusted beside the system's; empty: the system's only.
  std::filesystem::path ca_file;
  uint64_t max_body_bytes = 0;  // a larger body fails the transfer
};

// Both run on the transfer's thread, for the final answer only and only when its status is 2xx.
struct BodyObserver {
  // Once, before any chunk: the announced Content-Length, if any.
  std::function<void(std::optional<uint64_t> content_length)> started;
  // Each piece of the body as it arrives.
  std::function<void(size_t length)> chunk;
};

struct HttpsReply {
  int status = 0;
  std::string url;   // the address that answered, after redirects
  std::string body;  // kept only for a 2xx status
};

// Fails with "拒绝非 HTTPS 地址" for an address that is not https, "拒绝重定向到非 HTTPS 地址:
// <url>" for such a redirect, "响应大于 <n> 字节" past `max_body_bytes`, and otherwise with
// libcurl's description of the failure (connection, certificate, time-out, interrupted body).
runtime::Task<Result<HttpsReply>> https_get(std::string url, HttpsGetOptions options,
                                            BodyObserver observer = {});

// True when `url` reads as an address whose scheme is https.
bool is_https_url(const std::string& url);

}  // namespace zarivo::updater
