#include "fetcher/http_engine.h"

#include <pthread.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "fetcher/curl_setup.h"
#include "fetcher/http_syntax.h"

namespace zarivo::http {
namespace {

// The engine thread's name, as /proc and debuggers show it.
constexpr const char* kThreadName = "zarivo-http";
// The longest wait of the engine thread. libcurl shortens it to its own next time-out while
// transfers run, and new work wakes the thread (curl_multi_wakeup): with none, the thread sleeps.
constexpr int kLongestPollMilliseconds = 60 * 60 * 1000;

std::string timed_out_text(std::chrono::milliseconds timeout) {
  return "Operation timed out after " + std::to_string(timeout.count()) + " milliseconds";
}

std::string mebibytes(std::size_t bytes) {
  return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB"
                                    : std::to_string(bytes) + " bytes";
}

// Once the headers are whole: a body announced beyond the limit is refused before any of it
// arrives; one within it gets its room at once, so it is never grown and copied on the way.
bool accept_announced_length(Transfer& transfer) {
  HttpResponse& response = transfer.response;
  if (response.status == 204 || response.status == 304 || transfer.request.method == "HEAD") {
    return true;
  }
  const auto header = response.header("Content-Length");
  if (!header) return true;
  uint64_t announced = 0;
  for (const char c : *header) {
    if (c < '0' || c > '9') return true;  // not a length: libcurl judges it
    announced = announced > UINT64_MAX / 10 ? UINT64_MAX : announced * 10 + (c - '0');
  }
  const std::size_t limit = transfer.client->settings.max_body_bytes;
  if (announced > limit) {
    transfer.body_refused = "the response body of " + std::to_string(announced) +
                            " bytes is larger than the limit of " + mebibytes(limit);
    return false;
  }
  response.body.reserve(static_cast<std::size_t>(announced));
  return true;
}

std::string describe(CURLcode code, const std::array<char, CURL_ERROR_SIZE>& buffer) {
  std::string detail(buffer.data(), strnlen(buffer.data(), buffer.size()));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return detail.empty() ? std::string(curl_easy_strerror(code)) : detail;
}

}  // namespace

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string& body = transfer->response.body;
  const std::size_t limit = transfer->client->settings.max_body_bytes;
  const std::size_t length = size * count;
  if (length > limit - std::min(limit, body.size())) {
    transfer->body_refused = "the response body is larger than the limit of " + mebibytes(limit);
    return CURL_WRITEFUNC_ERROR;
  }
  body.append(data, length);
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  HttpResponse& response = transfer->response;
  std::string_view raw(data, size * count);
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer or a redirect leaves its headers behind.
    response.headers.clear();
    response.reason.clear();
    transfer->headers_complete = false;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      int status = 0;
      std::size_t digits = 0;
      while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
        status = status * 10 + (rest[digits] - '0');
        ++digits;
      }
      response.status = status;
      if (digits < rest.size()) response.reason = std::string(trim(rest.substr(digits)));
    }
  } else if (line.empty()) {
    if (response.status >= 200) {
      transfer->headers_complete = true;
      if (!accept_announced_length(*transfer)) return 0;
    }
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!response.headers.empty()) {
      response.headers.back().second += ' ';
      response.headers.back().second += trim(line);
    }
  } else {
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
    }
  }
  return raw.size();
}

// One libcurl multi handle and the thread that drives it with curl_multi_poll. Every libcurl call
// on its easy handles and share objects happens on that thread.
class EngineCore : public std::enable_shared_from_this<EngineCore> {
 public:
  // Without libcurl's set-up there is no multi handle, and every transfer fails at once.
  explicit EngineCore(std::size_t max_idle_connections) {
    if (!curl::set_up()) return;
    multi_ = curl_multi_init();
    if (multi_ != nullptr && max_idle_connections > 0) {
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(max_idle_connections));
    }
  }

  ~EngineCore() {
    shutdown();
    for (CURLSH* share : shares_to_free_) curl_share_cleanup(share);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  void start_thread() {
    if (multi_ == nullptr) return;
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), kThreadName);
      run();
    });
  }

  bool on_engine_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      if (!stopped_ && multi_ != nullptr) {
        queue_.push_back(std::move(transfer));
        curl_multi_wakeup(multi_);
        return;
      }
    }
    transfer->completion.post(Outcome{fail("the HTTP engine has stopped"), {}, {}});
  }

  // Frees a share object once no transfer uses it.
  void free_share(CURLSH* share) {
    if (on_engine_thread()) {
      curl_share_cleanup(share);
      return;
    }
    std::unique_lock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      curl_share_cleanup(share);
      return;
    }
    shares_to_free_.push_back(share);
    curl_multi_wakeup(multi_);
  }

  // Stops the thread; transfers still pending are dropped together with their awaiting tasks.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopping_ = true;
      if (multi_ != nullptr) curl_multi_wakeup(multi_);
    }
    if (thread_.joinable()) thread_.join();
    std::deque<std::unique_ptr<Transfer>> dropped;
    std::vector<CURLSH*> shares;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      dropped.swap(queue_);
      shares.swap(shares_to_free_);
    }
    for (auto& [easy, transfer] : active_) {
      release_easy(*transfer);
      dropped.push_back(std::move(transfer));
    }
    active_.clear();
    for (auto& [client, lane] : lanes_) {
      for (auto& transfer : lane.waiting) dropped.push_back(std::move(transfer));
    }
    lanes_.clear();
    for (CURLSH* share : shares) curl_share_cleanup(share);
    dropped.clear();  // destroys the handlers, and with them the suspended tasks
  }

 private:
  void run() {
    while (true) {
      std::deque<std::unique_ptr<Transfer>> incoming;
      std::vector<CURLSH*> shares;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        incoming.swap(queue_);
        shares.swap(shares_to_free_);
      }
      for (CURLSH* share : shares) curl_share_cleanup(share);
      for (auto& transfer : incoming) start(std::move(transfer));

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, kLongestPollMilliseconds, nullptr);
    }
  }

  // Starts a transfer, or queues it behind its client's requests in flight.
  void start(std::unique_ptr<Transfer> transfer) {
    const std::size_t limit = transfer->client->settings.max_requests_in_flight;
    if (limit > 0) {
      Lane& lane = lanes_[transfer->client.get()];
      if (lane.in_flight >= limit) {
        lane.waiting.push_back(std::move(transfer));
        return;
      }
      ++lane.in_flight;
    }
    begin(std::move(transfer));
  }

  // A transfer of a limited client has ended: the next one waiting starts at once.
  void leave_lane(const HttpClient::State* client) {
    auto found = lanes_.find(client);
    if (found == lanes_.end()) return;
    Lane& lane = found->second;
    --lane.in_flight;
    if (lane.waiting.empty()) {
      if (lane.in_flight == 0) lanes_.erase(found);
      return;
    }
    std::unique_ptr<Transfer> next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    ++lane.in_flight;
    begin(std::move(next));
  }

  // Posts a transfer's outcome once it has ended, freeing its place in its client's lane.
  void end(std::unique_ptr<Transfer> transfer, Outcome outcome) {
    release_easy(*transfer);
    const bool limited = transfer->client->settings.max_requests_in_flight > 0;
    const HttpClient::State* client = transfer->client.get();
    transfer->completion.post(std::move(outcome));
    if (limited) leave_lane(client);
  }

  // Sets the exchange's deadline when its first transfer starts (its time-out runs from then, not
  // from a wait in the lane), and gives this transfer what is left of it.
  void begin(std::unique_ptr<Transfer> transfer) {
    Request& request = transfer->request;
    const std::chrono::milliseconds timeout = transfer->client->settings.request_timeout;
    std::chrono::milliseconds left{0};
    if (timeout.count() > 0) {
      const auto now = Clock::now();
      if (!request.deadline) request.deadline = now + timeout;
      left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - now);
      if (left.count() <= 0) {
        end(std::move(transfer), Outcome{fail(timed_out_text(timeout)), {}, {}});
        return;
      }
    }
    Result<> prepared = prepare(*transfer, left);
    if (!prepared) {
      end(std::move(transfer), Outcome{fail(prepared.error()), {}, {}});
      return;
    }
    CURL* easy = transfer->easy;
    active_[easy] = std::move(transfer);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      auto failed = std::move(active_[easy]);
      active_.erase(easy);
      end(std::move(failed), Outcome{fail("could not start the transfer"), {}, {}});
    }
  }

  // A time left of zero: no time-out.
  Result<> prepare(Transfer& transfer, std::chrono::milliseconds time_left) {
    const Request& request = transfer.request;
    const HttpSettings& settings = transfer.client->settings;
    transfer.easy = curl_easy_init();
    CURL* easy = transfer.easy;
    if (easy == nullptr) return fail("could not create a transfer");

    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_ERRORBUFFER, transfer.error_buffer.data());
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, settings.allowed_protocols.c_str());
    set(CURLOPT_REDIR_PROTOCOLS_STR, settings.allowed_protocols.c_str());
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    // A proxy's reply to CONNECT ("200 Connection established", "407 ...") is not the server's
    // answer: its headers never reach on_header, so only the server's can complete an answer.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    if (CURLSH* share = transfer.client->share_for(shared_from_this())) set(CURLOPT_SHARE, share);
    if (!settings.user_agent.empty()) set(CURLOPT_USERAGENT, settings.user_agent.c_str());
    if (settings.connect_timeout.count() > 0) {
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    }
    if (time_left.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(time_left.count()));

    bool is_post = request.method == "POST";
    if (is_post) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    std::vector<std::string> lines;
    for (const auto& [name, value] : request.headers) {
      lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    if (is_post) {
      // No "Expect: 100-continue" round trip, and no form content type unless the caller set one.
      lines.emplace_back("Expect:");
      if (!find_header(request.headers, "Content-Type")) lines.emplace_back("Content-Type:");
    }
    for (const std::string& line : lines) {
      curl_slist* appended = curl_slist_append(transfer.header_list, line.c_str());
      if (appended == nullptr) return fail("out of memory");
      transfer.header_list = appended;
    }
    if (transfer.header_list != nullptr) set(CURLOPT_HTTPHEADER, transfer.header_list);
    if (!ok) return fail("could not configure the transfer");
    return {};
  }

  void finish(CURL* easy, CURLcode code) {
    auto found = active_.find(easy);
    if (found == active_.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    active_.erase(found);

    Outcome outcome{HttpResponse{}, {}, {}};
    // An answer is there once the server's status line and headers arrived whole; a response
    // code of 0 means no server answered (a proxy's reply to CONNECT is never counted).
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (transfer->headers_complete && status > 0) {
      transfer->response.status = static_cast<int>(status);
      char* redirect = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
        outcome.redirect_url = redirect;
      }
      if (code != CURLE_OK) {
        transfer->response.body_error = transfer->body_refused
                                            ? *transfer->body_refused
                                            : describe(code, transfer->error_buffer);
      }
      transfer->response.url = transfer->request.url;
      outcome.result = std::move(transfer->response);
    } else {
      outcome.result = fail(describe(code, transfer->error_buffer));
    }
    outcome.deadline = transfer->request.deadline;
    end(std::move(transfer), std::move(outcome));
  }

  void release_easy(Transfer& transfer) {
    if (transfer.easy != nullptr) {
      if (multi_ != nullptr) curl_multi_remove_handle(multi_, transfer.easy);
      curl_easy_cleanup(transfer.easy);
      transfer.easy = nullptr;
    }
    curl_slist_free_all(transfer.header_list);
    transfer.header_list = nullptr;
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::deque<std::unique_ptr<Transfer>> queue_;
  std::vector<CURLSH*> shares_to_free_;
  std::map<CURL*, std::unique_ptr<Transfer>> active_;  // the engine thread's own
  // The requests in flight and waiting of each client with a limit; the engine thread's own.
  struct Lane {
    std::size_t in_flight = 0;
    std::deque<std::unique_ptr<Transfer>> waiting;
  };
  std::map<const HttpClient::State*, Lane> lanes_;
};

namespace {

// One set of engines per execution context (runtime): they stop when the runtime is destroyed,
// before its pending tasks are, so no result is ever posted to a runtime that is gone.
class EngineService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit EngineService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  std::shared_ptr<EngineCore> core(std::size_t max_idle_connections) {
    std::lock_guard lock(mutex_);
    auto& core = cores_[max_idle_connections];
    if (!core) {
      core = std::make_shared<EngineCore>(max_idle_connections);
      core->start_thread();
    }
    return core;
  }

 private:
  void shutdown() override {
    std::map<std::size_t, std::shared_ptr<EngineCore>> cores;
    {
      std::lock_guard lock(mutex_);
      cores.swap(cores_);
    }
    for (auto& [limit, core] : cores) core->shutdown();
  }

  std::mutex mutex_;
  std::map<std::size_t, std::shared_ptr<EngineCore>> cores_;
};

asio::execution_context::id EngineService::id;

}  // namespace

std::shared_ptr<EngineCore> engine_for(asio::execution_context& context,
                                       std::size_t max_idle_connections) {
  return asio::use_service<EngineService>(context).core(max_idle_connections);
}

Task<Outcome> perform(std::shared_ptr<EngineCore> engine, std::unique_ptr<Transfer> transfer) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [&](auto handler) {
        transfer->completion = runtime::Completion<Outcome>(std::move(handler));
        engine->submit(std::move(transfer));
      },
      asio::use_awaitable);
}

HttpClient::State::~State() {
  if (share == nullptr) return;
  if (auto core = owner.lock()) {
    core->free_share(share);
  } else {
    curl_share_cleanup(share);
  }
}

CURLSH* HttpClient::State::share_for(const std::shared_ptr<EngineCore>& core) {
  std::lock_guard lock(mutex);
  if (!share_made) {
    share_made = true;
    owner = core;
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  // A client used from a second runtime goes without its pool there rather than share it across
  // threads.
  return owner.lock() == core ? share : nullptr;
}

}  // namespace zarivo::http
