#pragma once
// A few threads that share the rows of the mesh steps. Work is handed out in chunks from a
// counter; the calling thread takes chunks too and waits only for chunks already taken, so a
// helper that wakes late (a busy machine) costs nothing but its absence, and each job is over
// when its call returns. An exception thrown by a chunk (std::bad_alloc) stops the job and is
// rethrown to the caller.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zarivo::depth {

class RowTeam {
 public:
  // Up to `members` threads, the caller included; fewer when the machine has fewer cores or
  // refuses to start a thread. RowTeam(1) starts none.
  explicit RowTeam(size_t members) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t wanted = std::min(members, cores);
    for (size_t i = 1; i < wanted; ++i) {
      try {
        helpers_.emplace_back([this] { help(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  ~RowTeam() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& helper : helpers_) helper.join();
  }

  RowTeam(const RowTeam&) = delete;
  RowTeam& operator=(const RowTeam&) = delete;

  size_t size() const { return helpers_.size() + 1; }

  // Runs body(first, last) over [0, count) in chunks of `chunk` (0: a few chunks per member).
  void for_rows(size_t count, const std::function<void(size_t, size_t)>& body, size_t chunk = 0) {
    if (count == 0) return;
    if (chunk == 0) chunk = std::max<size_t>(1, count / (4 * size()));
    Job job(body, count, chunk);
    if (helpers_.empty() || chunk >= count) {
      job.run();
    } else {
      share(job);
    }
    if (job.failure) std::rethrow_exception(job.failure);
  }

 private:
  struct Job {
    Job(const std::function<void(size_t, size_t)>& body, size_t count, size_t chunk)
        : body(&body), count(count), chunk(chunk) {}

    const std::function<void(size_t, size_t)>* body;
    size_t count;
    size_t chunk;
    std::atomic<size_t> next{0};
    size_t joined = 0;  // helpers inside run(), guarded by the team's mutex
    std::mutex failure_mutex;
    std::exception_ptr failure;

    void run() {
      for (size_t first; (first = next.fetch_add(chunk)) < count;) {
        try {
          (*body)(first, std::min(count, first + chunk));
        } catch (...) {
          std::lock_guard lock(failure_mutex);
          if (!failure) failure = std::current_exception();
          next = count;  // hand out no more chunks
        }
      }
    }
  };

  void share(Job& job) {
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    job.run();
    std::unique_lock lock(mutex_);
    job_ = nullptr;  // no helper joins from here on
    done_.wait(lock, [&] { return job.joined == 0; });
  }

  void help() {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      Job* job = job_;
      if (!job) continue;
      ++job->joined;
      lock.unlock();
      job->run();
      lock.lock();
      if (--job->joined == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  Job* job_ = nullptr;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

// How many members a step over `pixels` pixels is worth: small grids stay on the calling thread.
inline size_t team_size_for(uint64_t pixels) {
  constexpr uint64_t kPixelsPerMember = 128 * 1024;
  return static_cast<size_t>(std::clamp<uint64_t>(pixels / kPixelsPerMember, 1, 8));
}

}  // namespace zarivo::depth
