/*
 * Sends HTTP requests through libcurl. create checks the settings and runs the global libcurl
 * set-up, then wraps the settings in a shared State that every copy of the client uses. Each send
 * checks the headers and the URL's origin, and takes the transfer engine of the calling
 * coroutine's execution context. It then runs one transfer per hop, following up to ten redirects
 * under one deadline. The response accessors answer a recorded body error before the body.
 */
#include "fetcher/http_client.h"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <thread>

#include "fetcher/curl_setup.h"
#include "fetcher/http_engine.h"
#include "fetcher/http_syntax.h"
#include "fetcher/url.h"

namespace zarivo::http {
namespace {

// The view is built with length 3 so the NUL counts; a plain literal would stop before it.
bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Result<> check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Empty names, and names with a colon, CR, LF, NUL, space or tab, are refused; length 6 again
    // keeps the NUL.
    if (name.empty() ||
        name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string::npos) {
      return fail("invalid header name: \"" + name + "\"");
    }
    if (has_line_break_or_nul(value)) return fail("invalid value for header " + name);
  }
  return {};
}

// A comma-separated, trimmed, case-blind list: "HTTP, https" passes, "http,ftp" fails at ftp,
// ",http" fails on the empty first name, and "" fails as no protocol.
Result<> check_protocols(const std::string& protocols) {
  std::string_view rest = protocols;
  bool any = false;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view name = trim(rest.substr(0, comma));
    if (!iequals(name, "http") && !iequals(name, "https")) {
      return fail("protocol not allowed: \"" + std::string(name) + "\"");
    }
    any = true;
    // With no comma left the rest empties and ends the loop, so a trailing comma, as in "http,",
    // is accepted.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!any) return fail("no protocol allowed");
  return {};
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Each accessor answers a recorded body error before the body; the && overloads move the body out
// instead of copying it.
Result<std::string> HttpResponse::bytes() const& {
  if (body_error) return fail(*body_error);
  return body;
}

Result<std::string> HttpResponse::bytes() && {
  if (body_error) return fail(*body_error);
  return std::move(body);
}

Result<std::string> HttpResponse::text() const& {
  if (body_error) return fail(*body_error);
  return decode_text(body, header("Content-Type").value_or(""));
}

Result<std::string> HttpResponse::text() && {
  if (body_error) return fail(*body_error);
  const std::string_view type = header("Content-Type").value_or("");
  if (decodes_to_itself(body, type)) return std::move(body);
  return decode_text(body, type);
}

// Every setting is checked before curl::set_up, so a bad setting fails without touching libcurl.
Result<HttpClient> HttpClient::create(HttpSettings settings) {
  if (has_line_break_or_nul(settings.user_agent)) return fail("invalid user agent");
  if (settings.connect_timeout.count() < 0 || settings.request_timeout.count() < 0) {
    return fail("negative time-out");
  }
  if (settings.max_body_bytes == 0) return fail("no response body allowed");
  if (auto protocols = check_protocols(settings.allowed_protocols); !protocols) {
    return fail(protocols.error());
  }
  if (auto set_up = curl::set_up(); !set_up) return fail(set_up.error());
  return HttpClient(std::make_shared<State>(std::move(settings)));
}

const HttpSettings& HttpClient::settings() const { return state_->settings; }

Task<Result<HttpResponse>> HttpClient::get(std::string url, Headers headers) const {
  return send("GET", std::move(url), std::move(headers), {});
}

Task<Result<HttpResponse>> HttpClient::post(std::string url, Headers headers,
                                            std::string body) const {
  return send("POST", std::move(url), std::move(headers), std::move(body));
}

// Calls engine_for for the current executor's context and drops the answer, so whatever that
// lookup does happens before the first send.
Task<void> HttpClient::ready() const {
  auto& context = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  (void)engine_for(context, state_->settings.max_idle_connections);
}

Task<Result<HttpResponse>> HttpClient::send(std::string method, std::string url, Headers headers,
                                            std::string body) const {
  // A local reference keeps the State alive across the suspensions below, and each transfer holds
  // its own.
  std::shared_ptr<State> state = state_;
  if (auto checked = check_headers(headers); !checked) co_return fail(checked.error());
  auto origin = url::origin_of(url);
  if (!origin) co_return fail(origin.error());

  auto& context = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  const std::shared_ptr<EngineCore> engine =
      engine_for(context, state->settings.max_idle_connections);

  // The time-out covers the whole exchange, redirects included: the engine sets the deadline
  // when the first transfer starts, and each transfer after a redirect gets the same one.
  std::optional<Clock::time_point> deadline;
  // redirects counts the hops followed; each pass builds a fresh Transfer from the current method,
  // URL, headers, body and deadline, which is empty on the first pass.
  for (int redirects = 0;; ++redirects) {
    auto transfer = std::make_unique<Transfer>();
    transfer->client = state;
    transfer->request = Request{method, url, headers, body, deadline};
    Outcome outcome = co_await perform(engine, std::move(transfer));
    deadline = outcome.deadline;
    if (!outcome.result) co_return std::move(outcome.result);
    HttpResponse& response = *outcome.result;
    // Other statuses, and a redirect status with no target, answer the response as it is.
    if (!is_followed_redirect(response.status) || outcome.redirect_url.empty()) {
      co_return std::move(outcome.result);
    }
    // Ten hops are followed; a redirect answered at the eleventh response fails.
    if (redirects == kMaxRedirects) {
      co_return fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    }

    auto next = url::origin_of(outcome.redirect_url);
    if (!next) co_return fail(next.error());
    // Headers are erased for good, so after a hop to a foreign origin and back they stay gone.
    if (!(*next == *origin)) {
      // Credentials never travel to another origin.
      std::erase_if(headers, [](const auto& header) {
        return iequals(header.first, "Authorization") || iequals(header.first, "Cookie") ||
               iequals(header.first, "Proxy-Authorization");
      });
    }
    // A 303 always becomes a body-less GET, while 301 and 302 do so only for POST; 307, 308 and a
    // PUT answered by 302 keep their method and body.
    if (response.status == 303 ||
        ((response.status == 301 || response.status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
      std::erase_if(headers, [](const auto& header) {
        return iequals(header.first, "Content-Type") || iequals(header.first, "Content-Length");
      });
    }
    url = std::move(outcome.redirect_url);
    // The origin moves with the URL, so each hop is compared with the one before it.
    origin = std::move(next);
  }
}

HttpSettings service_http_settings(std::chrono::milliseconds request_timeout,
                                   std::chrono::milliseconds connect_timeout,
                                   std::size_t max_body_bytes, std::size_t max_requests_in_flight) {
  HttpSettings settings;
  settings.max_body_bytes = max_body_bytes;
  settings.max_requests_in_flight = max_requests_in_flight;
  settings.user_agent = std::string(kUserAgent);
  settings.connect_timeout = connect_timeout;
  settings.request_timeout = request_timeout;
  settings.max_idle_connections = kMaxIdleConnections;
  return settings;
}

void set_up_in_background() {
  // Detached so the call returns at once; a client made meanwhile waits for this same set-up
  // through curl::set_up.
  std::thread([] { (void)curl::set_up(); }).detach();  // a failure shows at the first client
}

Result<HttpClient> build_http_client(std::chrono::milliseconds request_timeout,
                                     std::chrono::milliseconds connect_timeout,
                                     std::size_t max_body_bytes,
                                     std::size_t max_requests_in_flight) {
  return HttpClient::create(service_http_settings(request_timeout, connect_timeout, max_body_bytes,
                                                  max_requests_in_flight));
}

}  // namespace zarivo::http
