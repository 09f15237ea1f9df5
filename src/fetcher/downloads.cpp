#include "fetcher/downloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "common/folder_lock.h"
#include "common/image_signature.h"
#include "common/output.h"
#include "fetcher/database_access.h"
#include "fetcher/download_gate.h"
#include "fetcher/service.h"
#include "model/items_file.h"
#include "runtime/blocking.h"
#include "runtime/join.h"
#include "runtime/permits.h"
#include "wallpaper/wallpaper.h"

namespace zarivo {
namespace {

std::optional<uint64_t> size_of_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.st_size);
}

std::optional<std::string>& field_of(ChannelItem& item, const std::string& kind) {
  if (kind == "image") return item.local_image_path;
  if (kind == "depth") return item.local_depth_path;
  return item.local_favicon_path;
}

// One download of a run: the first task that names an address, and every task of the run that
// names it too (the first included), in job order. Their items share the one file.
struct Job {
  const DownloadTask* task;
  std::vector<const DownloadTask*> named_by;
};

struct Outcome {
  const Job* job;
  Result<std::string> path;
};

// A local path of an item whose file is gone (deleted by hand, say), with the address it came
// from.
struct GonePath {
  std::string path;
  std::string url;
};

// The local paths of `items` whose files no longer exist; each is dropped from `items`, so that
// the file counts as missing and is fetched again.
std::vector<GonePath> drop_gone_paths(ItemList& items) {
  std::vector<GonePath> gone;
  const auto check = [&](std::optional<std::string>& local, std::string_view url) {
    if (!local || size_of_file(*local)) return;
    gone.push_back({std::move(*local), std::string(url)});
    local.reset();
  };
  for (auto& item : items) {
    check(item.local_image_path, item.image_url);
    check(item.local_depth_path, item.depth_url.value_or(""));
    check(item.local_favicon_path, item.favicon.value_or(""));
  }
  return gone;
}

// Forgets the gone files: their rows in the database (where a row still names the gone file) and
// their paths in the live list. Answers whether the live list changed.
bool forget_gone_paths(const std::vector<GonePath>& gone, AppState& state,
                       const std::filesystem::path& data_folder) {
  (void)with_database(state.database, [&](CacheDb& db) {
    for (const auto& [path, url] : gone) {
      if (url.empty()) continue;
      const auto recorded = lookup_cached_file(db, url, data_folder);
      if (recorded && !size_of_file(*recorded)) (void)delete_cached_file_record(db, url);
    }
    return true;
  });
  std::unordered_set<std::string_view> paths;
  for (const auto& entry : gone) paths.insert(entry.path);
  bool changed = false;
  auto live = state.item_list.lock();
  if (live.poisoned()) return false;
  for (auto& item : *live) {
    for (auto* local : {&item.local_image_path, &item.local_depth_path, &item.local_favicon_path}) {
      if (*local && paths.contains(**local)) {
        local->reset();
        changed = true;
      }
    }
  }
  return changed;
}

}  // namespace

std::vector<DownloadTask> download_tasks(const ItemList& items, bool depth_enabled) {
  std::vector<DownloadTask> tasks;
  for (const auto& item : items) {
    const std::string key = item.uuid.value_or("");
    if (!item.image_url.empty() && !item.local_image_path) {
      tasks.push_back({key, item.image_url, "image"});
    }
    if (depth_enabled && item.depth_url && !item.depth_url->empty() && !item.local_depth_path) {
      tasks.push_back({key, *item.depth_url, "depth"});
    }
    if (item.favicon && !item.favicon->empty() && !item.local_favicon_path) {
      tasks.push_back({key, *item.favicon, "favicon"});
    }
  }
  return tasks;
}

namespace {

// The run's downloads: one per address, in the order the addresses first appear. A channel's icon
// that all its items name is fetched once, and each of them gets its path.
std::deque<Job> jobs_by_address(const std::vector<DownloadTask>& tasks) {
  std::deque<Job> jobs;  // its elements never move
  std::unordered_map<std::string_view, Job*> job_of_address;
  job_of_address.reserve(tasks.size());
  for (const auto& task : tasks) {
    auto [found, added] = job_of_address.try_emplace(task.file_url, nullptr);
    if (added) found->second = &jobs.emplace_back(Job{&task, {}});
    found->second->named_by.push_back(&task);
  }
  return jobs;
}

// Where a job's file goes, once it is known that it must be fetched.
struct Target {
  std::string local_name;
  std::filesystem::path path;
};

// A job before its request: done (a reused file's path, or a failure), or its target.
using Preparation = std::variant<Result<std::string>, Target>;

// The part of a job that needs no request, run off the runtime's threads: the VIP check, the
// reuse of a valid file already at today's path (a failed record does not matter then, the file
// is there), the removal of a damaged one, and the date folder.
Preparation prepare_job(const DownloadTask& task, const std::filesystem::path& data_folder,
                        DatabaseSlot& database, const std::string& token,
                        const PipelineOptions& options) {
  const std::string& url = task.file_url;
  if (is_vip_url(url) && token.empty()) return fail("未登录 VIP，跳过下载");
  Target target;
  target.local_name = cache_path_for_url(url, options.now());
  target.path = data_folder / "cache" / target.local_name;
  if (const auto size = size_of_file(target.path)) {
    if (is_valid_image_file(target.path)) {
      auto recorded = with_database(database, [&](CacheDb& db) {
        return record_cached_file(db, url, target.local_name, task.kind, *size);
      });
      if (!recorded) return fail(recorded.error());
      return target.path.string();
    }
    ::unlink(target.path.c_str());
    output::out("删除损坏的缓存文件: " + target.path.string());
  }
  if (auto made = ensure_parent_dir(target.path); !made) return fail(made.error());
  return target;
}

// What each request of a run waits for before it goes out: one of the run's requests in flight,
// then the gate. They are counted here rather than by the client alone so that a request that
// waits for its turn holds no pass: a pause waits for the requests under way (and the storing of
// what they brought) and holds back those that wait.
struct RequestTurns {
  runtime::Permits* in_flight = nullptr;  // null: the client's limit alone
  std::shared_ptr<DownloadGate> gate;     // null: nothing holds the requests back
};

// The requests of a prepared job, with the retries.
runtime::Task<Result<std::string>> fetch_job(const http::HttpClient& client,
                                             const DownloadTask& task, const Target& target,
                                             const std::filesystem::path& data_folder,
                                             DatabaseSlot& database, const std::string& token,
                                             const PipelineOptions& options,
                                             const RequestTurns& turns) {
  const std::string& url = task.file_url;
  output::out("Downloading image: " + url);
  const auto record = [&](CacheDb& db) {
    return record_cached_file(db, url, target.local_name, task.kind,
                              size_of_file(target.path).value_or(0));
  };
  const http::Headers headers = is_vip_url(url) ? bearer_headers(url, token) : http::Headers{};
  std::optional<Result<>> recorded;  // the record of the file the last attempt wrote
  auto attempt = [&]() -> runtime::Task<Result<>> {
    std::optional<runtime::PermitGuard> turn;
    if (turns.in_flight) turn.emplace(co_await runtime::acquire_permit(*turns.in_flight));
    const auto pass = co_await DownloadGate::enter(turns.gate);
    auto response = co_await client.get(url, headers);
    // Once this body is here, the next waiting request starts while this one is checked and
    // stored.
    turn.reset();
    if (!response) co_return fail("下载图片请求失败 (" + url + "): " + response.error());
    if (!response->is_success()) {
      co_return fail("下载图片失败，HTTP " + response->status_text() + ": " + url);
    }
    auto body = std::move(*response).bytes();
    if (!body) co_return fail("读取图片数据失败 (" + url + "): " + body.error());
    // The body takes the target's name only once it is whole and a picture, so a cut or wrong
    // transfer never leaves a file that could become the wallpaper.
    if (!has_image_signature(*body)) {
      co_return fail("下载的文件不是有效图片 (" + std::to_string(body->size()) + "字节): " + url);
    }
    // Written and recorded in one step off the runtime's threads; a failed record is not
    // retried (the file stays).
    auto written = co_await runtime::run_blocking([&]() -> Result<> {
      auto done =
          replace_in_folder(data_folder, std::filesystem::path("cache") / target.local_name, *body);
      if (done) recorded = with_database_do(database, record);
      return done;
    });
    if (!written) co_return written;
    output::out("Downloaded to: " + target.path.string());
    co_return Result<>();
  };
  if (auto downloaded = co_await retry_with_backoff(options.download_retry, attempt); !downloaded) {
    co_return fail(downloaded.error());
  }
  if (!*recorded) co_return fail(recorded->error());
  co_return target.path.string();
}

}  // namespace

runtime::Task<Result<std::string>> download_file_to_cache(const http::HttpClient& client,
                                                          const DownloadTask& task,
                                                          const std::filesystem::path& data_folder,
                                                          DatabaseSlot& database,
                                                          const std::string& token,
                                                          const PipelineOptions& options) {
  Preparation prepared = co_await runtime::run_blocking(
      [&] { return prepare_job(task, data_folder, database, token, options); });
  if (auto* done = std::get_if<Result<std::string>>(&prepared)) co_return std::move(*done);
  const RequestTurns turns;
  co_return co_await fetch_job(client, task, std::get<Target>(prepared), data_folder, database,
                               token, options, turns);
}

namespace {

// A job whose file must be fetched, with where it goes.
struct JobToFetch {
  const Job* job;
  Target target;
};

// The jobs to fetch in the order they are prepared, taken by the run's workers one at a time. A
// worker that finds none while more are being prepared waits for the next (each job added, and
// the queue's closing, frees one waiting worker).
class FetchQueue {
 public:
  // Called from any thread.
  void push(JobToFetch job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.release();
  }

  // No more jobs will come: once the queue is empty the workers end.
  void close() { ready_.release(); }

  // The next job, or none once the queue is closed and every job taken.
  runtime::Task<const JobToFetch*> take() {
    co_await ready_.acquire();
    std::lock_guard lock(mutex_);
    if (next_ < jobs_.size()) co_return &jobs_[next_++];
    ready_.release();  // the closing, on to the next waiting worker
    co_return nullptr;
  }

 private:
  std::mutex mutex_;
  std::deque<JobToFetch> jobs_;  // its elements never move
  size_t next_ = 0;
  // One permit per job added, and one for the closing: a worker that finds no job after taking a
  // permit took the closing's.
  runtime::Permits ready_{0};
};

// One run of `download_missing_files`: its steps in order, and what they share.
class DownloadRun {
 public:
  DownloadRun(host::AppHandle& app, AppState& state, PipelineOptions options,
              std::filesystem::path data_folder, std::shared_ptr<DownloadGate> gate)
      : app_(app),
        state_(state),
        options_(std::move(options)),
        data_folder_(std::move(data_folder)),
        gate_(std::move(gate)) {}

  // Three kinds of step pass the gate one by one: the start (the jobs made from the live list as
  // it is then), each request with the storage of what it brought, and the end (the paths into
  // the live list, its save and the announcement). A paused gate holds the next step back and
  // the run goes on where it stood once the gate opens.
  runtime::Task<void> run() {
    {
      const auto pass = co_await DownloadGate::enter(gate_);
      if (!copy_live_state()) co_return;
      // The jobs are made while the client and the engine of its transfers are set up.
      {
        std::vector<runtime::Task<void>> steps;
        steps.push_back(make_jobs());
        steps.push_back(make_client());
        co_await runtime::join_all(std::move(steps));
      }
      switch (start_) {
        case Start::unfinished:
        case Start::config_unreadable:
          co_return;
        case Start::nothing_missing:
          if (dropped_) co_await save_live_list();
          output::out("后台图片下载完成（无待下载项）");
          co_return;
        case Start::requests:
          break;
      }
    }
    co_await fetch_all();
    const auto pass = co_await DownloadGate::enter(gate_);
    const bool updated = write_back();
    if (updated || dropped_) co_await save_live_list();
    if (updated) co_await announce();
    output::out("后台图片下载完成");
  }

 private:
  // How the making of the jobs ended; `unfinished` when it ended in an exception.
  enum class Start { unfinished, nothing_missing, config_unreadable, requests };

  bool copy_live_state() {
    {
      auto live = state_.item_list.lock();
      if (live.poisoned()) return false;
      items_ = *live;
    }
    auto config = state_.config.lock();
    if (config.poisoned()) return false;
    depth_enabled_ = config->depth_enabled;
    return true;
  }

  // Off the runtime's threads, the first step ends once the first requests can go out: a path
  // whose file is gone is dropped (with the file's row, so that the file counts as missing and is
  // fetched again), the jobs are made, and the jobs of the first requests prepared, so that these
  // start together at once. The other jobs are prepared while the first requests are in flight.
  runtime::Task<void> make_jobs() {
    start_ = co_await runtime::run_blocking([this] {
      const std::vector<GonePath> gone = drop_gone_paths(items_);
      dropped_ = !gone.empty() && forget_gone_paths(gone, state_, data_folder_);
      tasks_ = download_tasks(items_, depth_enabled_);
      if (tasks_.empty()) return Start::nothing_missing;
      jobs_ = jobs_by_address(tasks_);
      output::out("开始后台并发下载：" + std::to_string(jobs_.size()) + " 个任务（5 并发）");
      {
        auto config = state_.config.lock();
        if (config.poisoned()) return Start::config_unreadable;
        token_ = config->vip_token;
      }
      first_jobs_ = std::min(options_.parallel_downloads, jobs_.size());
      prepare(0, first_jobs_);
      return Start::requests;
    });
  }

  runtime::Task<void> make_client() {
    client_ = http::build_http_client(options_.download_timeout, options_.connect_timeout,
                                      http::kMaxPictureBytes, options_.parallel_downloads);
    if (client_) co_await client_->ready();
  }

  // Prepares the jobs [first, last): those that need no request end here, the others are queued.
  // Runs off the runtime's threads.
  void prepare(size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      const Job& job = jobs_[i];
      Preparation prepared =
          prepare_job(*job.task, data_folder_, state_.database, token_, options_);
      if (auto* done = std::get_if<Result<std::string>>(&prepared)) {
        add_outcome({&job, std::move(*done)});
      } else {
        queue_.push({&job, std::move(std::get<Target>(prepared))});
      }
    }
  }

  runtime::Task<void> prepare_the_rest() {
    co_await runtime::run_blocking([this] { prepare(first_jobs_, jobs_.size()); });
    queue_.close();
  }

  // Workers take the jobs in order; `in_flight_` keeps `parallel_downloads` of their requests in
  // flight and the others waiting, in order, and as many more workers check, store or record what
  // arrived meanwhile, so a new request starts as soon as a body is in.
  runtime::Task<void> fetch_all() {
    std::vector<runtime::Task<void>> steps;
    if (first_jobs_ < jobs_.size()) {
      steps.push_back(prepare_the_rest());
    } else {
      queue_.close();
    }
    for (size_t i = 0; i < std::min(2 * options_.parallel_downloads, jobs_.size()); ++i) {
      steps.push_back(work());
    }
    co_await runtime::join_all(std::move(steps));
  }

  runtime::Task<void> work() {
    // Named: a temporary that owns something must not stand in an awaited call's arguments.
    const RequestTurns turns{&in_flight_, gate_};
    while (const JobToFetch* next = co_await queue_.take()) {
      const DownloadTask& task = *next->job->task;
      if (!client_) {
        add_outcome(
            {next->job, fail("下载图片请求失败 (" + task.file_url + "): " + client_.error())});
        continue;
      }
      auto path = co_await fetch_job(*client_, task, next->target, data_folder_, state_.database,
                                     token_, options_, turns);
      add_outcome({next->job, std::move(path)});
    }
  }

  // Outcomes are kept in the order the jobs end.
  void add_outcome(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(outcome));
  }

  // The paths go into the live list (which a refresh may have replaced meanwhile) in one pass:
  // each outcome finds the first item of its uuid through an index made once. Answers whether
  // an item got a path.
  bool write_back() {
    bool updated = false;
    auto live = state_.item_list.lock();
    std::unordered_map<std::string_view, ChannelItem*> first_of_uuid;
    if (!live.poisoned()) {
      first_of_uuid.reserve(live->size());
      for (auto& item : *live) {
        if (item.uuid) first_of_uuid.try_emplace(*item.uuid, &item);
      }
    }
    for (const auto& outcome : outcomes_) {
      for (const DownloadTask* task : outcome.job->named_by) {
        if (!outcome.path) {
          output::out("Failed to download " + task->kind + " (" + task->item_key +
                      "): " + outcome.path.error());
          continue;
        }
        if (auto found = first_of_uuid.find(task->item_key); found != first_of_uuid.end()) {
          field_of(*found->second, task->kind) = *outcome.path;
          updated = true;
        }
      }
    }
    return updated;
  }

  runtime::Task<void> save_live_list() {
    co_await runtime::run_blocking([this] {
      ItemList copy;
      {
        auto live = state_.item_list.lock();
        copy = *live;
      }
      (void)save_items_file(copy, data_folder_);
    });
  }

  // The pages hear of the new files, and the wallpaper is set again.
  runtime::Task<void> announce() {
    if (auto emitted = app_.emit("data-updated", "\"images-downloaded\""); !emitted) {
      output::out("Failed to emit data-updated after download: " + emitted.error());
    }
    if (auto set = co_await runtime::run_blocking([this] { return set_wallpaper(state_); }); !set) {
      output::out("Failed to set wallpaper after download: " + set.error());
    }
  }

  host::AppHandle& app_;
  AppState& state_;
  const PipelineOptions options_;
  const std::filesystem::path data_folder_;
  const std::shared_ptr<DownloadGate> gate_;  // null: nothing holds the run back

  ItemList items_;  // the copy of the live list the jobs are made from
  bool depth_enabled_ = false;
  Start start_ = Start::unfinished;
  bool dropped_ = false;  // a gone file's path was dropped from the live list
  std::vector<DownloadTask> tasks_;
  std::deque<Job> jobs_;   // its elements never move
  size_t first_jobs_ = 0;  // prepared in the first step
  std::string token_;
  Result<http::HttpClient> client_ = fail("no client yet");

  FetchQueue queue_;
  runtime::Permits in_flight_{options_.parallel_downloads};  // the requests on their way
  std::mutex mutex_;  // guards outcomes_, which preparing and fetching jobs add to
  std::vector<Outcome> outcomes_;
};

}  // namespace

runtime::Task<void> download_missing_files(host::AppHandle& app, AppState& state,
                                           PipelineOptions options) {
  auto data_folder = app.app_data_dir();
  if (!data_folder) co_return;
  DownloadRun run(app, state, std::move(options), std::move(*data_folder),
                  app.managed_state().try_get<DownloadGate>());
  co_await run.run();
}

runtime::Task<void> set_wallpaper_after_refresh(AppState& state) {
  if (auto set = co_await runtime::run_blocking([&] { return set_wallpaper(state); }); !set) {
    output::out("Failed to set wallpaper after refresh: " + set.error());
  }
}

}  // namespace zarivo
