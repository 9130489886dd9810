#pragma once
// The async runtime shared by the whole process: a fixed pool of worker threads for short tasks, a
// pool for blocking work that grows whenever every one of its threads is busy (some waits last
// minutes) and shrinks again when threads stay idle, and timers. No exception escapes a task: one
// that throws is caught and reported on standard error.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace tovik::runtime {

using Task = std::function<void()>;
using TimerId = std::uint64_t;

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;  // 0: one per processor, at least 2
    std::chrono::milliseconds blocking_idle{10'000};  // an idle blocking thread ends after this
    unsigned blocking_max = 512;
  };
  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // finishes queued work, then joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, created on first use and never destroyed.
  static Runtime& shared();

  void spawn(Task task);
  void spawn_blocking(Task task);

  // Runs `fn` on the blocking pool; the future carries its value.
  template <class F>
  auto blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    spawn_blocking([promise, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future;
  }

  // Runs `task` on the worker pool once `delay` has passed, unless cancelled first.
  TimerId after(std::chrono::milliseconds delay, Task task);
  bool cancel(TimerId id);  // true when the timer had not fired yet

  unsigned worker_count() const;
  unsigned blocking_threads() const;  // alive now

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // blocking threads keep it alive until they have left
};

// A multi-producer, multi-consumer queue that can be closed; receivers get nothing once it is closed
// and empty.
template <class T>
class Channel {
 public:
  bool send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop_locked();
  }
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return pop_locked();
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return pop_locked();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Queues `task` to run on the thread that runs the GLib default main context (the UI thread), in
// order of posting. Safe from any thread; the task runs even when posted from the UI thread itself,
// but only after the current handler returns.
void post_ui(Task task);

}  // namespace tovik::runtime
