#pragma once
// A value behind a mutex with a poison flag: when a holder leaves its lock by an exception, the
// value may be half-changed, so every later lock() answers absent and callers report
// "<name> poisoned" instead of working on it.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tovik {

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Lock&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T* operator->() const { return &owner_->value_; }
    T& operator*() const { return owner_->value_; }
    // For condition-variable waits on the same mutex.
    std::unique_lock<std::mutex>& native() { return lock_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class Guarded;
    Lock(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Absent when the value is poisoned.
  std::optional<Lock> lock() {
    std::unique_lock<std::mutex> l(mutex_);
    if (poisoned_.load()) return std::nullopt;
    return Lock(this, std::move(l));
  }
  bool poisoned() const { return poisoned_.load(); }
  // Marks the value unusable; used where a holder detects a failure itself, and by tests.
  void poison() { poisoned_.store(true); }
  void clear_poison_for_testing() { poisoned_.store(false); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace tovik
