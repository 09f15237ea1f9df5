#include "shell/updater_facility.h"

#include <string>

namespace zarivo::shell {

runtime::Task<Result<std::string>> UpdaterPageFacility::check() {
  auto offer = co_await updater_.check();
  if (!offer) co_return fail(offer.error());
  co_return updater::offer_reply_json(*offer);
}

runtime::Task<Result<>> UpdaterPageFacility::download_and_install(uint32_t id,
                                                                  host::UpdaterChannel channel) {
  auto placed = co_await updater_.download_and_install(
      id, [channel = std::move(channel)](const updater::DownloadEvent& event) {
        using Kind = updater::DownloadEvent::Kind;
        switch (event.kind) {
          case Kind::started:
            channel("Started", "{\"contentLength\":" +
                                   (event.content_length ? std::to_string(*event.content_length)
                                                         : std::string("null")) +
                                   "}");
            break;
          case Kind::progress:
            channel("Progress", "{\"chunkLength\":" + std::to_string(event.chunk_length) + "}");
            break;
          case Kind::finished:
            channel("Finished", std::nullopt);
            break;
        }
      });
  if (!placed) co_return fail(placed.error());
  co_return Result<>{};
}

std::shared_ptr<host::UpdaterFacility> make_updater_facility(
    const std::filesystem::path& data_folder) {
  return std::make_shared<UpdaterPageFacility>(
      updater::Updater(updater::updater_settings(), data_folder));
}

}  // namespace zarivo::shell
