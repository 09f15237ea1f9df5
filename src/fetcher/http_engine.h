#pragma once
// The HTTP client's transfer engine, for the client and its fuzz target only: one libcurl multi
// handle per runtime and idle-connection limit, driven by a thread of its own, which starts each
// transfer (at once, or in its client's lane behind the requests in flight), gives it the time
// left of its exchange, reads its header lines and body, and posts its outcome to the awaiting
// task's executor.

#include <curl/curl.h>

#include <array>
#include <asio/execution_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fetcher/http_client.h"
#include "runtime/completion.h"

namespace zarivo::http {

using Clock = std::chrono::steady_clock;

class EngineCore;

// The client's settings and its connection pool (a libcurl share object holding the connection,
// name and TLS session caches). The share is made by the transfer thread that first serves the
// client and used only there; it is freed on that thread, or directly once that thread is gone.
struct HttpClient::State {
  explicit State(HttpSettings settings) : settings(std::move(settings)) {}
  ~State();
  CURLSH* share_for(const std::shared_ptr<EngineCore>& core);

  const HttpSettings settings;
  std::mutex mutex;
  CURLSH* share = nullptr;
  bool share_made = false;
  std::weak_ptr<EngineCore> owner;
};

// One transfer of an exchange: the first request, or one that follows a redirect.
struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
  // When the whole exchange must have ended, with the client's request time-out: none until its
  // first transfer starts, then the same for every transfer that follows a redirect.
  std::optional<Clock::time_point> deadline;
};

struct Outcome {
  Result<HttpResponse> result;
  std::string redirect_url;                   // where a redirect answer points, absolute
  std::optional<Clock::time_point> deadline;  // the exchange's, for the transfer after a redirect
};

// A transfer while the engine holds it.
struct Transfer {
  Request request;
  std::shared_ptr<HttpClient::State> client;
  runtime::Completion<Outcome> completion;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  HttpResponse response;
  bool headers_complete = false;
  std::optional<std::string> body_refused;  // why the body was not read on
};

// libcurl's callbacks for a transfer's header lines and pieces of its body; `user` is the
// Transfer. A body beyond the client's limit (announced or arriving) is refused.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);

// The engine of `context`'s runtime for clients with this idle-connection limit, started by its
// first use; it stops when the runtime is destroyed.
std::shared_ptr<EngineCore> engine_for(asio::execution_context& context,
                                       std::size_t max_idle_connections);

// Runs one transfer (its request and client set) on `engine`; the awaiting task resumes on its own
// executor.
Task<Outcome> perform(std::shared_ptr<EngineCore> engine, std::unique_ptr<Transfer> transfer);

}  // namespace zarivo::http
