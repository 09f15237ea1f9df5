#include "fetcher/downloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "common/files.h"
#include "common/image_signature.h"
#include "common/output.h"
#include "fetcher/database_access.h"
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

// The requests of a prepared job, with the retries.
runtime::Task<Result<std::string>> fetch_job(const http::HttpClient& client,
                                             const DownloadTask& task, const Target& target,
                                             DatabaseSlot& database, const std::string& token,
                                             const PipelineOptions& options) {
  const std::string& url = task.file_url;
  output::out("Downloading image: " + url);
  const auto record = [&](CacheDb& db) {
    return record_cached_file(db, url, target.local_name, task.kind,
                              size_of_file(target.path).value_or(0));
  };
  const http::Headers headers = is_vip_url(url) ? bearer_headers(url, token) : http::Headers{};
  std::optional<Result<>> recorded;  // the record of the file the last attempt wrote
  auto attempt = [&]() -> runtime::Task<Result<>> {
    // The client keeps the run's requests in flight at its limit: once this body is here, the
    // next waiting request starts while this one is checked and stored.
    auto response = co_await client.get(url, headers);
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
      auto done = files::replace_file(target.path, *body);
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
  co_return co_await fetch_job(client, task, std::get<Target>(prepared), database, token, options);
}

runtime::Task<void> download_missing_files(host::AppHandle& app, AppState& state,
                                           PipelineOptions options) {
  auto data_folder = app.app_data_dir();
  if (!data_folder) co_return;
  ItemList items;
  bool depth_enabled;
  {
    auto live = state.item_list.lock();
    if (live.poisoned()) co_return;
    items = *live;
  }
  {
    auto config = state.config.lock();
    if (config.poisoned()) co_return;
    depth_enabled = config->depth_enabled;
  }
  const auto save_live_list = [&] {
    return runtime::run_blocking([&] {
      ItemList copy;
      {
        auto live = state.item_list.lock();
        copy = *live;
      }
      (void)save_items_file(copy, *data_folder);
    });
  };

  // Everything before the requests is done off the runtime's threads, many jobs in one step. The
  // first step ends once the first requests can go out: a path whose file is gone is dropped
  // (with the file's row, so that the file counts as missing and is fetched again), the jobs are
  // made, and the jobs of the first requests prepared, so that these start together at once. The
  // client and the engine of its transfers are set up on a worker meanwhile. The other jobs are
  // prepared while the first requests are in flight. Jobs that need no request end there.
  std::vector<DownloadTask> tasks;
  std::deque<Job> jobs;
  std::string token;
  std::vector<Outcome> outcomes;
  std::deque<std::pair<const Job*, Target>> to_fetch;  // its elements never move
  std::mutex mutex;
  const auto prepare_jobs = [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      const Job& job = jobs[i];
      Preparation prepared = prepare_job(*job.task, *data_folder, state.database, token, options);
      std::lock_guard lock(mutex);
      if (auto* done = std::get_if<Result<std::string>>(&prepared)) {
        outcomes.push_back({&job, std::move(*done)});
      } else {
        to_fetch.emplace_back(&job, std::move(std::get<Target>(prepared)));
      }
    }
  };
  enum class Start { nothing_missing, config_unreadable, requests };
  bool dropped = false;
  size_t first_jobs = 0;
  std::optional<Start> start;  // none when the step ended in an exception
  const auto first_step = [&]() -> runtime::Task<void> {
    start = co_await runtime::run_blocking([&] {
      const std::vector<GonePath> gone = drop_gone_paths(items);
      dropped = !gone.empty() && forget_gone_paths(gone, state, *data_folder);
      tasks = download_tasks(items, depth_enabled);
      if (tasks.empty()) return Start::nothing_missing;
      jobs = jobs_by_address(tasks);
      output::out("开始后台并发下载：" + std::to_string(jobs.size()) + " 个任务（5 并发）");
      {
        auto config = state.config.lock();
        if (config.poisoned()) return Start::config_unreadable;
        token = config->vip_token;
      }
      first_jobs = std::min(options.parallel_downloads, jobs.size());
      prepare_jobs(0, first_jobs);
      return Start::requests;
    });
  };
  std::optional<http::HttpClient> client;
  const auto client_ready = [&]() -> runtime::Task<void> {
    client = http::build_http_client(options.download_timeout, options.connect_timeout,
                                     http::kMaxPictureBytes, options.parallel_downloads);
    co_await client->ready();
  };
  {
    std::vector<runtime::Task<void>> steps;
    steps.push_back(first_step());
    steps.push_back(client_ready());
    co_await runtime::join_all(std::move(steps));
  }
  if (!start) co_return;
  if (start == Start::nothing_missing) {
    if (dropped) co_await save_live_list();
    output::out("后台图片下载完成（无待下载项）");
    co_return;
  }
  if (start == Start::config_unreadable || !client) co_return;
  const auto prepare = [&](size_t first, size_t last) {
    return runtime::run_blocking([&, first, last] { prepare_jobs(first, last); });
  };

  // Workers take the jobs in order; the client keeps `parallel_downloads` of their requests in
  // flight and the others waiting, in order, and as many more workers check, store or record what
  // arrived meanwhile, so a new request starts as soon as a body is in. A worker that finds no job
  // while the others are still being prepared waits for them. Outcomes are kept in the order the
  // jobs end.
  runtime::Permits rest_prepared(0);  // released once, when every job is prepared
  bool all_prepared = first_jobs == jobs.size();
  size_t next = 0;
  auto worker = [&]() -> runtime::Task<void> {
    for (;;) {
      const std::pair<const Job*, Target>* job = nullptr;
      {
        std::lock_guard lock(mutex);
        if (next < to_fetch.size()) {
          job = &to_fetch[next++];
        } else if (all_prepared) {
          co_return;
        }
      }
      if (!job) {
        co_await rest_prepared.acquire();
        rest_prepared.release();  // and so on to the next waiting worker
        continue;
      }
      auto path = co_await fetch_job(*client, *job->first->task, job->second, state.database, token,
                                     options);
      std::lock_guard lock(mutex);
      outcomes.push_back({job->first, std::move(path)});
    }
  };
  auto prepare_the_rest = [&]() -> runtime::Task<void> {
    co_await prepare(first_jobs, jobs.size());
    {
      std::lock_guard lock(mutex);
      all_prepared = true;
    }
    rest_prepared.release();
  };
  std::vector<runtime::Task<void>> workers;
  if (!all_prepared) workers.push_back(prepare_the_rest());
  for (size_t i = 0; i < std::min(2 * options.parallel_downloads, jobs.size()); ++i) {
    workers.push_back(worker());
  }
  co_await runtime::join_all(std::move(workers));

  // The paths go into the live list (which a refresh may have replaced meanwhile) in one pass:
  // each outcome finds the first item of its uuid through an index made once.
  bool updated = false;
  {
    auto live = state.item_list.lock();
    std::unordered_map<std::string_view, ChannelItem*> first_of_uuid;
    if (!live.poisoned()) {
      first_of_uuid.reserve(live->size());
      for (auto& item : *live) {
        if (item.uuid) first_of_uuid.try_emplace(*item.uuid, &item);
      }
    }
    for (const auto& outcome : outcomes) {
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
  }

  if (updated || dropped) co_await save_live_list();
  if (updated) {
    if (auto emitted = app.emit("data-updated", "\"images-downloaded\""); !emitted) {
      output::out("Failed to emit data-updated after download: " + emitted.error());
    }
    if (auto set = co_await runtime::run_blocking([&] { return set_wallpaper(state); }); !set) {
      output::out("Failed to set wallpaper after download: " + set.error());
    }
  }
  output::out("后台图片下载完成");
}

runtime::Task<void> set_wallpaper_after_refresh(AppState& state) {
  if (auto set = co_await runtime::run_blocking([&] { return set_wallpaper(state); }); !set) {
    output::out("Failed to set wallpaper after refresh: " + set.error());
  }
}

}  // namespace zarivo
