#pragma once
// The updater as the framework serves it to the pages (updater.check and
// updater.download_and_install).

#include <filesystem>
#include <memory>

#include "platform/host/app_builder.h"
#include "updater/updater.h"

namespace zarivo::shell {

class UpdaterPageFacility : public host::UpdaterFacility {
 public:
  explicit UpdaterPageFacility(updater::Updater updater) : updater_(std::move(updater)) {}

  runtime::Task<Result<std::string>> check() override;
  runtime::Task<Result<>> download_and_install(uint32_t id, host::UpdaterChannel channel) override;

 private:
  updater::Updater updater_;
};

// The updater with its settings, placing packages under `data_folder`.
std::shared_ptr<host::UpdaterFacility> make_updater_facility(
    const std::filesystem::path& data_folder);

}  // namespace zarivo::shell
