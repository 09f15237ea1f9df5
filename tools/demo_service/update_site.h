#pragma once
// The maker's download site as the demo serves it: the update manifest and the update packages,
// over HTTPS on a port of its own on 127.0.0.1 (the program fetches updates over HTTPS only). Its
// certificate comes from a certificate authority made at start and held in memory; the
// authority's certificate is written to a file, which the program is told to trust beside the
// system's authorities. The packages, their signatures and the public key were made at build time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "demo_service/site.h"

namespace zarivo::demo {

// The folder the build made the update in.
std::filesystem::path built_update_folder();

// The update made at build time, as read from its folder.
struct UpdateRelease {
  std::string version;
  std::string public_key_file;  // the text of the minisign public-key file
  std::vector<UpdatePackage> packages;
  std::vector<std::string> package_bytes;  // in the order of `packages`
};

// Reads the public key, and for linux-x86_64 and windows-x86_64 the package
// "zarivo-<version>-<platform>.tar.gz" (or ".zip") and its ".minisig".
Result<UpdateRelease> read_update_release(const std::filesystem::path& folder,
                                          const std::string& version);

class UpdateSite {
 public:
  // Serves `release`; writes the authority's certificate (PEM) to `ca_file`, or, when that is
  // empty, to "ca.pem" in a fresh private folder of the temporary folder.
  static Result<std::unique_ptr<UpdateSite>> start(UpdateRelease release,
                                                   std::filesystem::path ca_file);
  // Stops serving and removes the certificate file (and the folder made for it).
  ~UpdateSite();

  UpdateSite(const UpdateSite&) = delete;
  UpdateSite& operator=(const UpdateSite&) = delete;

  // "https://127.0.0.1:<port>".
  std::string origin() const;
  std::string manifest_url() const;
  // The Base64 text of the public-key file, the form of the program's key setting.
  std::string public_key_setting() const;
  const std::filesystem::path& ca_file() const;

  // ZARIVO_UPDATE_ENDPOINT, ZARIVO_UPDATE_PUBKEY and ZARIVO_UPDATE_CA_FILE as "NAME=value".
  std::vector<std::string> settings_lines() const;

  struct Impl;

 private:
  explicit UpdateSite(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarivo::demo
