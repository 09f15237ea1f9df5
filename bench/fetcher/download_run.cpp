// One background download run as a process of its own, started as the program starts: the cache
// database in the data folder opened while "items.json" and "config.json" are loaded, the runtime
// started, then the run; and ended as the program ends, without tearing anything down. The
// pipeline benchmark times this process from its start to its end beside the curl command-line
// tool's.
//
// Usage: download_run <data folder>. The win32 stand-in's files come from the environment
// (ZARIVO_REGISTRY_FILE, ZARIVO_DATA_PROTECTION_KEY_FILE).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "cache_db/cache_db.h"
#include "common/allocator.h"
#include "common/output.h"
#include "fetcher/downloads.h"
#include "fetcher/http_client.h"
#include "model/config_file.h"
#include "model/items_file.h"
#include "platform/host/headless_app.h"
#include "runtime/runtime.h"
#include "state/app_state.h"

int main(int argc, char** argv) {
  using namespace zarivo;
  if (argc != 2) {
    std::fputs("usage: download_run <data folder>\n", stderr);
    return 2;
  }
  allocator::keep_freed_blocks_for_reuse();  // as the program does
  http::set_up_in_background();              // likewise
  output::set_sink([](output::Stream, std::string_view) {});
  const std::filesystem::path folder = argv[1];
  // As the program loads its state: the files while the database opens.
  CacheDbOpening opening(folder);
  AppState state;
  if (auto items = load_items_file(folder)) *state.item_list.lock() = std::move(*items);
  if (auto config = load_config_file(folder)) *state.config.lock() = std::move(*config);
  auto db = opening.result();
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  *state.database.lock() = std::make_shared<CacheDb>(std::move(*db));

  runtime::Runtime runtime;
  host::HeadlessApp app(folder);
  app.set_runtime(&runtime);
  runtime.block_on(download_missing_files(app, state));
  const bool fetched = state.item_list.lock()->back().local_image_path.has_value();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(fetched ? 0 : 1);
}
