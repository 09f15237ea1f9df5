#pragma once
// A certificate authority made at run time and a small web server on 127.0.0.1 that speaks HTTPS
// with a certificate it issued (or plain HTTP without one). Paths answer with files set by the
// test, redirects, bodies broken off midway or sent without a length; every request is logged.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "local_authority/local_authority.h"

namespace zarivo::testing {

class TestCertificateAuthority {
 public:
  // A fresh EC P-256 authority named `name`; throws when OpenSSL fails.
  explicit TestCertificateAuthority(const std::string& name);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // Writes the authority's certificate as PEM, the form a client's CA file takes.
  void write_certificate(const std::filesystem::path& path) const;

  // A certificate for 127.0.0.1 and localhost with a fresh key.
  tls::ServerCredentials issue() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TestWebServer {
 public:
  // HTTPS for 127.0.0.1 and localhost with a certificate from `authority`; plain HTTP when null.
  // Throws when the server does not start.
  explicit TestWebServer(const TestCertificateAuthority* authority);
  ~TestWebServer();
  TestWebServer(const TestWebServer&) = delete;
  TestWebServer& operator=(const TestWebServer&) = delete;

  // "https://127.0.0.1:<port><path>" (or http).
  std::string url(std::string_view path) const;

  void set_file(std::string path, std::string bytes,
                std::string content_type = "application/octet-stream");
  void set_redirect(std::string path, std::string location);
  // Announces the whole length, sends the first `sent` bytes and closes the connection.
  void set_broken_file(std::string path, std::string bytes, size_t sent);
  // Announces the whole length, sends the first `sent` bytes, then sends nothing more until the
  // server is destroyed.
  void set_stalled_file(std::string path, std::string bytes, size_t sent);
  // Sends the body in chunks without announcing its length.
  void set_unannounced_file(std::string path, std::string bytes);

  // The paths asked for, in order.
  std::vector<std::string> requested_paths() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarivo::testing
