#include "picture_service/picture_service.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace zarivo::picture_service {
namespace {

// Only a POST to this exact path reaches the login; any other method on it falls through to the
// document lookup.
constexpr std::string_view kLoginPath = "/admin/api/user/login";
// This path contains "/vip/", so the token check itself needs a valid bearer token before it
// answers {"ok": true}.
constexpr std::string_view kVerifyPath = "/vip/verify.json";
// Index i of `servers` and `ports` belongs to kListeners[i], while `port()` indexes by the enum's
// value, so this order has to match the enum's.
constexpr std::array<Listener, 3> kListeners = {Listener::cdn, Listener::direct, Listener::other};

// Compares byte by byte through tolower, so only ASCII letters fold; strings of different lengths
// never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs only, from both ends.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Weak comparison of entity tags, as If-None-Match asks for.
bool if_none_match_names(std::string_view header, std::string_view etag) {
  // Drops a leading "W/" so that W/"v" and "v" compare equal, as weak comparison asks.
  auto strip_weak = [](std::string_view tag) {
    return tag.starts_with("W/") ? tag.substr(2) : tag;
  };
  // Walks the comma-separated list: for the header `"a", W/"b"` and etag `"b"`, the second
  // candidate trims to W/"b", strips to "b" and matches; an empty header matches nothing.
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view candidate = trim(header.substr(0, comma));
    if (candidate == "*" || strip_weak(candidate) == strip_weak(etag)) return true;
    // The last candidate has no comma after it, so the rest becomes empty and the loop ends.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
  }
  return false;
}

// cpp-httplib listens with a backlog of five, so a burst of more simultaneous connections loses
// SYNs and those clients retry a second later. Linux lets listen() be called again on a listening
// socket to widen its backlog; the socket is found by its bound port.
void widen_backlog(int port) {
  // Tries every descriptor below 4096; getsockname fails on closed and non-socket descriptors,
  // which are skipped.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    // Only a socket in the listening state on that port is widened; the first one found ends the
    // search, and finding none leaves the backlog as it was.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
      ::listen(fd, 256);
      return;
    }
  }
}

struct Redirect {
  std::string location;
  int status = 302;
};

}  // namespace

std::string_view listener_name(Listener listener) {
  switch (listener) {
    case Listener::cdn:
      return "cdn";
    case Listener::direct:
      return "direct";
    case Listener::other:
      return "other";
  }
  return "?";
}

// Names match case-insensitively; when a name repeats, the first in the logged order wins.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

struct PictureService::Impl {
  Options options;
  // One server, one port and later one thread per listener, in kListeners order.
  std::array<httplib::Server, 3> servers;
  std::array<int, 3> ports{};
  std::vector<std::thread> threads;

  // Guards every field below it; mutable so const readers such as `requests()` can lock it.
  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  // Set only by the destructor; `wait` checks it so delays and pauses end once the service stops.
  bool stopping = false;
  std::map<std::string, Document, std::less<>> documents;
  // Held by shared_ptr so a request that copied it keeps a live source even if
  // `set_document_source` replaces it meanwhile.
  std::shared_ptr<const DocumentSource> document_source;
  // Queues of scripted answers per path; an empty queue counts as no script.
  std::map<std::string, std::deque<Answer>, std::less<>> scripts;
  std::map<std::string, std::chrono::milliseconds, std::less<>> delays;
  std::map<std::string, Redirect, std::less<>> redirects;
  std::map<std::pair<std::string, std::string>, std::string> accounts;
  std::set<std::string, std::less<>> tokens;
  std::vector<LoggedRequest> log;
  std::vector<std::uint64_t> log_numbers;  // beside `log`, ascending
  // Numbers grow with each logged request and are never reused, not even after `clear_requests`.
  std::uint64_t next_number = 0;

  // Waits `delay` unless the service stops first.
  void wait(std::chrono::milliseconds delay) {
    // Zero or negative delays return at once without taking the lock.
    if (delay.count() <= 0) return;
    std::unique_lock lock(mutex);
    // Returns early once `stopping` is set; a spurious wakeup goes back to waiting for the
    // remaining time.
    stopping_changed.wait_for(lock, delay, [&] { return stopping; });
  }

  bool bearer_valid(const httplib::Request& request) {
    std::string authorization = request.get_header_value("Authorization");
    // The scheme is matched case-sensitively with exactly one space; the token is everything after
    // those seven characters.
    if (!authorization.starts_with("Bearer ")) return false;
    std::lock_guard lock(mutex);
    return tokens.contains(std::string_view(authorization).substr(7));
  }

  // Logs the request (unless the options keep no log: then 0); answers its number, by which
  // `answered` finds it again.
  std::uint64_t record(Listener listener, const httplib::Request& request) {
    // 0 is also the first real number when logging is on; with logging off the log stays empty, so
    // `answered(0)` finds nothing.
    if (!options.log_requests) return 0;
    LoggedRequest entry;
    entry.listener = listener;
    entry.method = request.method;
    entry.path = request.path;
    entry.target = request.target;
    // The query is taken raw from the target, while `path` is httplib's decoded path.
    if (std::size_t question = request.target.find('?'); question != std::string::npos) {
      entry.query = request.target.substr(question + 1);
    }
    for (const auto& [name, value] : request.headers) {
      // Skips the entries httplib adds for the connection's addresses, so only headers the client
      // sent are kept.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      entry.headers.emplace_back(name, value);
    }
    entry.body = request.body;
    entry.remote_port = request.remote_port;
    entry.received = std::chrono::steady_clock::now();
    // Entry and number are appended under one lock, which keeps `log_numbers` ascending and
    // aligned with `log`.
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
    log_numbers.push_back(next_number);
    return next_number++;
  }

  void answered(std::uint64_t number) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    // Searches from the newest entry, where a request that has just been answered usually sits.
    for (std::size_t i = log.size(); i-- > 0;) {
      if (log_numbers[i] == number) {
        log[i].answered = now;
        return;
      }
      if (log_numbers[i] < number) return;  // cleared meanwhile
    }
  }

  // Applies a scripted answer: its own delay first, then status and headers, then one of three
  // ways of sending the body.
  void answer_with(const Answer& answer, httplib::Response& response) {
    wait(answer.delay);
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    if (answer.chunked) {
      // The body is shared with the provider because httplib calls the provider after this
      // function has returned.
      auto body = std::make_shared<std::string>(answer.body);
      response.set_chunked_content_provider(
          answer.content_type,
          [body, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            // Sends at most 64 KiB per call: a 150 KiB body goes out as 64, 64 and 22 KiB, then
            // done; an empty body ends on the first call.
            const std::size_t piece = std::min<std::size_t>(64 * 1024, body->size() - sent);
            if (piece > 0) sink.write(body->data() + sent, piece);
            sent += piece;
            if (sent == body->size()) sink.done();
            return true;
          });
      return;
    }
    if (!answer.body_break) {
      response.set_content(answer.body, answer.content_type);
      return;
    }
    auto body = std::make_shared<std::string>(answer.body);
    // Copied by value into the provider, for the same reason as the body.
    BodyBreak cut = *answer.body_break;
    response.set_content_provider(
        body->size(), answer.content_type,
        [this, body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // Clamped, so a break at or past the end sends the whole body in the first piece.
          std::size_t first = std::min(cut.after_bytes, body->size());
          // With after_bytes 10 and a 100-byte body, the call at offset 0 writes bytes 0 to 9 and
          // the next call comes at offset 10.
          if (offset < first) {
            sink.write(body->data() + offset, first - offset);
            return true;
          }
          // The pause runs on the listener's thread and ends early when the service stops.
          wait(cut.pause);
          if (cut.close) return false;  // drops the connection mid-body
          // Sends the remaining bytes in one piece, the other 90 in the example.
          sink.write(body->data() + offset, body->size() - offset);
          return true;
        });
  }

  void json_answer(httplib::Response& response, int status, const nlohmann::json& value) {
    response.status = status;
    response.set_content(value.dump(), "application/json");
  }

  void login(const httplib::Request& request, httplib::Response& response) {
    // Parsing without exceptions yields a discarded value for bad JSON, which fails is_object and
    // answers 400.
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    // Only client_id and phone are checked; other fields such as "device" are ignored.
    if (!body.is_object() || !body.contains("client_id") || !body["client_id"].is_string() ||
        !body.contains("phone") || !body["phone"].is_string()) {
      json_answer(response, 400, {{"ok", false}, {"message", "请求格式错误"}});
      return;
    }
    std::string token;
    {
      std::lock_guard lock(mutex);
      auto found =
          accounts.find({body["client_id"].get<std::string>(), body["phone"].get<std::string>()});
      if (found != accounts.end()) token = found->second;
    }
    // The token stays empty when no account matches the pair; a wrong pair answers 200 with ok
    // false, not an error status.
    if (token.empty()) {
      json_answer(response, 200, {{"ok", false}, {"message", "客户号或手机号错误"}});
      return;
    }
    json_answer(response, 200, {{"ok", true}, {"token", token}});
  }

  void handle(Listener listener, const httplib::Request& request, httplib::Response& response) {
    // Set before `answer` so that the logger, called later on this same thread, marks the right
    // entry.
    answering = record(listener, request);
    answer(request, response);
  }

  // The number of the request this thread answers: the server's logger, which it calls once the
  // answer is written, runs on the same thread right after `handle`.
  static thread_local std::uint64_t answering;

  void answer(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;

    std::optional<Answer> scripted;
    std::optional<Redirect> redirect;
    std::optional<Document> document;
    std::chrono::milliseconds delay{0};
    std::shared_ptr<const DocumentSource> source;
    {
      std::lock_guard lock(mutex);
      // Pops one scripted answer per request; once the queue is empty the path answers as usual
      // again.
      if (auto found = scripts.find(path); found != scripts.end() && !found->second.empty()) {
        scripted = std::move(found->second.front());
        found->second.pop_front();
      }
      if (auto found = redirects.find(path); found != redirects.end()) redirect = found->second;
      if (auto found = documents.find(path); found != documents.end()) document = found->second;
      if (auto found = delays.find(path); found != delays.end()) delay = found->second;
      source = document_source;
    }
    // A scripted answer skips the path's delay and uses only its own.
    if (scripted) {
      answer_with(*scripted, response);
      return;
    }
    wait(delay);
    if (redirect) {
      response.set_redirect(redirect->location, redirect->status);
      return;
    }
    if (path == kLoginPath && request.method == "POST") {
      login(request, response);
      return;
    }
    // Matches "/vip/" anywhere in the path, not only as a prefix.
    bool vip = path.find("/vip/") != std::string::npos;
    if (vip && !bearer_valid(request)) {
      json_answer(response, 401, {{"ok", false}, {"message", "unauthorized"}});
      return;
    }
    if (path == kVerifyPath) {
      json_answer(response, 200, {{"ok", true}});
      return;
    }
    // A set document wins over the source; the source is called without the lock, possibly on
    // several threads at once.
    if (!document && source) document = (*source)(path);
    if (!document) {
      json_answer(response, 404, {{"ok", false}, {"message", "not found"}});
      return;
    }
    // Reached only for paths that have a document, so a POST to an unknown path gets 404 rather
    // than 405.
    if (request.method != "GET") {
      json_answer(response, 405, {{"ok", false}, {"message", "method not allowed"}});
      return;
    }
    // The ETag goes out with the 304 too; a document without an entity tag never answers 304.
    if (!document->etag.empty()) response.set_header("ETag", document->etag);
    if (!document->etag.empty() && request.has_header("If-None-Match") &&
        if_none_match_names(request.get_header_value("If-None-Match"), document->etag)) {
      response.status = 304;
      return;
    }
    response.status = 200;
    response.set_content(document->body, document->content_type);
  }
};

// Each listener thread keeps its own value, 0 until its first request.
thread_local std::uint64_t PictureService::Impl::answering = 0;

PictureService::PictureService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Binds all three listeners and widens each backlog first, then starts one thread per server and
// waits until all of them accept.
Result<std::unique_ptr<PictureService>> PictureService::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  Impl* self = impl.get();
  for (std::size_t i = 0; i < kListeners.size(); ++i) {
    httplib::Server& server = impl->servers[i];
    Listener listener = kListeners[i];
    // Zero threads is raised to one, and a keep-alive under one second to one second.
    std::size_t threads = std::max<std::size_t>(options.threads_per_listener, 1);
    // Gives each listener its own pool of `threads` workers, which bounds the connections it
    // serves at once.
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_keep_alive_timeout(std::max<time_t>(options.keep_alive.count(), 1));
    server.set_keep_alive_max_count(1000);
    server.set_tcp_nodelay(true);
    auto handler = [self, listener](const httplib::Request& request, httplib::Response& response) {
      self->handle(listener, request, response);
    };
    // Runs after the answer is written, on the thread that ran `handle`, so `answering` still
    // holds that request's number.
    server.set_logger([self](const httplib::Request&, const httplib::Response&) {
      self->answered(Impl::answering);
    });
    // Every path under these four methods reaches the same handler; the routing is done in
    // `answer`.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    // Lets the system pick a free loopback port; a non-positive result means binding failed.
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      return fail("picture service: cannot listen on 127.0.0.1 (" +
                  std::string(listener_name(listener)) + ")");
    }
    impl->ports[i] = port;
    // widen_backlog acts only on a socket that is already listening, and runs here before any
    // thread accepts on it.
    widen_backlog(port);
  }
  for (auto& server : impl->servers) {
    // Each thread blocks in listen_after_bind until its server is stopped.
    impl->threads.emplace_back([&server] { server.listen_after_bind(); });
  }
  // httplib's stop() does nothing to a server whose thread has not begun listening yet, which
  // would leave that thread in accept() for good; so return only once all three listen.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (auto& server : impl->servers) {
    // Polls every millisecond; the 10-second limit covers all three listeners together.
    while (!server.is_running()) {
      if (std::chrono::steady_clock::now() > give_up) {
        // On timeout every server is stopped and every thread joined before the error is returned.
        for (auto& each : impl->servers) each.stop();
        for (auto& thread : impl->threads) thread.join();
        return fail("picture service: a listener did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return std::unique_ptr<PictureService>(new PictureService(std::move(impl)));
}

// Wakes waits first so threads sleeping in delays or body pauses return, then stops the servers
// and joins their threads.
PictureService::~PictureService() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock so a waiter cannot test the predicate and then miss the notification.
    impl_->stopping = true;
  }
  impl_->stopping_changed.notify_all();
  for (auto& server : impl_->servers) server.stop();
  for (auto& thread : impl_->threads) thread.join();
}

int PictureService::port(Listener listener) const {
  return impl_->ports[static_cast<std::size_t>(listener)];
}

std::string PictureService::base_url(Listener listener) const {
  return "http://127.0.0.1:" + std::to_string(port(listener));
}

std::string PictureService::url(Listener listener, std::string_view path) const {
  return base_url(listener) + std::string(path);
}

void PictureService::set_document(std::string path, std::string body, std::string etag,
                                  std::string content_type) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier document of the path; Document's fields run body, content type, etag,
  // unlike the parameters.
  impl_->documents[std::move(path)] =
      Document{std::move(body), std::move(content_type), std::move(etag)};
}

void PictureService::set_file(std::string path, std::string bytes, std::string content_type) {
  // The entity tag is left empty, so a file never answers 304.
  set_document(std::move(path), std::move(bytes), {}, std::move(content_type));
}

void PictureService::remove_document(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->documents.erase(path);
}

void PictureService::set_document_source(DocumentSource source) {
  // An empty function is stored as nullptr, so `answer` treats it as no source.
  auto shared = source ? std::make_shared<const DocumentSource>(std::move(source)) : nullptr;
  std::lock_guard lock(impl_->mutex);
  impl_->document_source = std::move(shared);
}

void PictureService::set_script(std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mutex);
  // Replaces the whole queue; an empty vector leaves the path unscripted.
  impl_->scripts[std::move(path)] = std::deque<Answer>(std::make_move_iterator(answers.begin()),
                                                       std::make_move_iterator(answers.end()));
}

void PictureService::set_delay(std::string path, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  // Applies to each later request of the path; there is no removal, only setting another value
  // such as zero.
  impl_->delays[std::move(path)] = delay;
}

void PictureService::set_redirect(std::string path, std::string location, int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->redirects[std::move(path)] = Redirect{std::move(location), status};
}

void PictureService::add_account(std::string client_id, std::string phone, std::string token) {
  std::lock_guard lock(impl_->mutex);
  // The token becomes valid for bearer checks as well as being what the login hands out.
  impl_->tokens.insert(token);
  // Adding the same pair again gives it the new token; the old token stays in the bearer set.
  impl_->accounts[{std::move(client_id), std::move(phone)}] = std::move(token);
}

void PictureService::add_token(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->tokens.insert(std::move(token));
}

void PictureService::revoke_token(const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  // Only the bearer set changes; an account keeps handing out this token at login.
  impl_->tokens.erase(token);
}

std::vector<LoggedRequest> PictureService::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller may read it while requests keep arriving.
  return impl_->log;
}

std::vector<LoggedRequest> PictureService::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<LoggedRequest> matching;
  for (const auto& entry : impl_->log) {
    // Exact match on the decoded path, without the query.
    if (entry.path == path) matching.push_back(entry);
  }
  return matching;
}

void PictureService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Requests still being answered then get no answer time, since `answered` no longer finds them.
  impl_->log.clear();
  impl_->log_numbers.clear();
}

}  // namespace zarivo::picture_service
