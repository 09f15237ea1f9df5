// The refresh and the background downloads against the fake picture service on loopback, each
// beside its peer in the same run, in interleaved rounds (the program, then the peer), so that
// both see the same machine. Ratios are of the medians of the rounds; "*_ratio_of_minima" of the
// best rounds. The process keeps its allocator as the program does.
//
// BM_RefreshChanged: 50 sources of 200 items each, every feed new (a fresh data folder each
//   round): the program's refresh routine (every feed fetched, the unified list rebuilt,
//   "items.json" written) against Python's json.load of the same 50 feed documents plus json.dump
//   of one list of their items ("python_ms", timed inside Python). 7 rounds; "python_ratio" is
//   the refresh's median over Python's.
// BM_DownloadProcess/<latency ms>: 100 pictures of 200 KB, each answered after the latency,
//   fetched by a process of their own (download_run: the cache database opened, "items.json"
//   loaded, the run, the exit), in a data folder as an earlier run of the program leaves it
//   ("cache.db" and "items.json"), against the curl command-line tool's process with --parallel
//   --parallel-max 5 on the same 100 addresses of the same service, both timed from their start
//   to their end. 7 rounds; "process_ratio" is the program's median over curl's. "first_ms" and
//   "curl_first_ms" are the median times from a process's start to the service's first request.
// BM_RefreshUnchanged: the same sources answering 304, so the list is reloaded from "items.json".
// BM_Download100/<latency ms>: the same 100 pictures fetched by the program's download run in
//   this process, beside curl's process ("curl_ratio", sums of 10 rounds). "in_flight" and
//   "curl_in_flight" are the mean number of requests the service was answering at once (the ideal
//   is 5), and "busy_in_flight" and "curl_busy_in_flight" the same while work remained (up to the
//   last request's arrival); "ideal_ratio" is the program's time over ceil(100 / 5) x latency.
//
// Pinned to two cores: taskset -c 0,1 bench_pipeline (the service's threads, Python and curl
// inherit the set).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "common/allocator.h"
#include "common/output.h"
#include "fetcher/downloads.h"
#include "fetcher/refresh.h"
#include "fetcher/service.h"
#include "model/items_file.h"
#include "picture_service/picture_service.h"
#include "platform/host/headless_app.h"
#include "platform/win32/stand_in.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace zarivo {
namespace {

using picture_service::Listener;
using picture_service::PictureService;

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double minimum(const std::vector<double>& values) {
  return values.empty() ? NAN : *std::min_element(values.begin(), values.end());
}

// The rounds' times of the program and of its peer, in seconds, as counters in milliseconds.
void report_rounds(benchmark::State& bench, const std::vector<double>& ours,
                   const std::vector<double>& peer, const std::string& peer_name,
                   const std::string& ratio_name) {
  bench.counters["ms"] = median(ours) * 1000;
  bench.counters[peer_name + "_ms"] = median(peer) * 1000;
  bench.counters[ratio_name] = median(ours) / median(peer);
  bench.counters[ratio_name + "_of_minima"] = minimum(ours) / minimum(peer);
}

struct Rig {
  Rig() {
    output::set_sink([](output::Stream, std::string_view) {});
    service = std::move(*PictureService::start());
    set_service_endpoints({service->base_url(Listener::cdn), service->base_url(Listener::direct),
                           service->base_url(Listener::other)});
    win32::stand_in::set_registry_file(keys.path() / "registry.json");
    win32::stand_in::set_data_protection_key_file(keys.path() / "key");
  }
  ~Rig() { output::set_sink(nullptr); }

  // A fresh data folder with its cache database.
  void fresh_state() {
    state = std::make_unique<AppState>();
    data = std::make_unique<testing::TempDir>();
    app = std::make_unique<host::HeadlessApp>(data->path());
    *state->database.lock() = std::make_shared<CacheDb>(std::move(*open_cache_db(data->path())));
  }

  testing::TempDir keys;
  std::unique_ptr<PictureService> service;
  std::unique_ptr<testing::TempDir> data;
  std::unique_ptr<AppState> state;
  std::unique_ptr<host::HeadlessApp> app;
  runtime::Runtime runtime{4};
};

void add_feeds(Rig& rig) {
  for (int s = 0; s < 50; ++s) {
    std::string feed = R"({"channel":{"uuid":"c)";
    feed += std::to_string(s);
    feed += R"(","name":"n"},"items":[)";
    for (int i = 0; i < 200; ++i) {
      std::string id = std::to_string(s);
      id += '-';
      id += std::to_string(i);
      if (i) feed += ',';
      // No picture address: the started download run finds nothing to fetch.
      feed += R"({"uuid":")";
      feed += id;
      feed += R"(","publish_time":"2026-12-)";
      feed += std::to_string(10 + i % 20);
      feed += R"(","news_title":"新闻标题 )";
      feed += id;
      feed += R"(","news_content":")";
      feed.append(300, 'x');
      feed += R"(","news_url":"/news/)";
      feed += id;
      feed += R"(","image_url":"","image_title":"t","image_content":")";
      feed.append(100, 'y');
      feed += R"("})";
    }
    feed += "]}";
    std::string path = "/feeds/s";
    path += std::to_string(s);
    path += ".json";
    std::string tag = "\"v";
    tag += std::to_string(s);
    tag += '"';
    rig.service->set_document(path, feed, tag);
  }
}

void configure_sources(Rig& rig) {
  auto config = rig.state->config.lock();
  for (int s = 0; s < 50; ++s) {
    const std::string id = std::to_string(s);
    SourceConfig source{"s", "/channel/s", "S", true};
    source.uuid += id;
    source.url += id;
    config->sources.push_back(std::move(source));
  }
}

// Runs `command` through the shell and answers what it printed; nothing when it failed.
std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string printed;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) printed.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return printed;
}

constexpr const char* kPythonLoadAndDump = R"(
import json, sys, time
out, paths = sys.argv[1], sys.argv[2:]
start = time.perf_counter()
items = []
for path in paths:
    with open(path, encoding="utf-8") as feed:
        items.extend(json.load(feed)["items"])
with open(out, "w", encoding="utf-8") as saved:
    json.dump(items, saved, ensure_ascii=False)
print(time.perf_counter() - start)
)";

// Python's json.load of the 50 feed bodies plus json.dump of their items, in seconds.
double python_load_and_dump(Rig& rig, const testing::TempDir& folder) {
  std::ofstream(folder / "load_and_dump.py") << kPythonLoadAndDump;
  std::string command = "python3 ";
  command += (folder / "load_and_dump.py").string();
  command += ' ';
  command += (folder / "items.json").string();
  for (int s = 0; s < 50; ++s) {
    std::string name = "s";
    name += std::to_string(s);
    name += ".json";
    const auto path = folder / name;
    if (!std::filesystem::exists(path)) {
      const auto feed =
          rig.runtime.block_on(http::build_http_client(http::kRequestTimeout)
                                   ->get(rig.service->url(Listener::cdn, "/feeds/" + name)));
      std::ofstream(path, std::ios::binary) << feed->body;
    }
    command += ' ';
    command += path.string();
  }
  const auto printed = run_command(command);
  return printed ? std::stod(*printed) : NAN;
}

void BM_RefreshChanged(benchmark::State& bench) {
  Rig rig;
  add_feeds(rig);
  testing::TempDir python_folder;
  std::vector<double> refresh_rounds, python_rounds;
  for (auto _ : bench) {
    bench.PauseTiming();
    rig.fresh_state();
    configure_sources(rig);
    bench.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto items = rig.runtime.block_on(refresh_items(*rig.app, *rig.state, false));
    refresh_rounds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    bench.PauseTiming();
    if (!items || items->size() != 10000) bench.SkipWithError("refresh failed");
    python_rounds.push_back(python_load_and_dump(rig, python_folder));
    bench.ResumeTiming();
  }
  report_rounds(bench, refresh_rounds, python_rounds, "python", "python_ratio");
}
void BM_RefreshUnchanged(benchmark::State& bench) {
  Rig rig;
  add_feeds(rig);
  rig.fresh_state();
  configure_sources(rig);
  (void)rig.runtime.block_on(refresh_items(*rig.app, *rig.state, false));
  for (auto _ : bench) {
    auto items = rig.runtime.block_on(refresh_items(*rig.app, *rig.state, false));
    if (!items || items->size() != 10000) bench.SkipWithError("refresh failed");
  }
}
// The mean number of requests the service was answering at once over the span of `requests`.
double mean_in_flight(const std::vector<picture_service::LoggedRequest>& requests) {
  if (requests.empty()) return 0;
  auto first = requests.front().received;
  auto last = first;
  double busy = 0;
  for (const auto& request : requests) {
    const auto answered = request.answered.value_or(request.received);
    first = std::min(first, request.received);
    last = std::max(last, answered);
    busy += std::chrono::duration<double>(answered - request.received).count();
  }
  const double span = std::chrono::duration<double>(last - first).count();
  return span > 0 ? busy / span : 0;
}

// A process of `arguments` (the program looked up on PATH) with `environment` added: when it
// started and how long it ran, in seconds; NAN when it failed.
struct Timed {
  std::chrono::steady_clock::time_point start;
  double seconds = NAN;
};
Timed run_process(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {}) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  for (char** variable = environ; *variable != nullptr; ++variable)
    variables.emplace_back(*variable);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  Timed timed;
  timed.start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return timed;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return timed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    timed.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - timed.start).count();
  }
  return timed;
}

// The mean number of requests the service was answering at once while work remained: from the
// first request's arrival to the last one's (after that fewer than five are left to run).
double mean_in_flight_while_work_remains(
    const std::vector<picture_service::LoggedRequest>& requests) {
  if (requests.empty()) return 0;
  auto first = requests.front().received;
  auto last = first;
  for (const auto& request : requests) {
    first = std::min(first, request.received);
    last = std::max(last, request.received);
  }
  double busy = 0;
  for (const auto& request : requests) {
    const auto answered = std::min(request.answered.value_or(request.received), last);
    if (answered > request.received) {
      busy += std::chrono::duration<double>(answered - request.received).count();
    }
  }
  const double span = std::chrono::duration<double>(last - first).count();
  return span > 0 ? busy / span : 0;
}

// curl --parallel --parallel-max 5 fetching `urls` into `folder`.
Timed curl_parallel_5(const std::vector<std::string>& urls, const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto config = folder / "urls.conf";
  {
    std::ofstream out(config);
    for (size_t i = 0; i < urls.size(); ++i) {
      out << "url = \"" << urls[i] << "\"\noutput = \"" << (folder / std::to_string(i)).string()
          << ".png\"\n";
    }
  }
  return run_process({"curl", "--parallel", "--parallel-max", "5", "--silent", "--show-error",
                      "--no-progress-meter", "--fail", "--config", config.string()});
}

// The time from `start` to the first request the service received, in seconds.
double first_request_after(const std::vector<picture_service::LoggedRequest>& requests,
                           std::chrono::steady_clock::time_point start) {
  if (requests.empty()) return NAN;
  auto first = requests.front().received;
  for (const auto& request : requests) first = std::min(first, request.received);
  return std::chrono::duration<double>(first - start).count();
}

// 100 pictures of 200 KB on the service, each answered after `latency`: their items, and the
// addresses for curl.
struct Pictures {
  ItemList items;
  std::vector<std::string> urls;
};
Pictures add_pictures(Rig& rig, std::chrono::milliseconds latency) {
  std::string picture = picture_service::sample_png(1, 1);
  picture.resize(200 * 1024, '\0');  // a valid signature followed by padding: 200 KB on the wire
  Pictures pictures;
  for (int i = 0; i < 100; ++i) {
    const std::string path = "/img/" + std::to_string(i) + ".png";
    rig.service->set_file(path, picture, "image/png");
    rig.service->set_delay(path, latency);
    ChannelItem item;
    item.uuid = std::to_string(i);
    item.image_url = rig.service->url(Listener::cdn, path);
    pictures.urls.push_back(item.image_url);
    pictures.items.push_back(item);
  }
  return pictures;
}

void BM_Download100(benchmark::State& bench) {
  const auto latency = std::chrono::milliseconds(bench.range(0));
  Rig rig;
  const auto [items, urls] = add_pictures(rig, latency);
  testing::TempDir curl_folder;
  double seconds = 0, curl_seconds = 0, in_flight = 0, curl_in_flight = 0, busy = 0, curl_busy = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    rig.fresh_state();
    *rig.state->item_list.lock() = items;
    rig.service->clear_requests();
    bench.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    rig.runtime.block_on(download_missing_files(*rig.app, *rig.state));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench.PauseTiming();
    if (!rig.state->item_list.lock()->back().local_image_path)
      bench.SkipWithError("download failed");
    in_flight += mean_in_flight(rig.service->requests());
    busy += mean_in_flight_while_work_remains(rig.service->requests());
    rig.service->clear_requests();
    curl_seconds += curl_parallel_5(urls, curl_folder / "files").seconds;
    curl_in_flight += mean_in_flight(rig.service->requests());
    curl_busy += mean_in_flight_while_work_remains(rig.service->requests());
    bench.ResumeTiming();
  }
  const double n = static_cast<double>(bench.iterations());
  const double ideal = std::ceil(100 / 5.0) * std::chrono::duration<double>(latency).count();
  bench.counters["curl_ms"] = curl_seconds / n * 1000;
  bench.counters["curl_ratio"] = seconds / curl_seconds;
  bench.counters["in_flight"] = in_flight / n;
  bench.counters["curl_in_flight"] = curl_in_flight / n;
  bench.counters["busy_in_flight"] = busy / n;
  bench.counters["curl_busy_in_flight"] = curl_busy / n;
  bench.counters["ideal_ratio"] = seconds / n / ideal;
}
void BM_DownloadProcess(benchmark::State& bench) {
  const auto latency = std::chrono::milliseconds(bench.range(0));
  Rig rig;
  const auto [items, urls] = add_pictures(rig, latency);
  const std::vector<std::string> environment = {
      "ZARIVO_REGISTRY_FILE=" + (rig.keys.path() / "registry.json").string(),
      "ZARIVO_DATA_PROTECTION_KEY_FILE=" + (rig.keys.path() / "key").string()};
  testing::TempDir curl_folder;
  std::vector<double> ours_rounds, curl_rounds, first, curl_first;
  double in_flight = 0, busy = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    testing::TempDir data;
    if (!open_cache_db(data.path()) || !save_items_file(items, data.path())) {
      bench.SkipWithError("data folder not prepared");
    }
    rig.service->clear_requests();
    bench.ResumeTiming();
    const Timed ours = run_process({ZARIVO_DOWNLOAD_RUN, data.path().string()}, environment);
    bench.PauseTiming();
    if (std::isnan(ours.seconds)) bench.SkipWithError("download_run failed");
    ours_rounds.push_back(ours.seconds);
    first.push_back(first_request_after(rig.service->requests(), ours.start));
    in_flight += mean_in_flight(rig.service->requests());
    busy += mean_in_flight_while_work_remains(rig.service->requests());
    rig.service->clear_requests();
    const Timed curl = curl_parallel_5(urls, curl_folder / "files");
    curl_rounds.push_back(curl.seconds);
    curl_first.push_back(first_request_after(rig.service->requests(), curl.start));
    bench.ResumeTiming();
  }
  const double n = static_cast<double>(bench.iterations());
  report_rounds(bench, ours_rounds, curl_rounds, "curl", "process_ratio");
  bench.counters["first_ms"] = median(first) * 1000;
  bench.counters["curl_first_ms"] = median(curl_first) * 1000;
  bench.counters["in_flight"] = in_flight / n;
  bench.counters["busy_in_flight"] = busy / n;
}

// The two goals first, so that one run prints both ratios at its start.
BENCHMARK(BM_RefreshChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_DownloadProcess)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_RefreshUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download100)
    ->Arg(5)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
}  // namespace zarivo

int main(int argc, char** argv) {
  zarivo::allocator::keep_freed_blocks_for_reuse();  // as the program does
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
