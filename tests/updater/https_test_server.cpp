#include "updater/https_test_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include "common/files.h"

namespace zarivo::testing {
namespace {

// How long the server waits for a client's handshake, its request or its reading, and for the next
// request on a kept connection. On a loaded machine a client may be held up for seconds between
// its connection and its handshake; the server must not drop it first (the client then finds its
// connection gone). A test about time-outs sets the client's limits, far shorter than these.
constexpr std::chrono::seconds kPatience = std::chrono::minutes(5);

// Unwraps a Result or throws its error text, so a failed set-up step stops the test with its
// reason instead of being checked at each call.
template <class T>
T or_throw(Result<T> result) {
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}

}  // namespace

// Made once in the constructor and only read afterwards, through write_certificate and issue.
struct TestCertificateAuthority::Impl {
  tls::LocalAuthority authority;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& name)
    : impl_(std::make_unique<Impl>(or_throw(tls::LocalAuthority::create(name)))) {}

TestCertificateAuthority::~TestCertificateAuthority() = default;

void TestCertificateAuthority::write_certificate(const std::filesystem::path& path) const {
  auto written = files::write_file(path, or_throw(impl_->authority.certificate_pem()));
  if (!written) throw std::runtime_error(written.error());
}

// Each call asks the authority for a new loopback certificate; a failure throws.
tls::ServerCredentials TestCertificateAuthority::issue() const {
  return or_throw(impl_->authority.issue_loopback_certificate());
}

// ---- the server --------------------------------------------------------------------------------

namespace {

struct File {
  std::string bytes;
  std::string content_type;
};
struct Redirect {
  std::string location;
};
// sent is how many body bytes go out before the response gives up, while the announced length
// stays bytes.size().
struct BrokenFile {
  std::string bytes;
  size_t sent;
  bool stall = false;  // holds the connection open instead of closing it
};
// Served with chunked transfer encoding, so the response carries no Content-Length.
struct UnannouncedFile {
  std::string bytes;
};
using Route = std::variant<File, Redirect, BrokenFile, UnannouncedFile>;

}  // namespace

struct TestWebServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::string scheme;
  int port = 0;
  std::thread thread;

  // Guards routes, requested and stopping, which the test's thread and the server's worker threads
  // share.
  mutable std::mutex mutex;
  std::map<std::string, Route> routes;
  std::vector<std::string> requested;
  bool stopping = false;
  // Notified by the destructor once stopping is set, and waited on by stalled responses in hold.
  std::condition_variable stopped;

  // Waits until the server is being destroyed.
  void hold() {
    std::unique_lock lock(mutex);
    stopped.wait(lock, [this] { return stopping; });
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    // The route is copied out under the lock, so a test may replace it with a set_* call while
    // this response is still being sent.
    Route route;
    {
      std::lock_guard lock(mutex);
      // The path is logged before the lookup, so requests that end in 404 appear in
      // requested_paths too.
      requested.push_back(request.path);
      const auto found = routes.find(request.path);
      if (found == routes.end()) {
        response.status = 404;
        return;
      }
      route = found->second;
    }
    if (auto* file = std::get_if<File>(&route)) {
      response.set_content(file->bytes, file->content_type.c_str());
    } else if (auto* redirect = std::get_if<Redirect>(&route)) {
      response.set_redirect(redirect->location, 302);
    } else if (auto* broken = std::get_if<BrokenFile>(&route)) {
      // The body is held through a shared_ptr because the provider runs after answer returns,
      // possibly many times, and must keep the bytes alive.
      auto bytes = std::make_shared<std::string>(broken->bytes);
      const size_t sent = broken->sent;
      const bool stall = broken->stall;
      response.set_content_provider(
          bytes->size(), "application/octet-stream",
          [this, bytes, sent, stall](size_t offset, size_t length, httplib::DataSink& sink) {
            // Once offset reaches sent, returning false makes httplib abort the response. For
            // example, with 1000 bytes and sent 400, the client is told 1000 bytes and receives at
            // most 400.
            if (offset >= sent) {
              // A stalled file blocks this worker thread in hold until the destructor runs, so the
              // connection stays open with no more data.
              if (stall) hold();
              return false;  // breaks the connection off
            }
            // Writes no further than sent, even when httplib asks for a larger length.
            sink.write(bytes->data() + offset, std::min(length, sent - offset));
            return true;
          });
    } else if (auto* unannounced = std::get_if<UnannouncedFile>(&route)) {
      auto bytes = std::make_shared<std::string>(unannounced->bytes);
      response.set_chunked_content_provider(
          "application/octet-stream", [bytes](size_t offset, httplib::DataSink& sink) {
            // sink.done ends the chunked body; every other call sends up to 64 KiB starting at
            // offset.
            if (offset >= bytes->size()) {
              sink.done();
            } else {
              sink.write(bytes->data() + offset, std::min<size_t>(65536, bytes->size() - offset));
            }
            return true;
          });
    }
  }
};

TestWebServer::TestWebServer(const TestCertificateAuthority* authority)
    : impl_(std::make_unique<Impl>()) {
  if (authority != nullptr) {
    const tls::ServerCredentials credentials = authority->issue();
    impl_->server =
        std::make_unique<httplib::SSLServer>(credentials.certificate.get(), credentials.key.get());
    impl_->scheme = "https";
  } else {
    impl_->server = std::make_unique<httplib::Server>();
    impl_->scheme = "http";
  }
  // A server whose set-up failed reports itself invalid; throwing here gives the reason before any
  // bind is tried.
  if (!impl_->server->is_valid()) throw std::runtime_error("the test server is not valid");
  impl_->server->set_read_timeout(kPatience);
  impl_->server->set_write_timeout(kPatience);
  // The keep-alive limit takes a count of seconds, so kPatience gives 300.
  impl_->server->set_keep_alive_timeout(kPatience.count());
  impl_->server->Get(
      ".*", [impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
        impl->answer(request, response);
      });
  // Binding before listening fixes the port, and so url(), before the thread starts; a result of
  // zero or less means no port was found.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("the test server found no port");
  // listen_after_bind blocks until stop, so it runs on its own thread.
  impl_->thread = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every millisecond until the server is running, so a test's first request cannot arrive
  // before it; gives up after 60 s.
  while (!impl_->server->is_running()) {
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("the test server did not start within 60 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// stopping is set and waiters are woken before stop(), so stalled responses return and their
// worker threads can end; then the listening thread is joined.
TestWebServer::~TestWebServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestWebServer::url(std::string_view path) const {
  return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Setting a path again replaces its route; the next request for it sees the new one.
void TestWebServer::set_file(std::string path, std::string bytes, std::string content_type) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = File{std::move(bytes), std::move(content_type)};
}

void TestWebServer::set_redirect(std::string path, std::string location) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = Redirect{std::move(location)};
}

void TestWebServer::set_broken_file(std::string path, std::string bytes, size_t sent) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = BrokenFile{std::move(bytes), sent, false};
}

void TestWebServer::set_stalled_file(std::string path, std::string bytes, size_t sent) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = BrokenFile{std::move(bytes), sent, true};
}

void TestWebServer::set_unannounced_file(std::string path, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = UnannouncedFile{std::move(bytes)};
}

// Returns a copy taken under the lock, so the test can read it while requests continue.
std::vector<std::string> TestWebServer::requested_paths() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requested;
}

}  // namespace zarivo::testing
