#include "shell/updater_facility.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "common/output.h"
#include "installer/successor.h"
#include "runtime/completion.h"
#include "shell/autostart.h"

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

// The new version holds the guard and shows the windows: this process ends at once, leaving the
// files they share (the tray's icon, the instance folder) to it.
[[noreturn]] void leave_process() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

// Runs `work` on a thread of its own and resumes the calling task with its result: the install
// and the wait for the new version (up to two minutes) hold up no worker of the runtime nor its
// blocking threads.
template <class Work>
runtime::Task<std::invoke_result_t<Work&>> on_own_thread(Work work) {
  using Value = std::invoke_result_t<Work&>;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Value)>(
      [&work](auto handler) {
        std::thread([work = std::move(work),
                     done = runtime::Completion<Value>(std::move(handler))]() mutable {
          done.post(work());
        }).detach();
      },
      asio::use_awaitable);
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

  auto installed = on_own_thread([target = target_, placed = *placed]() -> Result<> {
    const installer::Installation& installation = *target.installation;
    auto program = installer::install_version(installation, placed.version, placed.file);
    // Installed or refused, the package is not kept: each can be hundreds of megabytes.
    std::error_code ignored;
    std::filesystem::remove(placed.file, ignored);
    if (!program) return fail(program.error());
    output::out("[更新] v" + placed.version + " 已安装到 " + program->parent_path().string() +
                "，正在启动新版本");
    auto started = target.start_new_version(*program, new_version_arguments(target.arguments));
    if (!started) {
      // The new version did not take over: its folder goes, the running one stays current.
      output::out("[更新] v" + placed.version + " 未能启动，继续运行当前版本: " + started.error());
      if (auto undone = installer::undo_install(installation, placed.version); !undone)
        return fail(started.error() + "；" + undone.error());
      return fail(started.error());
    }
    output::out("[更新] v" + placed.version + " 已启动，当前版本退出");
    target.leave();
    return {};
  });
  co_return co_await std::move(installed);
}

std::vector<std::string> new_version_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> kept;
  for (size_t k = 0; k < arguments.size(); ++k) {
    if (k == 0 || arguments[k] != kAutostartArgument) kept.push_back(arguments[k]);
  }
  return kept;
}

updater::UpdaterSettings updater_settings_for(const host::AppContext& context) {
  return updater::updater_settings(
      context.updater.endpoints.empty() ? std::string() : context.updater.endpoints.front(),
      context.updater.public_key, context.identity.version);
}

std::shared_ptr<host::UpdaterFacility> make_updater_facility(
    const std::filesystem::path& data_folder, const host::AppContext& context,
    std::vector<std::string> arguments, installer::Predecessor predecessor) {
  auto installation = installer::find_installation(installer::running_program());
  // The new version starts as a child that takes this process's single-instance guard over.
  auto start = [installation, predecessor = std::move(predecessor)](
                   const std::filesystem::path& program,
                   const std::vector<std::string>& arguments) -> Result<> {
    if (!installation) return fail(installation.error());
    return installer::HandOver::hand_over(*installation, program.parent_path().filename().string(),
                                          program, arguments, predecessor);
  };
  InstallTarget target{std::move(installation), std::move(arguments), std::move(start),
                       leave_process};
  return std::make_shared<UpdaterPageFacility>(
      updater::Updater(updater_settings_for(context), data_folder), std::move(target));
}

}  // namespace zarivo::shell
