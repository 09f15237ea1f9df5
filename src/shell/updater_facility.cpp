#include "shell/updater_facility.h"

#include <string>

namespace zarivo::shell {

namespace {

// The page's progress message for one report of the download.
void report(const host::UpdaterChannel& channel, const updater::DownloadEvent& event) {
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
}

}  // namespace

runtime::Task<Result<std::string>> UpdaterPageFacility::check() {
  auto check = updater_.check();
  auto offer = co_await std::move(check);
  if (!offer) co_return fail(offer.error());
  co_return updater::offer_reply_json(*offer);
}

runtime::Task<Result<>> UpdaterPageFacility::download_and_install(uint32_t id,
                                                                  host::UpdaterChannel channel) {
  // The sink and the call stay out of the co_await expression: g++ 12 destroys temporaries with
  // destructors there twice.
  updater::ProgressSink sink = [channel = std::move(channel)](const updater::DownloadEvent& event) {
    report(channel, event);
  };
  auto install = updater_.download_and_install(id, std::move(sink));
  auto placed = co_await std::move(install);
  if (!placed) co_return fail(placed.error());
  co_return Result<>{};
}

std::shared_ptr<host::UpdaterFacility> make_updater_facility(
    const std::filesystem::path& data_folder) {
  return std::make_shared<UpdaterPageFacility>(
      updater::Updater(updater::updater_settings(), data_folder));
}

}  // namespace zarivo::shell
