#pragma once
// The HTTP client of the native core, on libcurl's multi interface. Requests are awaited from
// tasks of the runtime and never block a worker thread: a transfer thread per runtime drives
// libcurl and resumes the awaiting task on its own executor when the transfer ends.
//
// Failures come in two stages: `get`/`post` fail when no answer arrived (the request could not be
// sent, the connection or name look-up failed, a time-out ran out before the headers, the scheme
// is not allowed); once the status and headers arrived, the answer is returned and a failure while
// the body was read shows in `HttpResponse::bytes()` / `text()`.
//
// Only http and https are spoken, also after redirects. Redirects (at most 10) are followed by the
// client itself so that the Authorization, Cookie and Proxy-Authorization headers are dropped when
// a redirect leads to another origin (scheme, host or port).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "fetcher/status_phrases.h"
#include "fetcher/text_decoding.h"
#include "runtime/runtime.h"

namespace zarivo::http {

using runtime::Task;

// Header fields in the order sent or received; names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the header `name` (case-insensitive), if present.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct HttpResponse {
  int status = 0;
  std::string reason;  // the reason phrase as the server sent it (HTTP/2 sends none)
  Headers headers;
  std::string url;   // the address that answered, after redirects
  std::string body;  // what arrived of the body (possibly partial when body_error is set)
  std::optional<std::string> body_error;  // the body could not be read completely

  bool is_success() const { return status >= 200 && status <= 299; }
  std::string status_text() const { return http::status_text(status); }
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  // The whole body as bytes, or the description of the failure while reading it (also a body
  // refused for its size). On a response that is no longer needed, `std::move(r).bytes()` and
  // `std::move(r).text()` hand the body over instead of copying it.
  Result<std::string> bytes() const&;
  Result<std::string> bytes() &&;
  // The whole body decoded by the charset of its Content-Type (UTF-8 by default), or the
  // description of the failure while reading it.
  Result<std::string> text() const&;
  Result<std::string> text() &&;
};

// Body limits: documents (feeds, the catalogue, replies, pages) are a few hundred kilobytes, a
// picture or depth map a few megabytes; both limits leave room for far larger ones.
inline constexpr std::size_t kMaxDocumentBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxPictureBytes = 64 * 1024 * 1024;

struct HttpSettings {
  std::string user_agent;  // empty: no User-Agent header
  // Zero means none (libcurl's own default for connecting).
  std::chrono::milliseconds connect_timeout{0};
  // The whole exchange, redirects and body included. Zero means none.
  std::chrono::milliseconds request_timeout{0};
  // Idle connections the client keeps open for reuse after its transfers; zero: libcurl's default.
  // The limit counts the client's whole pool, which in this program's use serves one host.
  std::size_t max_idle_connections = 0;
  // Comma-separated schemes the client may speak, also after redirects: a subset of "http,https".
  std::string allowed_protocols = "http,https";
  // The largest body kept: a longer one (announced by Content-Length or found while it arrives)
  // is not read on, and the answer carries a body error that says so.
  std::size_t max_body_bytes = kMaxDocumentBytes;
  // Requests of the client (and its copies) in flight at once; the others wait in the order they
  // were made, and the next starts on the transfer thread as soon as one ends. A request's
  // time-out runs from its start. Zero: no limit.
  std::size_t max_requests_in_flight = 0;
};

class HttpClient {
 public:
  // Fails when a setting cannot be applied (a user agent with a line break or NUL, a negative
  // time-out, no room for a body, a protocol other than http or https) or libcurl cannot be set
  // up.
  static Result<HttpClient> create(HttpSettings settings);

  const HttpSettings& settings() const;

  // Copies share the connection pool; a client (and its copies) is used from one runtime.
  Task<Result<HttpResponse>> get(std::string url, Headers headers = {}) const;
  Task<Result<HttpResponse>> post(std::string url, Headers headers, std::string body) const;

  // Starts on the calling task's runtime the engine that drives this client's transfers (a thread
  // of its own), which the first request does otherwise, so that it can start at once.
  Task<void> ready() const;

  struct State;

 private:
  explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Task<Result<HttpResponse>> send(std::string method, std::string url, Headers headers,
                                  std::string body) const;

  std::shared_ptr<State> state_;
};

// The settings every request of the native core uses.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kDownloadRequestTimeout{60};
inline constexpr std::size_t kMaxIdleConnections = 5;

HttpSettings service_http_settings(std::chrono::milliseconds request_timeout,
                                   std::chrono::milliseconds connect_timeout = kConnectTimeout,
                                   std::size_t max_body_bytes = kMaxDocumentBytes,
                                   std::size_t max_requests_in_flight = 0);

// A client with `service_http_settings`, or why it cannot be made (never one without the limits
// and time-outs asked for).
Result<HttpClient> build_http_client(std::chrono::milliseconds request_timeout,
                                     std::chrono::milliseconds connect_timeout = kConnectTimeout,
                                     std::size_t max_body_bytes = kMaxDocumentBytes,
                                     std::size_t max_requests_in_flight = 0);

// Sets libcurl up (OpenSSL's set-up among it, some milliseconds) on a thread of its own, for a
// process that calls it first thing; a request made meanwhile waits for it to end. The thread is
// detached: a process that calls this ends without running exit handlers (std::_Exit), so none
// of OpenSSL's runs while the set-up does.
void set_up_in_background();

}  // namespace zarivo::http
