#include "shell/updater_facility.h"

#include <string>
#include <system_error>

#include "common/output.h"
#include "installer/restart.h"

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
  if (!target_.installation) co_return fail(target_.installation.error());
  // The sink and the call stay out of the co_await expression: g++ 12 destroys temporaries with
  // destructors there twice.
  updater::ProgressSink sink = [channel = std::move(channel)](const updater::DownloadEvent& event) {
    report(channel, event);
  };
  auto download = updater_.download_and_install(id, std::move(sink));
  auto placed = co_await std::move(download);
  if (!placed) co_return fail(placed.error());

  const installer::Installation& installation = *target_.installation;
  auto program = installer::install_version(installation, placed->version, placed->file);
  if (!program) co_return fail(program.error());
  std::error_code ignored;
  std::filesystem::remove(placed->file, ignored);
  output::out("[更新] v" + placed->version + " 已安装到 " + program->parent_path().string() +
              "，正在启动新版本");
  auto restarted = target_.restart(*program, target_.arguments);
  if (restarted) co_return Result<>{};  // handed over (a real restart does not come back)
  // The new version did not start: the running one becomes the current one again.
  if (auto undone = installer::undo_install(installation, placed->version); !undone) {
    co_return fail(restarted.error() + "；" + undone.error());
  }
  co_return fail(restarted.error());
}

updater::UpdaterSettings updater_settings_for(const host::AppContext& context) {
  return updater::updater_settings(
      context.updater.endpoints.empty() ? std::string() : context.updater.endpoints.front(),
      context.updater.public_key, context.identity.version);
}

std::shared_ptr<host::UpdaterFacility> make_updater_facility(
    const std::filesystem::path& data_folder, const host::AppContext& context,
    std::vector<std::string> arguments) {
  InstallTarget target{installer::find_installation(installer::running_program()),
                       std::move(arguments), installer::restart_into};
  return std::make_shared<UpdaterPageFacility>(
      updater::Updater(updater_settings_for(context), data_folder), std::move(target));
}

}  // namespace zarivo::shell
