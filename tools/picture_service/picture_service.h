#pragma once
// A stand-in for the picture service: three HTTP listeners on 127.0.0.1 with ports picked at run
// time. `cdn` and `direct` stand for the content-delivery and the direct endpoint and serve the
// same content; `other` stands for an unrelated host (it serves the same content too, so a test
// can redirect there and see which headers arrive). The content is set by the caller as raw text
// per path, so the service knows nothing of the program's record types.
//
// Answering a request, in this order:
//   1. a scripted answer queued for the path (`set_script`), consumed one per request;
//   2. a redirect set for the path (`set_redirect`);
//   3. the login (POST "/admin/api/user/login") and the token check (GET "/vip/verify.json");
//   4. 401 for a path containing "/vip/" without "Authorization: Bearer <valid token>";
//   5. the document set for the path, or else the one the document source makes for it
//      (`set_document_source`): 304 when If-None-Match names its entity tag, else 200;
//   6. 404.
// The delay set for a path (`set_delay`) comes before every answer of steps 2 to 6. Paths are
// matched without the query. Every request is logged before it is answered (unless the options
// turn the log off).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zarivo::picture_service {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Listener { cdn, direct, other };

std::string_view listener_name(Listener listener);

// Breaks a body off after some bytes: pauses there, then closes the connection or sends the rest.
struct BodyBreak {
  std::size_t after_bytes = 0;
  std::chrono::milliseconds pause{0};
  bool close = true;  // the Content-Length still announces the whole body
};

// One scripted answer: `Answer(503)`, `Answer(200, body).with_header("ETag", "\"v\"")`.
struct Answer {
  Answer() = default;
  explicit Answer(int status, std::string body = {}) : status(status), body(std::move(body)) {}

  Answer& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Answer& with_content_type(std::string type) {
    content_type = std::move(type);
    return *this;
  }
  // Waits `wait` before the status line is sent.
  Answer& after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }
  Answer& breaking_body(std::size_t after_bytes, std::chrono::milliseconds pause = {},
                        bool close = true) {
    body_break = BodyBreak{after_bytes, pause, close};
    return *this;
  }
  // Sends the body in chunks without announcing its length.
  Answer& without_length() {
    chunked = true;
    return *this;
  }

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;
  std::chrono::milliseconds delay{0};
  std::optional<BodyBreak> body_break;
  bool chunked = false;
};

// What a path answers GET with: its body, content type and, when set, its entity tag (a document
// without one never answers 304).
struct Document {
  std::string body;
  std::string content_type = "application/json";
  std::string etag;
};

// Makes the document of a path on request; std::nullopt when the path has none. Called on the
// listeners' threads, possibly for several requests at once, with no lock of the service held.
using DocumentSource = std::function<std::optional<Document>(std::string_view path)>;

struct LoggedRequest {
  Listener listener = Listener::cdn;
  std::string method;
  std::string path;    // decoded, without the query
  std::string query;   // the raw query after '?', empty when none
  std::string target;  // the request target as sent
  Headers headers;     // names as sent; order by name
  std::string body;
  int remote_port = 0;                             // tells the connections apart
  std::chrono::steady_clock::time_point received;  // when the request had arrived whole
  // When its answer, body included, had been written to the connection. Unset until then.
  std::optional<std::chrono::steady_clock::time_point> answered;

  std::optional<std::string> header(std::string_view name) const;
};

class PictureService {
 public:
  struct Options {
    // How long an idle kept-alive connection stays open on the service's side.
    std::chrono::seconds keep_alive{1};
    // Connections each listener serves at once.
    std::size_t threads_per_listener = 32;
    // Whether `requests()` keeps every request; a long-running service turns it off.
    bool log_requests = true;
  };

  // Starts the three listeners.
  static Result<std::unique_ptr<PictureService>> start(Options options);
  static Result<std::unique_ptr<PictureService>> start() { return start(Options{}); }
  // Stops the listeners; pending delays end at once.
  ~PictureService();

  PictureService(const PictureService&) = delete;
  PictureService& operator=(const PictureService&) = delete;

  int port(Listener listener) const;
  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string base_url(Listener listener) const;
  // base_url followed by `path` (which begins with "/").
  std::string url(Listener listener, std::string_view path) const;

  // Content. A document answers GET with its body, content type and, when set, its entity tag.
  void set_document(std::string path, std::string body, std::string etag = {},
                    std::string content_type = "application/json");
  void set_file(std::string path, std::string bytes, std::string content_type);
  void remove_document(const std::string& path);
  // Asked for paths without a set document; replaces an earlier source (nullptr: none).
  void set_document_source(DocumentSource source);

  // Answers served for `path` one per request before anything else; afterwards the path answers
  // as usual again. Replaces an earlier script of the path.
  void set_script(std::string path, std::vector<Answer> answers);
  void set_delay(std::string path, std::chrono::milliseconds delay);
  void set_redirect(std::string path, std::string location, int status = 302);

  // Accounts of the login: the client number and phone number that obtain `token` (which becomes
  // valid). The login body is the JSON object {"client_id", "device", "phone"}.
  void add_account(std::string client_id, std::string phone, std::string token);
  // Bearer tokens that VIP paths and the token check accept.
  void add_token(std::string token);
  void revoke_token(const std::string& token);

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_to(std::string_view path) const;
  void clear_requests();

  struct Impl;

 private:
  explicit PictureService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Small pictures with real signatures and valid content.
std::string sample_png(unsigned width = 1, unsigned height = 1);  // RGB, a gradient
std::string sample_jpeg();                                        // 8x8 grey baseline JFIF
std::string sample_webp();                                        // 1x1 lossless
std::string sample_gif();                                         // 1x1 GIF89a

}  // namespace zarivo::picture_service
