#pragma once
// A stand-in for an HTTPS proxy on 127.0.0.1 that answers every request with one fixed reply and
// closes the connection. While it lives, https_proxy points at it (and no_proxy is unset), so
// every https request of the process goes through it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarivo::testing {

class LoopbackProxy {
 public:
  // "HTTP/1.1 200 Connection established\r\n\r\n", for example.
  explicit LoopbackProxy(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  }

  ~LoopbackProxy() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listener_);
  }

  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  // The tunnels asked for ("CONNECT host:port").
  int connects() const { return connects_; }

 private:
  static constexpr const char* kVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                               "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

  void serve() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      if (request.starts_with("CONNECT ")) ++connects_;
      (void)::write(connection, reply_.data(), reply_.size());
      ::close(connection);
    }
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connects_ = 0;
  std::thread thread_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace zarivo::testing
