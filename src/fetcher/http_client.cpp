#include "fetcher/http_client.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "fetcher/url.h"
#include "runtime/completion.h"

namespace zarivo::http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string to_lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = lower(c);
  return result;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// ---- character sets ----------------------------------------------------------------------------

// windows-1252 bytes 0x80 to 0x9F; the rest of the range maps to the same code point.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr std::array<std::string_view, 6> kUtf8Labels = {
    "utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"};

constexpr std::array<std::string_view, 17> kWindows1252Labels = {
    "windows-1252", "iso-8859-1", "iso8859-1", "iso88591",    "iso_8859-1",     "iso_8859-1:1987",
    "latin1",       "l1",         "us-ascii",  "ascii",       "ansi_x3.4-1968", "cp1252",
    "x-cp1252",     "cp819",      "ibm819",    "csisolatin1", "iso-ir-100"};

constexpr std::array<std::string_view, 10> kGb18030Labels = {
    "gb18030",    "gbk",      "x-gbk",           "gb2312",    "gb_2312",
    "gb_2312-80", "csgb2312", "csiso58gb231280", "iso-ir-58", "chinese"};

template <std::size_t N>
bool is_one_of(std::string_view label, const std::array<std::string_view, N>& labels) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

std::string utf8_lossy(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  return text::to_utf8(text::to_utf16(bytes));
}

std::string windows_1252(std::string_view bytes) {
  std::string result;
  result.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    char32_t code = byte;
    if (byte >= 0x80 && byte <= 0x9F) code = kWindows1252High[byte - 0x80];
    text::append_utf8(result, code);
  }
  return result;
}

// Decodes through glibc's iconv; nullopt when it does not know `charset`.
std::optional<std::string> iconv_decode(std::string_view bytes, const std::string& charset) {
  iconv_t converter = iconv_open("UTF-8", charset.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string result;
  std::array<char, 4096> chunk;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (true) {
    char* out = chunk.data();
    std::size_t out_left = chunk.size();
    std::size_t done = iconv(converter, in_left ? &in : nullptr, &in_left, &out, &out_left);
    int error = errno;
    result.append(chunk.data(), chunk.size() - out_left);
    if (done != static_cast<std::size_t>(-1)) {
      if (in_left == 0) {
        // Flush any shift state, then stop.
        out = chunk.data();
        out_left = chunk.size();
        iconv(converter, nullptr, nullptr, &out, &out_left);
        result.append(chunk.data(), chunk.size() - out_left);
        break;
      }
      continue;
    }
    if (error == E2BIG) continue;
    // An invalid or incomplete sequence: one replacement character, then go on after the byte.
    text::append_utf8(result, U'\uFFFD');
    if (error == EINVAL || in_left <= 1) break;
    ++in;
    --in_left;
  }
  iconv_close(converter);
  return result;
}

std::string charset_of(std::string_view content_type) {
  std::size_t position = content_type.find(';');
  while (position != std::string_view::npos) {
    std::string_view rest = content_type.substr(position + 1);
    std::size_t next = rest.find(';');
    std::string_view parameter = trim(rest.substr(0, next));
    std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && iequals(trim(parameter.substr(0, equals)), "charset")) {
      std::string_view value = trim(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return to_lower(trim(value));
    }
    position = next == std::string_view::npos ? next : position + 1 + next;
  }
  return {};
}

// ---- validation --------------------------------------------------------------------------------

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Result<> check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() ||
        name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string::npos) {
      return fail("invalid header name: \"" + name + "\"");
    }
    if (has_line_break_or_nul(value)) return fail("invalid value for header " + name);
  }
  return {};
}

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
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!any) return fail("no protocol allowed");
  return {};
}

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- public helpers ----------------------------------------------------------------------------

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string status_text(int status) {
  std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " +
         std::string(phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
  std::string charset = charset_of(content_type);
  if (charset.empty() || is_one_of(charset, kUtf8Labels)) return utf8_lossy(bytes);
  if (is_one_of(charset, kWindows1252Labels)) return windows_1252(bytes);
  if (is_one_of(charset, kGb18030Labels)) charset = "GB18030";
  // iconv passes on what its own UTF-8 allows (five- and six-byte forms, for UCS-4 and for
  // UTF-8 under names of its own): checked like any other text.
  if (auto decoded = iconv_decode(bytes, charset)) return utf8_lossy(*decoded);
  return utf8_lossy(bytes);
}

namespace {

// Whether `decode_text` would answer `bytes` unchanged.
bool decodes_to_itself(std::string_view bytes, std::string_view content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return false;
  const std::string charset = charset_of(content_type);
  const bool utf8 = charset.empty() || is_one_of(charset, kUtf8Labels);
  return utf8 && text::is_valid_utf8(bytes);
}

}  // namespace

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

// ---- the transfer engine -----------------------------------------------------------------------

namespace {

class EngineCore;

}  // namespace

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

namespace {

using Clock = std::chrono::steady_clock;

struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds timeout{0};  // the whole exchange, from its first start; zero: none
  // When the exchange must have ended: set when its first transfer starts, and carried over to
  // the transfers that follow its redirects.
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds timeout_left{0};  // what remained of it when this transfer started
};

struct Outcome {
  Result<HttpResponse> result;
  std::string redirect_url;  // where a redirect answer points, absolute
  std::optional<Clock::time_point> deadline;
};

std::string timed_out_text(std::chrono::milliseconds timeout) {
  return "Operation timed out after " + std::to_string(timeout.count()) + " milliseconds";
}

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

std::string describe(CURLcode code, const std::array<char, CURL_ERROR_SIZE>& buffer) {
  std::string detail(buffer.data(), strnlen(buffer.data(), buffer.size()));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return detail.empty() ? std::string(curl_easy_strerror(code)) : detail;
}

// One libcurl multi handle and the thread that drives it with curl_multi_poll. Every libcurl call
// on its easy handles and share objects happens on that thread.
class EngineCore : public std::enable_shared_from_this<EngineCore> {
 public:
  explicit EngineCore(std::size_t max_idle_connections) {
    ensure_curl_initialised();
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
    if (multi_ != nullptr) thread_ = std::thread([this] { run(); });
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
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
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

  void begin(std::unique_ptr<Transfer> transfer) {
    Request& request = transfer->request;
    if (request.timeout.count() > 0) {
      const auto now = Clock::now();
      if (!request.deadline) request.deadline = now + request.timeout;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - now);
      if (left.count() <= 0) {
        end(std::move(transfer), Outcome{fail(timed_out_text(request.timeout)), {}, {}});
        return;
      }
      request.timeout_left = left;
    }
    Result<> prepared = prepare(*transfer);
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

  Result<> prepare(Transfer& transfer) {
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
    if (request.connect_timeout.count() > 0) {
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    }
    if (request.timeout.count() > 0) {
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_left.count()));
    }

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

Task<Outcome> perform(std::shared_ptr<EngineCore> core, std::unique_ptr<Transfer> transfer) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [&](auto handler) {
        transfer->completion = runtime::Completion<Outcome>(std::move(handler));
        core->submit(std::move(transfer));
      },
      asio::use_awaitable);
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

}  // namespace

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

// ---- the client --------------------------------------------------------------------------------

HttpClient::HttpClient() : state_(std::make_shared<State>(HttpSettings{})) {
  ensure_curl_initialised();
}

Result<HttpClient> HttpClient::create(HttpSettings settings) {
  if (has_line_break_or_nul(settings.user_agent)) return fail("invalid user agent");
  if (settings.connect_timeout.count() < 0 || settings.request_timeout.count() < 0) {
    return fail("negative time-out");
  }
  if (settings.max_body_bytes == 0) return fail("no response body allowed");
  if (auto protocols = check_protocols(settings.allowed_protocols); !protocols) {
    return fail(protocols.error());
  }
  ensure_curl_initialised();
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

Task<void> HttpClient::ready() const {
  auto& context = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  (void)asio::use_service<EngineService>(context).core(state_->settings.max_idle_connections);
}

Task<Result<HttpResponse>> HttpClient::send(std::string method, std::string url, Headers headers,
                                            std::string body) const {
  std::shared_ptr<State> state = state_;
  if (auto checked = check_headers(headers); !checked) co_return fail(checked.error());
  auto origin = url::origin_of(url);
  if (!origin) co_return fail(origin.error());

  auto& context = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  std::shared_ptr<EngineCore> core =
      asio::use_service<EngineService>(context).core(state->settings.max_idle_connections);

  // The time-out covers the whole exchange, redirects included, from its first start.
  std::optional<Clock::time_point> deadline;
  for (int redirects = 0;; ++redirects) {
    auto transfer = std::make_unique<Transfer>();
    transfer->client = state;
    transfer->request = Request{method,
                                url,
                                headers,
                                body,
                                state->settings.connect_timeout,
                                state->settings.request_timeout,
                                deadline};

    Outcome outcome = co_await perform(core, std::move(transfer));
    deadline = outcome.deadline;
    if (!outcome.result) co_return std::move(outcome.result);
    HttpResponse& response = *outcome.result;
    if (!is_followed_redirect(response.status) || outcome.redirect_url.empty()) {
      co_return std::move(outcome.result);
    }
    if (redirects == kMaxRedirects) {
      co_return fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    }

    auto next = url::origin_of(outcome.redirect_url);
    if (!next) co_return fail(next.error());
    if (!(*next == *origin)) {
      // Credentials never travel to another origin.
      std::erase_if(headers, [](const auto& header) {
        return iequals(header.first, "Authorization") || iequals(header.first, "Cookie") ||
               iequals(header.first, "Proxy-Authorization");
      });
    }
    if (response.status == 303 ||
        ((response.status == 301 || response.status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
      std::erase_if(headers, [](const auto& header) {
        return iequals(header.first, "Content-Type") || iequals(header.first, "Content-Length");
      });
    }
    url = std::move(outcome.redirect_url);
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
  std::thread([] { ensure_curl_initialised(); }).detach();
}

HttpClient build_http_client(std::chrono::milliseconds request_timeout,
                             std::chrono::milliseconds connect_timeout, std::size_t max_body_bytes,
                             std::size_t max_requests_in_flight) {
  auto client = HttpClient::create(service_http_settings(request_timeout, connect_timeout,
                                                         max_body_bytes, max_requests_in_flight));
  return client ? std::move(*client) : HttpClient();
}

}  // namespace zarivo::http
