#pragma once
// A few threads that share the rows of the mesh steps. Work is handed out in chunks from a
// counter; the calling thread takes chunks too and waits only for chunks already taken, so a
// helper that wakes late (a busy machine) costs nothing but its absence, and each job is over
// when its call returns. An exception thrown by a chunk (std::bad_alloc) stops the job and is
// rethrown to the caller.
//
// Starting a thread is slow on some machines (about 100 µs each in a virtual machine), so the
// constructor starts only the first helper, which starts the others and then helps: a team can
// be made before a slow step and be ready when it ends, and a job given to it earlier runs on
// whichever helpers are there.
//
// A job's chunks may also become available over time (start with fewer available, then
// make_available): helpers sleep outside the job until a chunk is there, so the caller, which
// takes the rest at the end, never waits for a helper that is only waiting.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace zarivo::depth {

class RowTeam {
 public:
  // Up to `members` threads, the caller included; fewer when the machine has fewer cores or
  // refuses to start a thread. RowTeam(1) starts none.
  explicit RowTeam(size_t members) {
    if (members <= 1) return;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    members_ = std::min(members, cores);
    if (members_ <= 1) return;
    helpers_.reserve(members_ - 2);  // pushing a started helper never allocates
    try {
      first_helper_ = std::thread([this] {
        start_helpers(members_ - 2);
        help();
      });
    } catch (const std::system_error&) {
      members_ = 1;
    }
  }

  // Ends a job that was started and not finished (see cancel), then the helpers.
  ~RowTeam() {
    cancel();
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (first_helper_.joinable()) first_helper_.join();
    for (auto& helper : helpers_) helper.join();  // none is added once the first helper is gone
  }

  RowTeam(const RowTeam&) = delete;
  RowTeam& operator=(const RowTeam&) = delete;

  // The members the team was made for, the caller included (helpers still starting count).
  size_t size() const { return members_; }

  // Runs body(first, last) over [0, count) in chunks of `chunk` (0: a few chunks per member).
  void for_rows(size_t count, std::function<void(size_t, size_t)> body, size_t chunk = 0) {
    start(count, std::move(body), chunk);
    finish();
  }

  // for_rows in two halves: start() hands the chunks to the helpers and returns at once;
  // finish() makes them all available, takes the chunks left on the calling thread, waits for
  // those taken and rethrows a chunk's exception. One job at a time: each start() is followed by
  // a finish() or a cancel(). Only the chunks that start below `available` may be taken until
  // make_available() raises it.
  void start(size_t count, std::function<void(size_t, size_t)> body, size_t chunk = 0,
             size_t available = SIZE_MAX) {
    if (chunk == 0) chunk = std::max<size_t>(1, count / (4 * size()));
    Job& job = job_storage_.emplace(std::move(body), count, chunk, std::min(available, count));
    if (members_ <= 1 || chunk >= count) return;
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
    }
    if (job.has_chunk()) wake_.notify_all();
  }

  // Lets the chunks that start below `available` be taken. Waking a thread is slow (it can take
  // longer than a chunk), so only as many sleeping helpers are woken as there are chunks left
  // beyond what the helpers inside the job take when they are done with their current one.
  void make_available(size_t available) {
    size_t wake = 0;
    {
      std::lock_guard lock(mutex_);
      Job& job = *job_storage_;
      const size_t before = job.available;
      const size_t after = std::max(before, std::min(available, job.count));
      job.available = after;
      const size_t next = job.next;
      if (job_ == &job && after > next) {
        const size_t untaken = (after - next + job.chunk - 1) / job.chunk;
        wake = untaken > job.joined ? untaken - job.joined : 0;
      }
    }
    if (wake >= members_ - 1) {
      wake_.notify_all();
    } else {
      for (size_t i = 0; i < wake; ++i) wake_.notify_one();
    }
  }

  void finish() {
    make_available(SIZE_MAX);
    job_storage_->run();
    wait_for_helpers();
    const std::exception_ptr failure = job_storage_->failure;
    job_storage_.reset();
    if (failure) std::rethrow_exception(failure);
  }

  // Ends a started job without finishing it: no more chunks are handed out, those running are
  // waited for, and an exception is dropped. Nothing when no job is started.
  void cancel() {
    if (!job_storage_) return;
    job_storage_->next = job_storage_->count;
    wait_for_helpers();
    job_storage_.reset();
  }

 private:
  struct Job {
    Job(std::function<void(size_t, size_t)> body, size_t count, size_t chunk, size_t available)
        : body(std::move(body)), count(count), chunk(chunk), available(available) {}

    std::function<void(size_t, size_t)> body;
    size_t count;
    size_t chunk;
    std::atomic<size_t> next{0};
    std::atomic<size_t> available;  // raised under the team's mutex
    size_t joined = 0;              // helpers inside run(), guarded by the team's mutex
    std::mutex failure_mutex;
    std::exception_ptr failure;

    // Whether a chunk is there to be taken.
    bool has_chunk() const { return next.load() < available.load(); }

    // The next available chunk's first row, or `count` when there is none.
    size_t take() {
      size_t first = next.load();
      while (first < available.load()) {
        if (next.compare_exchange_weak(first, first + chunk)) return first;
      }
      return count;
    }

    void run() {
      for (size_t first; (first = take()) < count;) {
        try {
          body(first, std::min(count, first + chunk));
        } catch (...) {
          std::lock_guard lock(failure_mutex);
          if (!failure) failure = std::current_exception();
          next = count;  // hand out no more chunks
        }
      }
    }
  };

  // Starts `count` more helpers, fewer when the team is being destroyed or a thread is refused.
  void start_helpers(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      std::thread helper;
      try {
        helper = std::thread([this] { help(); });
      } catch (const std::system_error&) {
        return;
      }
      std::lock_guard lock(mutex_);
      helpers_.push_back(std::move(helper));
      if (stop_) return;
    }
  }

  // No helper joins the current job from here on; returns when those inside it have left.
  void wait_for_helpers() {
    std::unique_lock lock(mutex_);
    job_ = nullptr;
    done_.wait(lock, [&] { return job_storage_->joined == 0; });
  }

  void help() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || (job_ && job_->has_chunk()); });
      if (stop_) return;
      Job* job = job_;
      ++job->joined;
      lock.unlock();
      job->run();
      lock.lock();
      if (--job->joined == 0) done_.notify_all();
    }
  }

  size_t members_ = 1;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  Job* job_ = nullptr;
  std::optional<Job> job_storage_;
  bool stop_ = false;
  std::thread first_helper_;
  std::vector<std::thread> helpers_;  // the others, added by the first helper under the mutex
};

// How many members a step over `pixels` pixels is worth: small grids stay on the calling thread.
inline size_t team_size_for(uint64_t pixels) {
  constexpr uint64_t kPixelsPerMember = 128 * 1024;
  return static_cast<size_t>(std::clamp<uint64_t>(pixels / kPixelsPerMember, 1, 8));
}

}  // namespace zarivo::depth
