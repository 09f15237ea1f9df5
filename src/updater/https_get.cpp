/*
 * Runs each HTTPS GET on a dedicated thread. https_get builds a shared Job, stores the coroutine's
 * completion handler in it and gives it to the TransferThreads service of the awaiting task's
 * execution context. The thread runs perform, which configures a libcurl easy handle and follows
 * redirects itself, checking each target for https and giving each request only the time left. The
 * libcurl callbacks all write into that Job, and finish posts its result back to the runtime.
 */
#include "updater/https_get.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "fetcher/curl_setup.h"
#include "runtime/completion.h"
#include "updater/trust_anchors.h"

namespace zarivo::updater {
namespace {

constexpr int kMaxRedirects = 10;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Shared state of one transfer. The callbacks reach it through libcurl's user pointer, and finish
// moves its result and completion out.
struct Job {
  std::string url;
  HttpsGetOptions options;
  BodyObserver observer;
  std::optional<TrustAnchors> extra_anchors;  // from `options.ca_file`
  std::atomic<bool> cancelled{false};
  runtime::Completion<Result<HttpsReply>> completion;
  std::thread thread;
  Result<HttpsReply> result;

  // The answer being received.
  CURL* easy = nullptr;
  bool keep_body = false;
  std::string body;
  std::optional<std::string> refusal;  // why a callback stopped the transfer
};

std::string too_large(uint64_t limit) { return "响应大于 " + std::to_string(limit) + " 字节"; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& job = *static_cast<Job*>(user);
  const std::string_view line(data, size * count);
  // A new status line begins another response, so whatever the previous one decided about keeping
  // its body no longer holds.
  if (line.starts_with("HTTP/")) {
    job.keep_body = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(job.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      job.keep_body = true;
      // libcurl reports -1 when no Content-Length was sent, and then only on_body enforces the
      // limit. Example: a limit of 1000 and an announced length of 1500 refuse the transfer before
      // any body byte arrives.
      curl_off_t length = -1;
      curl_easy_getinfo(job.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0 && static_cast<uint64_t>(length) > job.options.max_body_bytes) {
        job.refusal = too_large(job.options.max_body_bytes);
        // Returning less than the bytes given makes libcurl abort the transfer; perform then
        // reports refusal instead of libcurl's own error.
        return 0;
      }
      if (job.observer.started) {
        job.observer.started(length >= 0 ? std::optional<uint64_t>(length) : std::nullopt);
      }
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& job = *static_cast<Job*>(user);
  const size_t length = size * count;
  if (!job.keep_body) return length;  // a redirect's or a failure's body
  // The check comes before appending, so the kept body never exceeds the limit. With 1000 bytes
  // kept, a limit of 1024 and a 100-byte chunk, 1100 > 1024 refuses.
  if (job.body.size() + length > job.options.max_body_bytes) {
    job.refusal = too_large(job.options.max_body_bytes);
    return 0;
  }
  job.body.append(data, length);
  if (job.observer.chunk) job.observer.chunk(length);
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer. shutdown sets cancelled so that joining the thread does
  // not wait for the download to end.
  return static_cast<Job*>(user)->cancelled.load() ? 1 : 0;
}

// Adds the extra authorities to those libcurl has loaded for the connection (the system's).
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  const auto& job = *static_cast<Job*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  // A failed add fails the connection's TLS set-up rather than going on with the system's
  // authorities alone.
  if (store == nullptr || !job.extra_anchors->add_to(store)) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

Result<> configure(Job& job, const std::array<char, CURL_ERROR_SIZE>& error_buffer) {
  CURL* easy = job.easy;
  const HttpsGetOptions& options = job.options;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_ERRORBUFFER, error_buffer.data());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (job.extra_anchors) {
    set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&job));
  }
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.connect_timeout.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  if (options.stall_timeout.count() > 0) {
    // LOW_SPEED_TIME takes whole seconds, so the stall time is rounded up, with a floor of one.
    // Example: 1500 ms becomes 2 s, so less than 1 byte per second for 2 s fails the transfer.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(options.stall_timeout);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(seconds.count(), 1)));
  }
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&job));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&job));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&job));
  if (!ok) return fail("could not configure the transfer");
  return {};
}

std::string describe(CURLcode code, const std::array<char, CURL_ERROR_SIZE>& error_buffer) {
  // The buffer holds libcurl's more detailed message when it wrote one. perform clears its first
  // byte before each request so that an older message is not reused.
  return error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);
}

// Runs the whole exchange on the calling thread.
Result<HttpsReply> perform(Job& job) {
  if (!is_https_url(job.url)) return fail("拒绝非 HTTPS 地址");
  if (!job.options.ca_file.empty()) {
    auto anchors = TrustAnchors::read(job.options.ca_file);
    if (!anchors) return fail(anchors.error());
    job.extra_anchors = std::move(*anchors);
  }
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return fail("could not create a transfer");
  job.easy = easy.get();
  if (auto configured = configure(job, error_buffer); !configured) return fail(configured.error());

  using Clock = std::chrono::steady_clock;
  // One deadline covers all requests. With a 5000 ms timeout and a first request that takes 2000
  // ms, the redirected request gets about 3000 ms.
  const auto deadline = Clock::now() + job.options.timeout;
  std::string url = job.url;
  for (int redirects = 0;; ++redirects) {
    if (job.options.timeout.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return fail("Operation timed out after " + std::to_string(job.options.timeout.count()) +
                    " milliseconds");
      }
      curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    error_buffer[0] = '\0';
    job.keep_body = false;
    job.body.clear();
    const CURLcode code = curl_easy_perform(easy.get());
    // This is checked before the code, because a refusal also shows up as a libcurl write or
    // header error.
    if (job.refusal) return fail(*job.refusal);
    if (code != CURLE_OK) return fail(describe(code, error_buffer));

    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location);
    if (is_redirect(status) && location != nullptr) {
      if (!is_https_url(location))
        return fail(std::string("拒绝重定向到非 HTTPS 地址: ") + location);
      // redirects counts the redirects already followed, so the tenth is still followed and an
      // eleventh fails.
      if (redirects == kMaxRedirects) {
        return fail("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      }
      url = location;
      continue;
    }
    // Any status that is not a followed redirect ends the loop, including an error such as 404.
    // Its body is empty then, because on_body kept none of it.
    return HttpsReply{static_cast<int>(status), std::move(url), std::move(job.body)};
  }
}

// The transfer threads of one runtime. A thread that finishes while the runtime lives posts its
// result and detaches; at the runtime's shutdown the remaining ones are stopped and joined, and
// their awaiting tasks are destroyed with their completions.
class TransferThreads final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit TransferThreads(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // The thread is created while mutex_ is held. finish takes the same lock, so it cannot detach
  // the thread before job->thread is assigned.
  void start(std::shared_ptr<Job> job) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;  // no task runs after the shutdown, so none gets here
    jobs_.push_back(job);
    job->thread = std::thread([this, job] {
      job->result = perform(*job);
      job->easy = nullptr;
      finish(job);
    });
  }

 private:
  void finish(const std::shared_ptr<Job>& job) {
    std::unique_lock lock(mutex_);
    // Once shutdown has begun, the job sits in shutdown's own list, which joins this thread and
    // drops the completion, so nothing is posted.
    if (stopped_) return;  // shutdown joins this thread
    jobs_.remove(job);
    job->thread.detach();
    auto completion = std::move(job->completion);
    auto result = std::move(job->result);
    lock.unlock();
    completion.post(std::move(result));
  }

  void shutdown() override {
    std::list<std::shared_ptr<Job>> jobs;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      jobs.swap(jobs_);
    }
    // Every job is marked cancelled before any join, so the transfers stop together rather than
    // one after another.
    for (auto& job : jobs) job->cancelled = true;
    for (auto& job : jobs) {
      if (job->thread.joinable()) job->thread.join();
    }
    // Dropping a completion destroys the task that awaits it.
    for (auto& job : jobs) auto dropped = std::move(job->completion);
  }

  std::mutex mutex_;
  bool stopped_ = false;
  std::list<std::shared_ptr<Job>> jobs_;
};

asio::execution_context::id TransferThreads::id;

}  // namespace

bool is_https_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const bool https = std::string_view(scheme) == "https";  // libcurl gives it in lower case
  curl_free(scheme);
  return https;
}

runtime::Task<Result<HttpsReply>> https_get(std::string url, HttpsGetOptions options,
                                            BodyObserver observer) {
  if (auto set_up = curl::set_up(); !set_up) co_return fail(set_up.error());
  auto job = std::make_shared<Job>();
  job->url = std::move(url);
  job->options = std::move(options);
  job->observer = std::move(observer);
  // The service belongs to the awaiting task's execution context, so its shutdown runs when that
  // runtime is destroyed.
  auto& context = asio::query(co_await asio::this_coro::executor, asio::execution::context);
  auto& threads = asio::use_service<TransferThreads>(context);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpsReply>)>(
      [&](auto handler) {
        job->completion = runtime::Completion<Result<HttpsReply>>(std::move(handler));
        threads.start(job);
      },
      asio::use_awaitable);
}

}  // namespace zarivo::updater
