#include "updater/https_test_server.h"

#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

namespace zarivo::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

// A certificate for `key` named `common_name`, valid from an hour ago for a day. Self-signed when
// `issuer` is null.
Certificate make_certificate(EVP_PKEY* key, const std::string& common_name, long serial,
                             X509* issuer, EVP_PKEY* issuer_key) {
  Certificate certificate(X509_new());
  X509* cert = certificate.get();
  check(cert != nullptr, "X509_new");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  add_extension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  check(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return certificate;
}

}  // namespace

struct TestCertificateAuthority::Impl {
  Key key;
  Certificate certificate;
  mutable long next_serial = 2;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& name)
    : impl_(std::make_unique<Impl>()) {
  impl_->key = make_key();
  impl_->certificate = make_certificate(impl_->key.get(), name, 1, nullptr, nullptr);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

void TestCertificateAuthority::write_certificate(const std::filesystem::path& path) const {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "opening the certificate file");
  const bool written = PEM_write_X509(file, impl_->certificate.get()) == 1;
  std::fclose(file);
  check(written, "PEM_write_X509");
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
struct BrokenFile {
  std::string bytes;
  size_t sent;
  bool stall = false;  // holds the connection open instead of closing it
};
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

  mutable std::mutex mutex;
  std::map<std::string, Route> routes;
  std::vector<std::string> requested;
  bool stopping = false;
  std::condition_variable stopped;

  // Waits until the server is being destroyed.
  void hold() {
    std::unique_lock lock(mutex);
    stopped.wait(lock, [this] { return stopping; });
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    Route route;
    {
      std::lock_guard lock(mutex);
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
      auto bytes = std::make_shared<std::string>(broken->bytes);
      const size_t sent = broken->sent;
      const bool stall = broken->stall;
      response.set_content_provider(
          bytes->size(), "application/octet-stream",
          [this, bytes, sent, stall](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset >= sent) {
              if (stall) hold();
              return false;  // breaks the connection off
            }
            sink.write(bytes->data() + offset, std::min(length, sent - offset));
            return true;
          });
    } else if (auto* unannounced = std::get_if<UnannouncedFile>(&route)) {
      auto bytes = std::make_shared<std::string>(unannounced->bytes);
      response.set_chunked_content_provider(
          "application/octet-stream", [bytes](size_t offset, httplib::DataSink& sink) {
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
    const auto& ca = authority->impl();
    Key key = make_key();
    Certificate certificate = make_certificate(key.get(), "127.0.0.1", ca.next_serial++,
                                               ca.certificate.get(), ca.key.get());
    impl_->server = std::make_unique<httplib::SSLServer>(certificate.get(), key.get());
    impl_->scheme = "https";
  } else {
    impl_->server = std::make_unique<httplib::Server>();
    impl_->scheme = "http";
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("the test server is not valid");
  impl_->server->Get(
      ".*", [impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
        impl->answer(request, response);
      });
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("the test server found no port");
  impl_->thread = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!impl_->server->is_running()) {
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("the test server did not start within 60 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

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

std::vector<std::string> TestWebServer::requested_paths() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requested;
}

}  // namespace zarivo::testing
