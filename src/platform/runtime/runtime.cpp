#include "platform/runtime/runtime.hpp"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <thread>
#include <vector>

namespace tovik::runtime {
namespace {

void run_guarded(Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tovik: task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tovik: task failed\n");
  }
}

}  // namespace

struct Runtime::Impl {
  Options options;

  // Worker pool.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> queue;
  std::vector<std::thread> workers;
  bool stopping = false;

  // Blocking pool.
  std::mutex bmu;
  std::condition_variable bcv;
  std::condition_variable bdone;
  std::deque<Task> bqueue;
  unsigned bthreads = 0;
  unsigned bidle = 0;
  bool bstopping = false;

  // Timers, ordered by deadline.
  std::mutex tmu;
  std::condition_variable tcv;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, Task>> timers;
  TimerId next_timer = 1;
  std::thread timer_thread;
  bool tstopping = false;

  void worker_loop() {
    for (;;) {
      Task t;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        t = std::move(queue.front());
        queue.pop_front();
      }
      run_guarded(t);
    }
  }

  void blocking_loop() {
    std::unique_lock lock(bmu);
    for (;;) {
      if (!bqueue.empty()) {
        Task t = std::move(bqueue.front());
        bqueue.pop_front();
        lock.unlock();
        run_guarded(t);
        t = nullptr;
        lock.lock();
        continue;
      }
      if (bstopping) break;
      ++bidle;
      bool woke = bcv.wait_for(lock, options.blocking_idle, [&] { return bstopping || !bqueue.empty(); });
      --bidle;
      if (!woke) break;  // idle too long
    }
    --bthreads;
    bdone.notify_all();
  }

  void timer_loop() {
    std::unique_lock lock(tmu);
    while (!tstopping) {
      if (timers.empty()) {
        tcv.wait(lock);
        continue;
      }
      // The deadline is copied: a cancel while waiting may erase this very entry.
      const auto deadline = timers.begin()->first;
      if (tcv.wait_until(lock, deadline) == std::cv_status::timeout || std::chrono::steady_clock::now() >= deadline) {
        auto it = timers.begin();
        if (it == timers.end() || it->first > std::chrono::steady_clock::now()) continue;
        Task t = std::move(it->second.second);
        timers.erase(it);
        lock.unlock();
        push(std::move(t));
        lock.lock();
      }
    }
  }

  void push(Task t) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(t));
    }
    cv.notify_one();
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  unsigned n = options.workers;
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) impl_->workers.emplace_back([this] { impl_->worker_loop(); });
  impl_->timer_thread = std::thread([this] { impl_->timer_loop(); });
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(impl_->tmu);
    impl_->tstopping = true;
  }
  impl_->tcv.notify_all();
  impl_->timer_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->workers) t.join();
  std::unique_lock lock(impl_->bmu);
  impl_->bstopping = true;
  impl_->bcv.notify_all();
  impl_->bdone.wait(lock, [&] { return impl_->bthreads == 0; });
}

Runtime& Runtime::shared() {
  static Runtime* rt = new Runtime();
  return *rt;
}

void Runtime::spawn(Task task) { impl_->push(std::move(task)); }

void Runtime::spawn_blocking(Task task) {
  std::lock_guard lock(impl_->bmu);
  impl_->bqueue.push_back(std::move(task));
  // Grow when no idle thread is left to take it.
  if (impl_->bidle < impl_->bqueue.size() && impl_->bthreads < impl_->options.blocking_max) {
    ++impl_->bthreads;
    std::thread([impl = impl_] { impl->blocking_loop(); }).detach();
  }
  impl_->bcv.notify_one();
}

TimerId Runtime::after(std::chrono::milliseconds delay, Task task) {
  TimerId id;
  {
    std::lock_guard lock(impl_->tmu);
    id = impl_->next_timer++;
    impl_->timers.emplace(std::chrono::steady_clock::now() + delay, std::make_pair(id, std::move(task)));
  }
  impl_->tcv.notify_all();
  return id;
}

bool Runtime::cancel(TimerId id) {
  std::lock_guard lock(impl_->tmu);
  for (auto it = impl_->timers.begin(); it != impl_->timers.end(); ++it) {
    if (it->second.first == id) {
      impl_->timers.erase(it);
      return true;
    }
  }
  return false;
}

unsigned Runtime::worker_count() const { return static_cast<unsigned>(impl_->workers.size()); }

unsigned Runtime::blocking_threads() const {
  std::lock_guard lock(impl_->bmu);
  return impl_->bthreads;
}

namespace {
gboolean run_posted(gpointer data) {
  auto* task = static_cast<Task*>(data);
  run_guarded(*task);
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<Task*>(data); }
}  // namespace

void post_ui(Task task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new Task(std::move(task)), free_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace tovik::runtime
