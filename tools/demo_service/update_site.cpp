/*
 * Loads the update made at build time and serves it over HTTPS on a free loopback port.
 * read_update_release fills an UpdateRelease from files in a folder. UpdateSite::start makes a
 * local certificate authority, writes that authority's certificate where the client can find it,
 * builds the manifest with the bound port's origin, and answers GET requests from an in-memory map
 * of path to bytes. Impl owns the server, its thread and the served files. Its destructor stops
 * the server, joins the thread and removes what start wrote.
 */
#include "demo_service/update_site.h"

#include <httplib.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include "common/base64.h"
#include "common/files.h"
#include "local_authority/local_authority.h"

namespace zarivo::demo {
namespace {

struct PlatformFile {
  const char* platform;
  const char* extension;
};
// Both platforms are required: read_update_release fails at the first missing package or
// signature.
constexpr PlatformFile kPlatforms[] = {{"linux-x86_64", ".tar.gz"}, {"windows-x86_64", ".zip"}};

struct Served {
  std::string bytes;
  std::string content_type;
};

// A folder only this user may enter, in the temporary folder.
Result<std::filesystem::path> make_private_folder() {
  // Falls back to /tmp when no temporary folder is known. mkdtemp replaces the six X's in place
  // and creates the folder readable only by its owner, so pattern then holds the made path.
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "zarivo-demo-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot make a folder in " + base.string() + ": " +
                files::system_error_text(errno));
  }
  return std::filesystem::path(pattern);
}

}  // namespace

// The path is fixed when this file is compiled.
std::filesystem::path built_update_folder() { return ZARIVO_DEMO_UPDATE_FOLDER; }

Result<UpdateRelease> read_update_release(const std::filesystem::path& folder,
                                          const std::string& version) {
  // Wraps every read, so each missing file's error says the build-made update is incomplete.
  auto read = [&](const std::string& name) -> Result<std::string> {
    auto text = files::read_file(folder / name);
    if (!text) return fail("the update made at build time is missing: " + text.error());
    return text;
  };
  UpdateRelease release;
  release.version = version;
  auto key = read("update-key.pub");
  if (!key) return fail(key.error());
  release.public_key_file = std::move(*key);
  for (const PlatformFile& platform : kPlatforms) {
    const std::string name = "zarivo-" + version + "-" + platform.platform + platform.extension;
    auto bytes = read(name);
    if (!bytes) return fail(bytes.error());
    auto signature = read(name + ".minisig");
    if (!signature) return fail(signature.error());
    // size is the byte count actually read, and the manifest reports it.
    release.packages.push_back({platform.platform, name, bytes->size(), std::move(*signature)});
    release.package_bytes.push_back(std::move(*bytes));
  }
  return release;
}

struct UpdateSite::Impl {
  std::string public_key_setting;
  std::filesystem::path ca_file;
  std::filesystem::path made_folder;  // removed with the file; empty when none was made
  // The transparent comparator lets lookups use the request's path without building a new key.
  std::map<std::string, Served, std::less<>> files;  // by path
  std::unique_ptr<httplib::SSLServer> server;
  int port = 0;
  std::thread thread;

  // The server is stopped and joined before any member is destroyed, because the handler thread
  // reads files and server. The thread is joinable only after start launched it, so earlier
  // failures skip stopping. A made folder is removed whole; a ca_file given by the caller is
  // removed on its own.
  ~Impl() {
    if (thread.joinable()) {
      server->stop();
      thread.join();
    }
    std::error_code ignored;
    if (!made_folder.empty()) {
      std::filesystem::remove_all(made_folder, ignored);
    } else if (!ca_file.empty()) {
      std::filesystem::remove(ca_file, ignored);
    }
  }
};

UpdateSite::UpdateSite(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UpdateSite::~UpdateSite() = default;

Result<std::unique_ptr<UpdateSite>> UpdateSite::start(UpdateRelease release,
                                                      std::filesystem::path ca_file) {
  auto authority = tls::LocalAuthority::create("zarivo 演示服务证书颁发机构");
  if (!authority) return fail(authority.error());
  auto credentials = authority->issue_loopback_certificate();
  if (!credentials) return fail(credentials.error());
  auto pem = authority->certificate_pem();
  if (!pem) return fail(pem.error());

  auto impl = std::make_unique<Impl>();
  impl->public_key_setting = base64::encode(release.public_key_file);
  if (ca_file.empty()) {
    auto folder = make_private_folder();
    if (!folder) return fail(folder.error());
    // Recorded before the write, so a failed write still has the folder removed by Impl's
    // destructor when start returns early.
    impl->made_folder = *folder;
    ca_file = *folder / "ca.pem";
  }
  if (auto written = files::replace_file(ca_file, *pem); !written) {
    return fail("cannot write " + ca_file.string() + ": " + written.error());
  }
  impl->ca_file = std::move(ca_file);

  impl->server =
      std::make_unique<httplib::SSLServer>(credentials->certificate.get(), credentials->key.get());
  httplib::SSLServer& server = *impl->server;
  if (!server.is_valid()) return fail("the update site's TLS setup failed");
  // Up to 4 requests are handled at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(4); };
  server.set_keep_alive_timeout(5);
  // Binds to a port the system chooses. The port must be known before the manifest is built, since
  // the manifest's URLs contain it.
  impl->port = server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return fail("cannot listen on 127.0.0.1 (update site)");

  const std::string origin = "https://127.0.0.1:" + std::to_string(impl->port);
  impl->files[std::string(kUpdateManifestPath)] = {
      update_manifest(release.version, release.packages, origin), "application/json"};
  for (size_t k = 0; k < release.packages.size(); ++k) {
    // release is taken by value, so its package bytes can be moved into the map rather than
    // copied.
    impl->files[std::string(kDownloadsFolder) + "/" + release.packages[k].file_name] = {
        std::move(release.package_bytes[k]), "application/octet-stream"};
  }
  server.Get(".*",
             [files = &impl->files](const httplib::Request& request, httplib::Response& response) {
               const auto found = files->find(request.path);
               if (found == files->end()) {
                 response.status = 404;
                 return;
               }
               response.set_content(found->second.bytes, found->second.content_type);
             });

  // The lambda holds a reference to the SSLServer, which stays at its heap address for as long as
  // the thread runs.
  impl->thread = std::thread([&server] { server.listen_after_bind(); });
  // httplib's stop() ends only a server that has begun listening: return once it does.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every millisecond. On timeout, stop and join first, so the returned failure leaves no
  // thread behind.
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > give_up) {
      server.stop();
      impl->thread.join();
      return fail("the update site did not start listening within 60 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<UpdateSite>(new UpdateSite(std::move(impl)));
}

std::string UpdateSite::origin() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::string UpdateSite::manifest_url() const { return origin() + std::string(kUpdateManifestPath); }

std::string UpdateSite::public_key_setting() const { return impl_->public_key_setting; }

const std::filesystem::path& UpdateSite::ca_file() const { return impl_->ca_file; }

std::vector<std::string> UpdateSite::settings_lines() const {
  return {"ZARIVO_UPDATE_ENDPOINT=" + manifest_url(),
          "ZARIVO_UPDATE_PUBKEY=" + public_key_setting(),
          "ZARIVO_UPDATE_CA_FILE=" + ca_file().string()};
}

}  // namespace zarivo::demo
