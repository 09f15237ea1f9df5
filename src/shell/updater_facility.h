#pragma once
// The updater as the framework serves it to the pages (updater.check and
// updater.download_and_install): the check, then the download and its verification, the install
// beside the running version and the hand-over to the new version.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "installer/installation.h"
#include "installer/successor.h"
#include "platform/host/app_builder.h"
#include "platform/host/app_context.h"
#include "updater/updater.h"

namespace zarivo::shell {

// Where an update is installed and how the program hands over to it.
struct InstallTarget {
  // The running program's installation, or why it has none (then an install fails at once with
  // that text, before anything is downloaded).
  Result<installer::Installation> installation = fail("no installation");
  // The process's arguments, the program's name first: the new version starts with them, less
  // "--autostart" (it starts because the user asked for it, so with its main window).
  std::vector<std::string> arguments;
  // Starts the new version's program with those arguments and answers once it has taken over
  // (its pages have loaded), or why it did not. It runs on a thread of its own, never on a
  // worker of the runtime.
  std::function<Result<>(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments)>
      start_new_version;
  // Ends this process once the new version has taken over.
  std::function<void()> leave;
};

// The arguments a new version starts with: `arguments` without "--autostart".
std::vector<std::string> new_version_arguments(const std::vector<std::string>& arguments);

class UpdaterPageFacility : public host::UpdaterFacility {
 public:
  UpdaterPageFacility(updater::Updater updater, InstallTarget target)
      : updater_(std::move(updater)), target_(std::move(target)) {}

  runtime::Task<Result<std::string>> check() override;
  runtime::Task<Result<>> download_and_install(uint32_t id, host::UpdaterChannel channel) override;

  const updater::UpdaterSettings& settings() const { return updater_.settings(); }

 private:
  updater::Updater updater_;
  InstallTarget target_;
};

// The updater's settings from the application configuration: its manifest address, its key and
// the program's version.
updater::UpdaterSettings updater_settings_for(const host::AppContext& context);

// The updater of `context`, placing packages under `data_folder` and installing them into the
// running program's installation, which it then hands over to with `arguments`; `predecessor`
// lets go of later starts and the scheduler meanwhile (the new version inherits the guard).
std::shared_ptr<host::UpdaterFacility> make_updater_facility(
    const std::filesystem::path& data_folder, const host::AppContext& context,
    std::vector<std::string> arguments, installer::Predecessor predecessor = {});

}  // namespace zarivo::shell
