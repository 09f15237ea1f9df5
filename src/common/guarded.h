#pragma once
// A value behind its own mutex that remembers when a holder ended by an exception.
//
// Such a lock is poisoned from then on: every later taker still gets the lock and the value, and
// learns of the poisoning, so that it can decide what to do (the cache users answer
// "数据库锁获取失败: {}" with `kPoisonedLockText`; the state commands treat it as an internal
// fault).

#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace zarivo {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_),
          poisoned_(other.poisoned_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_ = true;
      }
    }

    // Whether the lock was poisoned when this holder took it.
    bool poisoned() const { return poisoned_; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Lock(Guarded& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner),
          lock_(std::move(lock)),
          exceptions_at_entry_(std::uncaught_exceptions()),
          poisoned_(owner.poisoned_) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
    bool poisoned_;
  };

  Lock lock() { return Lock(*this, std::unique_lock<std::mutex>(mutex_)); }

  std::optional<Lock> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Lock(*this, std::move(lock));
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;  // written and read only under mutex_
};

}  // namespace zarivo
