#pragma once
// A type-erased, move-only completion handler of an asynchronous operation, for operations whose
// result arrives on another thread (the HTTP engine, the manual clock). Completing it posts the
// handler to the handler's own executor, so an awaiting coroutine resumes on its runtime, never on
// the thread that delivered the result. Dropping it without completing destroys the handler (and
// with it a suspended coroutine frame) without resuming anything.

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zarivo::runtime {

template <class... Args>
class Completion {
 public:
  Completion() = default;

  template <class Handler>
  requires(!std::is_same_v<std::decay_t<Handler>, Completion>) explicit Completion(
      Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Posts the handler with `args` to its executor; the completion is empty afterwards.
  void post(Args... args) {
    auto impl = std::move(impl_);
    if (impl) impl->post(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args&&... args) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& handler) : handler(std::move(handler)) {}
    void post(Args&&... args) override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler),
                            values = std::make_tuple(std::move(args)...)]() mutable {
        std::apply([&](auto&&... unpacked) { std::move(handler)(std::move(unpacked)...); },
                   std::move(values));
      });
    }
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace zarivo::runtime
