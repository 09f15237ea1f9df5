#pragma once
// The updater: checks the manifest on the maker's site for a newer version for this platform and,
// on request, downloads the offered package, verifies its minisign signature with the configured
// key and places it in the data folder's "updates" folder, from where the installer
// (installer/installation.h) takes it.
//
// Both operations are tasks of the runtime; the Updater may be shared by concurrent callers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "runtime/runtime.h"
#include "updater/settings.h"

namespace zarivo::updater {

// A newer version that `check` found; `id` names it to `download_and_install`.
struct UpdateOffer {
  uint32_t id = 0;
  std::string version;
  std::optional<std::string> notes;  // the release notes, if the manifest has any
  std::optional<std::string> pub_date;
};

struct DownloadEvent {
  enum class Kind { started, progress, finished };
  Kind kind = Kind::started;
  std::optional<uint64_t> content_length;  // started: the announced length, if any
  uint64_t chunk_length = 0;               // progress: the bytes just received
};

// Receives Started once, then Progress for each piece of the body, then Finished when the whole
// package has arrived (before it is verified). Started and Progress are called on the download's
// own thread, Finished on a worker of the runtime; never two at once, always in this order.
using ProgressSink = std::function<void(const DownloadEvent&)>;

// A downloaded and verified package.
struct PlacedPackage {
  std::filesystem::path file;
  std::string version;  // of the offer it was downloaded for
};

class Updater {
 public:
  // Places packages in `data_folder` / "updates" (made when needed).
  Updater(UpdaterSettings settings, std::filesystem::path data_folder);

  const UpdaterSettings& settings() const;
  std::filesystem::path updates_folder() const;

  // Fetches the manifest. Answers an offer when its version is higher than the running one and it
  // has a package for this platform, else nothing.
  runtime::Task<Result<std::optional<UpdateOffer>>> check() const;

  // Downloads the package of an offer that `check` made (one of the last 16), verifies it and
  // places it. Answers the placed file. On any failure nothing is placed.
  runtime::Task<Result<PlacedPackage>> download_and_install(uint32_t offer_id,
                                                            ProgressSink sink) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The check's answer as the page receives it: null, or {"id": n, "version": "…", "body": "…"|null}.
std::string offer_reply_json(const std::optional<UpdateOffer>& offer);
// A progress report as the page receives it: {"event": "Started", "data": {"contentLength":
// n|null}},
// {"event": "Progress", "data": {"chunkLength": n}} or {"event": "Finished"}.
std::string progress_message_json(const DownloadEvent& event);

// The name a package is placed under: "zarivo-<version>-<platform>" followed by the extension of
// the address's last path segment (".exe", ".tar.gz") when it is letters and digits only.
std::string package_file_name(std::string_view version, std::string_view platform,
                              std::string_view url);

}  // namespace zarivo::updater
